// The connection point through which a rowset's consumers advise IRowsetNotify sinks, and
// the sending of notifications to them.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/oledb/oledb.h"

namespace qor::oledb {

// The point itself. The container (the rowset) owns one reference; consumers may hold
// more. The container calls detachContainer() when it goes, after which the point answers
// GetConnectionPointContainer with E_UNEXPECTED and sends nothing more.
class RowsetNotifyPoint final : public com::Object<IConnectionPoint> {
 public:
  explicit RowsetNotifyPoint(IConnectionPointContainer* container);

  HRESULT GetConnectionInterface(IID* iid) override;
  HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) override;
  // The sink must answer IRowsetNotify (CONNECT_E_CANNOTCONNECT otherwise).
  HRESULT Advise(IUnknown* sink, std::uint32_t* cookie) override;
  HRESULT Unadvise(std::uint32_t cookie) override;

  void detachContainer();
  bool empty() const { return sinks_.empty(); }

  // Each sends one phase of one event to every sink, in the order they were advised. The
  // result is false when a sink answered S_FALSE and the event may still be denied
  // (`cantDeny` false in the OKTODO or ABOUTTODO phase): the event is vetoed.
  bool rowChange(IUnknown* rowset, DBCOUNTITEM count, const HROW* rows, DBREASON reason,
                 DBEVENTPHASE phase, bool cantDeny);
  bool fieldChange(IUnknown* rowset, HROW row, DBORDINAL count, const DBORDINAL* columns,
                   DBREASON reason, DBEVENTPHASE phase, bool cantDeny);
  bool rowsetChange(IUnknown* rowset, DBREASON reason, DBEVENTPHASE phase, bool cantDeny);

 private:
  struct Sink {
    std::uint32_t cookie = 0;
    com::ComPtr<IRowsetNotify> notify;
  };
  // A copy of the sinks, so that a sink may unadvise while it is being told.
  std::vector<com::ComPtr<IRowsetNotify>> snapshot() const;

  IConnectionPointContainer* container_;
  std::vector<Sink> sinks_;
  std::uint32_t nextCookie_ = 1;
};

}  // namespace qor::oledb
