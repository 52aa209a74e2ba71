/*
 * Wraps the event gate automation object. The constructor creates the gate once and keeps the
 * result in created_, and every row of the member table ends in callGate with the gate's member
 * number. callGate turns a creation failure into an automation exception, adding registration
 * instructions when the class is unknown. It passes the gate's own exceptions through and narrows
 * the gate's answer to a 32-bit integer.
 */
#include "chart_bridge/event_object.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "chart_bridge/chart_call.h"
#include "platform/automation/runtime.h"
#include "platform/shell/shell.h"
#include "platform/text/text.h"

namespace qor::bridge {

using namespace com;

std::string gateRegistrationHint(const std::string& bridgeDirectory) {
  const std::filesystem::path dir(bridgeDirectory);
  std::error_code ec;
  const std::filesystem::path regsvr = dir / "regsvr";
  // exists reports into ec instead of throwing, so a failing check counts as absent and the bare
  // name is used, to be found on the path.
  const std::string command =
      std::filesystem::exists(regsvr, ec) ? regsvr.string() : std::string("regsvr");
  return std::string("the event gate ") + kEventGateProgId +
         " is not registered; register it with: " + command + " " +
         (dir / "event-gate").string();
}

CVXHlpEvent::CVXHlpEvent() {
  created_ = createInstance(kEventGateProgId, gate_);
  // A success that still leaves gate_ null is recorded as a failure, so callGate reports it and
  // never invokes through a null pointer.
  if (succeeded(created_) && !gate_) created_ = E_NOINTERFACE;
}

HRESULT CVXHlpEvent::callGate(DISPID number, std::span<Variant> args, Variant& result) {
  if (failed(created_)) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(created_));
    std::string description = std::string("The event gate ") + kEventGateProgId +
                              " could not be created (" + code + ")";
    // Only these two codes, an unknown class string or an unregistered class, get the registration
    // hint.
    if (created_ == CO_E_CLASSSTRING || created_ == REGDB_E_CLASSNOTREG) {
      // The usual cause: the gate was never registered. Say how, with the gate program that
      // is built beside this library.
      description += "; " + gateRegistrationHint(
                                std::filesystem::path(shell::moduleFileName()).parent_path());
    }
    return raiseException(created_, description);
  }
  std::vector<Variant> gateArgs(args.begin(), args.end());
  Variant returned;
  EXCEPINFO exception;
  std::uint32_t argError = 0;
  const HRESULT hr =
      gate_->Invoke(number, DISPATCH_METHOD, gateArgs, &returned, &exception, &argError);
  // The gate raised its own exception: its code, description and source reach the client
  // unchanged.
  if (hr == DISP_E_EXCEPTION) {
    return raiseException(exception.scode, exception.description, exception.source);
  }
  if (failed(hr)) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
    return raiseException(hr, std::string("The event gate failed member ") +
                                  std::to_string(number) + " (" + code + ")");
  }
  std::int32_t answer = 0;
  // The result of toInt32 is not checked, so an answer that does not convert leaves 0.
  returned.deref().toInt32(answer);
  result = Variant(answer);
  return S_OK;
}

const MemberTable<CVXHlpEvent>& CVXHlpEvent::members() const {
  using M = Member<CVXHlpEvent>;
  auto gateCall = [](const char* name, DISPID number) {
    // The row declares no parameters, and the arguments are handed to the gate as they came.
    return M::method(name, {}, VT_I4, [number](CVXHlpEvent& self, std::span<Variant> a, Variant& r) {
      return self.callGate(number, a, r);
    });
  };
  static const MemberTable<CVXHlpEvent> table("VXHlp.CVXHlpEvent", {
      // The gate gets the chart program's event name: "P_", the name, "/".
      M::method("RegisterEventName", {VT_BSTR}, VT_I4,
                [](CVXHlpEvent& self, std::span<Variant> a, Variant& r) {
                  std::vector<Variant> name{
                      Variant(u"P_" + throughCodePage(a[0].string()) + u"/")};
                  return self.callGate(1, name, r);
                }),
      gateCall("WaitStart", 2),
      gateCall("WaitStop", 3),
      gateCall("GetEventStatus", 4),
      gateCall("ResetEvent", 5),
  });
  return table;
}

}  // namespace qor::bridge
