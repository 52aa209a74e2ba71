// The master-data server as an in-process library (libmasterdata.so, registered with regsvr):
// the module of its one creatable class and the four registration entry points.
#include "peers/master_data/master_data.h"

namespace qor::master {

com::Module& masterDataModule() {
  static com::Module instance({
      {kMasterDataClsid, kMasterDataProgId, kMasterDataIndependentProgId,
       "Master data server (medicine master)", &createMasterData, {{"Programmable", ""}}},
  });
  return instance;
}

}  // namespace qor::master

QOR_MODULE_ENTRY_POINTS(qor::master::masterDataModule())
