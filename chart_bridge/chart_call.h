// Calls from the bridge into the chart program's objects: the reference a bridge object
// holds on its chart counterpart, and late-bound calls by name with the bridge's rules for
// an empty reference, an unknown name and a failure.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/automation/com.h"
#include "platform/automation/dispatch.h"
#include "platform/automation/variant.h"

namespace qor::bridge {

// A dispatch pointer on a chart object (may be null) and whether this reference releases it.
// Attaching with `owned` set makes the reference release the pointer when it is destroyed or
// attached again; attaching with it clear borrows the pointer.
class ChartObjectRef {
 public:
  ChartObjectRef() = default;
  ChartObjectRef(const ChartObjectRef&) = delete;
  ChartObjectRef& operator=(const ChartObjectRef&) = delete;
  ~ChartObjectRef() { release(); }

  void attach(com::IDispatch* object, bool owned) {
    release();
    object_ = object;
    owned_ = owned;
  }
  // Gives up the pointer without releasing it.
  com::IDispatch* detach() {
    com::IDispatch* object = object_;
    object_ = nullptr;
    owned_ = false;
    return object;
  }
  void release() {
    if (object_ != nullptr && owned_) object_->Release();
    object_ = nullptr;
    owned_ = false;
  }
  com::IDispatch* get() const { return object_; }
  bool empty() const { return object_ == nullptr; }

 private:
  com::IDispatch* object_ = nullptr;
  bool owned_ = false;
};

// How a forwarded call failed in the chart program, kept to be handed to the bridge's client.
struct ChartFailure {
  HRESULT hr = S_OK;            // DISP_E_EXCEPTION, RPC_E_DISCONNECTED, ...
  com::EXCEPINFO exception;     // filled for DISP_E_EXCEPTION
  std::string member;           // the chart member that was called (UTF-8)

  bool failed() const { return qor::failed(hr); }
  // The failure as the running bridge member's own: an automation exception with the chart
  // program's code, source and description, or a description of the status.
  HRESULT raise() const;
  // One line for a log or a message: the description, else the status in words.
  std::string message() const;
};

// Calls `name` on `object` with `flags` (DISPATCH_METHOD, PROPERTYGET or PROPERTYPUT) and
// `args`. The name is resolved on every call. An empty `object`, or a name the object does
// not know, leaves `result` empty and succeeds (`known` false); a failing call, or a name
// lookup that fails for another reason than an unknown name (the chart program has ended),
// fills `failure`.
bool callChart(com::IDispatch* object, std::u16string_view name, std::uint16_t flags,
               std::span<com::Variant> args, com::Variant& result, ChartFailure& failure,
               bool* known = nullptr);

// A getter of the tree (no arguments): the dispatch object it returns, or null for nothing.
com::ComPtr<com::IDispatch> getChild(com::IDispatch* object, std::u16string_view getter,
                                     ChartFailure& failure);

// The value a member of `type` returns when nothing was called: 0, false, the empty string,
// a null reference, or nothing.
com::Variant emptyValue(com::VARTYPE type);

// A text through the process code page (Shift-JIS) and back: characters outside it do not
// survive, as on the way to and from the chart program.
std::u16string throughCodePage(std::u16string_view text);

// Converts an argument to the type the chart member takes: integers keep their low bits, a
// text goes through the code page.
com::Variant toChartType(const com::Variant& value, com::VARTYPE type);

}  // namespace qor::bridge
