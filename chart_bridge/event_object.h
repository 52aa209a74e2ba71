// CVXHlpEvent, handed out by the root's GetEvent: every member passes its request to the
// event gate "evgate.GateWait" by the gate's member number and returns the gate's answer.
#pragma once

#include <string>

#include "chart_bridge/bridge_object.h"
#include "platform/automation/dispatch.h"
#include "platform/automation/member_table.h"

namespace qor::bridge {

inline constexpr const char* kEventGateProgId = "evgate.GateWait";

// What to do when the gate is not registered: "the event gate evgate.GateWait is not
// registered; register it with: REGSVR DIR/event-gate", where DIR is `bridgeDirectory` (the
// bridge library's folder, where the gate program is built) and REGSVR the regsvr there, or
// "regsvr" to be found on the path.
std::string gateRegistrationHint(const std::string& bridgeDirectory);

class CVXHlpEvent final : public com::DispatchClass<CVXHlpEvent> {
 public:
  // Creates the gate; when that fails, every member reports it.
  CVXHlpEvent();

  const com::MemberTable<CVXHlpEvent>& members() const override;

  // Calls gate member `number` with `args`; its 32-bit answer in `result`.
  HRESULT callGate(com::DISPID number, std::span<com::Variant> args, com::Variant& result);

 private:
  com::ComPtr<com::IDispatch> gate_;
  HRESULT created_ = S_OK;
  com::ModuleReference reference_{bridgeModule()};
};

}  // namespace qor::bridge
