// Members that forward to the chart counterpart, declared as data.
//
// A forwarded member calls the member of the same name (or the name given) on the object's
// chart counterpart, resolving the name on every call. The object without a counterpart,
// and a counterpart that does not know the name, give the member's empty value without a
// call failing; a failure of the chart program reaches the client as an automation
// exception with the chart program's code, source and description. Arguments are converted
// to the types the chart member takes; texts go through the process code page both ways.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "chart_bridge/chart_call.h"
#include "platform/automation/member_table.h"
#include "platform/text/text.h"

namespace qor::bridge {

struct Forward {
  const char* name;
  com::MemberKind kind;              // method or property (get and put)
  std::vector<com::VARTYPE> params;  // as the bridge member declares them
  com::VARTYPE result;               // VT_EMPTY: no result
  const char* chartName = nullptr;   // null: the same name
  std::uint16_t chartFlags = 0;      // 0: a method call (a property: get and put)
  std::vector<com::VARTYPE> chartParams = {};  // empty: the bridge member's own types
};

// Converts what the chart member returned to the bridge member's result type.
HRESULT chartResult(const com::Variant& returned, com::VARTYPE type, const char* member,
                    com::Variant& result);

// One forwarded call: `chart` may be null.
HRESULT forwardCall(com::IDispatch* chart, const Forward& f, std::uint16_t flags,
                    std::span<com::Variant> args, com::Variant& result);

// The member-table row of a forwarded member of T (T::chartObject() gives the counterpart).
template <class T>
com::Member<T> forwarded(Forward f) {
  using M = com::Member<T>;
  auto forward = std::make_shared<const Forward>(std::move(f));
  std::vector<com::Param> params;
  for (com::VARTYPE t : forward->params) params.emplace_back(t);
  if (forward->kind == com::MemberKind::property) {
    M m = M::property(
        forward->name, forward->result,
        [forward](T& self, std::span<com::Variant> a, com::Variant& r) {
          return forwardCall(self.chartObject(), *forward, com::DISPATCH_PROPERTYGET, a, r);
        },
        [forward](T& self, std::span<com::Variant> a, com::Variant& r) {
          return forwardCall(self.chartObject(), *forward, com::DISPATCH_PROPERTYPUT, a, r);
        });
    m.info.params = params;
    return m;
  }
  M m = M::method(forward->name, {}, forward->result,
                  [forward](T& self, std::span<com::Variant> a, com::Variant& r) {
                    const std::uint16_t flags =
                        forward->chartFlags != 0 ? forward->chartFlags : com::DISPATCH_METHOD;
                    return forwardCall(self.chartObject(), *forward, flags, a, r);
                  });
  m.info.params = params;
  return m;
}

}  // namespace qor::bridge
