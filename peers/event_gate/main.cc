// event-gate: the stand-in of the event gate "evgate.GateWait", a local server program of its
// own (`event-gate --regserver` registers it). Its object waits for one named kernel event:
//   1 RegisterEventName(name)  the event to wait for, named exactly by the text; 1
//   2 WaitStart()              starts waiting in the background and returns at once; 1, or 0
//                              with no name registered
//   3 WaitStop()               ends the wait; 1
//   4 GetEventStatus()         1 once the event was signalled during a wait, else 0
//   5 ResetEvent()             forgets that and resets the event; 1
#include <atomic>
#include <string>
#include <thread>

#include "platform/automation/dispatch.h"
#include "platform/automation/member_table.h"
#include "platform/automation/running_objects.h"
#include "platform/kernel/kernel.h"
#include "platform/text/text.h"

namespace qor::gate {
namespace {

using namespace com;

com::Module& gateModule();

class GateWait final : public DispatchClass<GateWait> {
 public:
  ~GateWait() override {
    stop();
    if (event_ != 0) kernel::closeHandle(event_);
  }

  const MemberTable<GateWait>& members() const override {
    using M = Member<GateWait>;
    static const MemberTable<GateWait> table("evgate.GateWait", {
        M::method("RegisterEventName", {VT_BSTR}, VT_I4,
                  [](GateWait& self, std::span<Variant> a, Variant& r) {
                    self.stop();
                    if (self.event_ != 0) kernel::closeHandle(self.event_);
                    const std::string name = text::utf16ToUtf8(a[0].string());
                    self.event_ = kernel::createEvent(true, false, name);
                    if (self.event_ == 0) {
                      return raiseException(E_FAIL, "cannot open the event '" + name + "'");
                    }
                    self.signalled_ = false;
                    r = Variant(std::int32_t{1});
                    return S_OK;
                  }),
        M::method("WaitStart", {}, VT_I4,
                  [](GateWait& self, std::span<Variant>, Variant& r) {
                    r = Variant(std::int32_t{self.start() ? 1 : 0});
                    return S_OK;
                  }),
        M::method("WaitStop", {}, VT_I4,
                  [](GateWait& self, std::span<Variant>, Variant& r) {
                    self.stop();
                    r = Variant(std::int32_t{1});
                    return S_OK;
                  }),
        M::method("GetEventStatus", {}, VT_I4,
                  [](GateWait& self, std::span<Variant>, Variant& r) {
                    r = Variant(std::int32_t{self.signalled_ ? 1 : 0});
                    return S_OK;
                  }),
        M::method("ResetEvent", {}, VT_I4,
                  [](GateWait& self, std::span<Variant>, Variant& r) {
                    self.signalled_ = false;
                    if (self.event_ != 0) kernel::resetEvent(self.event_);
                    r = Variant(std::int32_t{1});
                    return S_OK;
                  }),
    });
    return table;
  }

 private:
  bool start() {
    if (event_ == 0) return false;
    if (waiter_.joinable()) return true;
    stopping_ = false;
    waiter_ = std::thread([this] {
      // Short waits, so that WaitStop is answered promptly.
      while (!stopping_) {
        if (kernel::waitForSingleObject(event_, 100) == kernel::WAIT_OBJECT_0) {
          signalled_ = true;
          return;
        }
      }
    });
    return true;
  }
  void stop() {
    stopping_ = true;
    if (waiter_.joinable()) waiter_.join();
  }

  kernel::HANDLE event_ = 0;
  std::thread waiter_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> signalled_{false};
  ModuleReference reference_{gateModule()};
};

// {3C8E51A2-7D04-4F9B-A6E1-92B4C07D5E38}
constexpr CLSID kGateClsid{0x3C8E51A2, 0x7D04, 0x4F9B, {0xA6, 0xE1, 0x92, 0xB4, 0xC0, 0x7D, 0x5E, 0x38}};

com::Module& gateModule() {
  static com::Module instance({
      {kGateClsid, "evgate.GateWait.1", "evgate.GateWait", "Event gate (waits for a named event)",
       &createObject<GateWait>, {{"Programmable", ""}}},
  });
  return instance;
}

}  // namespace
}  // namespace qor::gate

int main(int argc, char** argv) { return qor::com::runLocalServer(qor::gate::gateModule(), argc, argv); }
