/*
 * Keeps a list of IRowsetNotify sinks, each under a cookie, and sends row, field and rowset events
 * to them. Advise asks the sink for IRowsetNotify and stores it under a new cookie. Unadvise
 * removes a sink by its cookie. Each send goes over a copied list and turns S_FALSE answers into a
 * veto only where the phase allows one. detachContainer drops both the container and every sink,
 * so later sends reach nobody.
 */
#include "platform/oledb/connection_points.h"

#include <algorithm>

namespace qor::oledb {

namespace {

// An S_FALSE counts as a veto only in these two phases and only while cantDeny is false; in any
// other case it is ignored.
bool mayVeto(DBEVENTPHASE phase, bool cantDeny) {
  return !cantDeny && (phase == DBEVENTPHASE_OKTODO || phase == DBEVENTPHASE_ABOUTTODO);
}

}  // namespace

RowsetNotifyPoint::RowsetNotifyPoint(IConnectionPointContainer* container)
    : container_(container) {}

HRESULT RowsetNotifyPoint::GetConnectionInterface(IID* iid) {
  if (!iid) return E_INVALIDARG;
  *iid = IRowsetNotify::kIid;
  return S_OK;
}

HRESULT RowsetNotifyPoint::GetConnectionPointContainer(IConnectionPointContainer** container) {
  if (!container) return E_INVALIDARG;
  *container = container_;
  // The out pointer is already written, so after detachContainer the caller gets null together
  // with E_UNEXPECTED.
  if (!container_) return E_UNEXPECTED;
  container_->AddRef();
  return S_OK;
}

HRESULT RowsetNotifyPoint::Advise(IUnknown* sink, std::uint32_t* cookie) {
  // Zeroing first means every failing return below leaves the cookie at 0.
  if (cookie) *cookie = 0;
  if (!sink || !cookie) return E_INVALIDARG;
  com::ComPtr<IRowsetNotify> notify;
  if (failed(sink->QueryInterface(IRowsetNotify::kIid, notify.putVoid())) || !notify) {
    return CONNECT_E_CANNOTCONNECT;
  }
  // Cookies start at 1 and rise by one per successful Advise; a failed QueryInterface uses none.
  const std::uint32_t made = nextCookie_++;
  sinks_.push_back(Sink{made, std::move(notify)});
  *cookie = made;
  return S_OK;
}

HRESULT RowsetNotifyPoint::Unadvise(std::uint32_t cookie) {
  auto it = std::find_if(sinks_.begin(), sinks_.end(),
                         [cookie](const Sink& s) { return s.cookie == cookie; });
  // An unknown or already removed cookie gives CONNECT_E_NOCONNECTION and changes nothing.
  if (it == sinks_.end()) return CONNECT_E_NOCONNECTION;
  sinks_.erase(it);
  return S_OK;
}

void RowsetNotifyPoint::detachContainer() {
  container_ = nullptr;
  sinks_.clear();
}

std::vector<com::ComPtr<IRowsetNotify>> RowsetNotifyPoint::snapshot() const {
  std::vector<com::ComPtr<IRowsetNotify>> copy;
  copy.reserve(sinks_.size());
  // The loops iterate this copy, so a sink that unadvises during its callback erases from sinks_
  // without disturbing the iteration.
  for (const Sink& s : sinks_) copy.push_back(s.notify);
  return copy;
}

bool RowsetNotifyPoint::rowChange(IUnknown* rowset, DBCOUNTITEM count, const HROW* rows,
                                  DBREASON reason, DBEVENTPHASE phase, bool cantDeny) {
  bool allowed = true;
  for (auto& sink : snapshot()) {
    const HRESULT hr = sink->OnRowChange(rowset, count, rows, reason, phase, cantDeny);
    // Every sink is still called after one vetoes; allowed only ever moves from true to false.
    if (hr == S_FALSE && mayVeto(phase, cantDeny)) allowed = false;
  }
  return allowed;
}

bool RowsetNotifyPoint::fieldChange(IUnknown* rowset, HROW row, DBORDINAL count,
                                    const DBORDINAL* columns, DBREASON reason,
                                    DBEVENTPHASE phase, bool cantDeny) {
  bool allowed = true;
  for (auto& sink : snapshot()) {
    const HRESULT hr = sink->OnFieldChange(rowset, row, count, columns, reason, phase, cantDeny);
    if (hr == S_FALSE && mayVeto(phase, cantDeny)) allowed = false;
  }
  return allowed;
}

bool RowsetNotifyPoint::rowsetChange(IUnknown* rowset, DBREASON reason, DBEVENTPHASE phase,
                                     bool cantDeny) {
  bool allowed = true;
  for (auto& sink : snapshot()) {
    const HRESULT hr = sink->OnRowsetChange(rowset, reason, phase, cantDeny);
    if (hr == S_FALSE && mayVeto(phase, cantDeny)) allowed = false;
  }
  return allowed;
}

}  // namespace qor::oledb
