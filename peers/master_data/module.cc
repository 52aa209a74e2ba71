// The module of the master-data server's one creatable class, shared by its two hosts: the
// program master-data (main.cc, a local server) and the in-process library libmasterdata.so,
// whose four registration entry points are defined here.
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
