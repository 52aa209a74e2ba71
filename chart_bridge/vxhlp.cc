/*
 * Serves the bridge's root automation object. A static member table maps each client-visible name
 * to one of four things: a member forwarded to the bound chart object, a getter for one of the
 * child slots built from kRootChildren, an initialiser, or a local stub. The initialisers
 * InitVxHlp, InitVxHlpReadOnly and InitVxHlp2 all end in bindAndBuild, which binds a chart
 * dispatch pointer and builds the child tree that forwarded members and child getters rely on.
 * GetDirectDispatch walks chart getters from the bound root to hand out inner chart objects.
 * bridgeModule registers the class with createObject<CVXHlp> as its factory.
 */
#include "chart_bridge/vxhlp.h"

#include <array>
#include <new>
#include <string>

#include "chart_bridge/binder.h"
#include "chart_bridge/event_object.h"
#include "chart_bridge/forward_member.h"
#include "platform/automation/runtime.h"
#include "platform/text/text.h"

namespace qor::bridge {
namespace {

using namespace com;

// The root's children, in the order they are made; their slots are used by the getters.
enum RootChild : std::size_t {
  // Each enumerator is an index into kRootChildren and must keep the same position as its spec
  // there. The childGetter entries in members() pass these values to pick a slot, so reordering
  // one list without the other makes a getter return a different child.
  kPerson, kAddress, kHoken, kKeika, kKaikei, kErrorNo, kCheckResult, kRaiinCollection,
  kKensaCollection, kMaster, kCalendar, kSuitou, kEtc,
};

// One spec per root child: the chart getter that fetches it and the bridge class that wraps the
// result. childSpecs() hands this whole array to the base class.
constexpr std::array kRootChildren{
    ChildSpec{u"GetPerson", BridgeClass::person},
    ChildSpec{u"GetAddress", BridgeClass::address},
    ChildSpec{u"GetHoken", BridgeClass::hoken},
    ChildSpec{u"GetKeika", BridgeClass::keika},
    ChildSpec{u"GetKaikei", BridgeClass::kaikei},
    ChildSpec{u"GetErrorNo", BridgeClass::errorNo},
    ChildSpec{u"GetCheckResult", BridgeClass::checkResult},
    ChildSpec{u"GetRaiinCollection", BridgeClass::raiinCollection},
    ChildSpec{u"GetKensaCollection", BridgeClass::kensaCollection},
    ChildSpec{u"GetMaster", BridgeClass::master},
    ChildSpec{u"GetCalendar", BridgeClass::calendar},
    ChildSpec{u"GetSuitou", BridgeClass::suitou},
    ChildSpec{u"GetEtc", BridgeClass::etc},
};

// Accepts a string argument passed by value or by reference. An empty Variant gives an empty
// string; anything else goes through toString and is then converted from UTF-16 to Shift-JIS.
std::string sjisArg(const Variant& arg) {
  const Variant& value = arg.deref();
  std::u16string text;
  if (!value.isEmpty()) value.toString(text);
  return text::utf16ToSjis(text);
}

// An optional argument the client left out.
bool omitted(const Variant& arg) {
  const Variant& value = arg.deref();
  // This is also the default that the InitVxHlp table entry gives its second parameter. So the
  // test is true both when the client skips the argument and when it passes that error value
  // itself.
  return value.type() == VT_ERROR && value.integer() == DISP_E_PARAMNOTFOUND;
}

using M = Member<CVXHlp>;

// Builds a property entry forwarded to the chart object's member of the same name, with the given
// value type.
M fwdProperty(const char* name, VARTYPE type) {
  return forwarded<CVXHlp>({name, MemberKind::property, {}, type});
}
// Builds a method entry forwarded to the chart object, with the given parameter and result types.
M fwdMethod(const char* name, std::vector<VARTYPE> params, VARTYPE result) {
  return forwarded<CVXHlp>({name, MemberKind::method, std::move(params), result});
}
// A member that does nothing and returns `value`; every argument is optional and of any type.
M doesNothing(const char* name, std::size_t argCount, Variant value) {
  // The value is captured by copy and assigned on every call, and its type is also the declared
  // result type. For example, doesNothing("InitVxHlp3", 4, Variant::i2(0)) answers a short 0 to
  // any call with up to four arguments.
  M m = M::method(name, {}, value.type(), [value](CVXHlp&, std::span<Variant>, Variant& r) {
    r = value;
    return S_OK;
  });
  for (std::size_t i = 0; i < argCount; ++i) m.info.params.emplace_back(VT_VARIANT, Variant());
  return m;
}
M binding(const char* name, std::initializer_list<Param> params,
          HRESULT (CVXHlp::*handler)(std::span<Variant>, Variant&)) {
  // Wraps a CVXHlp member function as a method with a VT_I2 result. The member pointer is applied
  // to whichever instance the dispatcher passes, so one table entry serves every instance.
  return M::method(name, params, VT_I2, [handler](CVXHlp& self, std::span<Variant> a, Variant& r) {
    return (self.*handler)(a, r);
  });
}

}  // namespace

std::span<const ChildSpec> CVXHlp::childSpecs() const { return kRootChildren; }

HRESULT CVXHlp::bindAndBuild(ComPtr<IDispatch> chart, Variant& result) {
  ChartFailure failure;
  // On failure no tree is built, failure.raise() supplies the error returned to the client, and
  // result is left untouched.
  if (!build(std::move(chart), failure)) return failure.raise();
  result = Variant::i2(1);
  return S_OK;
}

// Three paths, tried in order. A non-empty first argument is a ProgID to create. Otherwise an
// omitted second argument binds nothing. Otherwise the second argument names a chart to look up in
// link mode.
HRESULT CVXHlp::initVxHlp(std::span<Variant> args, Variant& result) {
  const std::string progId = sjisArg(args[0]);
  if (!progId.empty()) {
    // Dropping the read-only reference first means this path never keeps the extra reference taken
    // by an earlier InitVxHlpReadOnly.
    readOnlyExtra_.reset();
    ComPtr<IDispatch> created;
    const std::string progIdUtf8 = text::sjisToUtf8(progId);
    const HRESULT hr = createInstance(progIdUtf8, created);
    if (failed(hr) || !created) {
      // Nothing is bound: say which ProgID could not be created instead of reporting success.
      dropTree();
      char code[16];
      // The failing HRESULT is written into the description as 0x followed by eight uppercase hex
      // digits.
      std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
      ErrorInfo error;
      // Creation can report success yet yield no object; E_NOINTERFACE is then used as the error
      // code.
      error.code = failed(hr) ? hr : E_NOINTERFACE;
      error.iid = IDispatch::kIid;
      error.source = text::utf8ToUtf16(kVxHlpIndependentProgId);
      error.description = text::utf8ToUtf16("InitVxHlp: no object of ProgID \"" + progIdUtf8 +
                                            "\" could be created (" + code + ")");
      setErrorInfo(std::move(error));
      // The call itself still succeeds: the client sees -1 as the return value and finds the
      // details in the error info set above.
      result = Variant::i2(-1);
      return S_OK;
    }
    return bindAndBuild(std::move(created), result);
  }
  if (omitted(args[1])) {
    readOnlyExtra_.reset();
    // With no chart to bind, the tree is still built from a null pointer, and the answer is
    // whatever bindAndBuild gives.
    return bindAndBuild(nullptr, result);
  }
  ComPtr<IDispatch> chart;
  // The lookup may leave chart null. In that case the method answers -1 below and, unlike the
  // other paths, keeps the current binding and readOnlyExtra_ as they were.
  getCVXSafe(sjisArg(args[1]), chart, BindMode::link, true);
  if (!chart) {
    result = Variant::i2(-1);
    return S_OK;
  }
  // Reset only after the lookup succeeded, for the same reason as on the ProgID path.
  readOnlyExtra_.reset();
  return bindAndBuild(std::move(chart), result);
}

HRESULT CVXHlp::initVxHlpReadOnly(std::span<Variant> args, Variant& result) {
  ComPtr<IDispatch> chart;
  // The same lookup as InitVxHlp's third path, but in read-only mode. On failure the old binding
  // and its extra reference stay.
  getCVXSafe(sjisArg(args[0]), chart, BindMode::readOnly, true);
  if (!chart) {
    result = Variant::i2(-1);
    return S_OK;
  }
  // The read-only binding keeps a second reference on the chart object; it is given back
  // with the tree.
  readOnlyExtra_ = chart;
  return bindAndBuild(std::move(chart), result);
}

HRESULT CVXHlp::initVxHlp2(std::span<Variant> args, Variant& result) {
  const Variant& value = args[0].deref();
  // The bridge holds its own counted reference: a pointer lent by the caller may be a proxy
  // that the caller releases at any time.
  ComPtr<IDispatch> chart(value.type() == VT_DISPATCH ? value.dispatch() : nullptr);
  // Any value that is not a dispatch pointer, including an empty argument, binds a null chart
  // instead of failing.
  readOnlyExtra_.reset();
  return bindAndBuild(std::move(chart), result);
}

HRESULT CVXHlp::getDirectDispatch(std::span<Variant> args, Variant& result) {
  const std::string name = text::sjisToUtf8(sjisArg(args[0]));
  // Null is the default answer, returned as it is when nothing is bound or the name is unknown.
  result = Variant(static_cast<IDispatch*>(nullptr));
  IDispatch* root = chartObject();
  if (root == nullptr) return S_OK;
  ChartFailure failure;
  // Each step stops at the first chart call that gives nothing.
  auto step = [&failure](const ComPtr<IDispatch>& from, const char16_t* getter) {
    // A null link short-circuits every later step, so one missing object yields null without
    // further chart calls.
    if (!from) return ComPtr<IDispatch>();
    return getChild(from.get(), getter, failure);
  };
  auto answer = [&result, &failure](const ComPtr<IDispatch>& object) -> HRESULT {
    // A chart call that failed turns the answer into that failure instead of a null pointer, even
    // for an unknown name.
    if (failure.failed()) return failure.raise();
    result = Variant(object.get());
    return S_OK;
  };
  const ComPtr<IDispatch> rootRef(root);
  // Names containing "Current" (matched with case) follow the current-visit chain. Every other
  // name is first checked against the direct children, then against the visit chain.
  if (name.find("Current") == std::string::npos) {
    for (const char* direct :
         {"Person", "Hoken", "Keika", "RaiinCollection", "Kaikei", "CheckResult", "ErrorNo"}) {
      if (name == direct) {
        // For example, "Hoken" calls GetHoken on the root and returns its result: one chart call
        // in all.
        return answer(step(rootRef, text::utf8ToUtf16(std::string("Get") + direct).c_str()));
      }
    }
    // The chain is walked only as deep as the requested name. "Comeh" costs GetRaiinCollection,
    // GetRaiin and GetComeh, while an unknown name walks all the way to GetShohou before answering
    // null.
    const ComPtr<IDispatch> collection = step(rootRef, u"GetRaiinCollection");
    const ComPtr<IDispatch> visit = step(collection, u"GetRaiin");
    if (name == "Raiin") return answer(visit);
    if (name == "Comeh") return answer(step(visit, u"GetComeh"));
    const ComPtr<IDispatch> parts = step(visit, u"GetKarteParts");
    if (name == "PartsShohouCollection") return answer(parts);
    const ComPtr<IDispatch> prescription = step(parts, u"GetShohou");
    if (name == "Shohou") return answer(prescription);
    return answer(nullptr);
  }
  const ComPtr<IDispatch> collection = step(rootRef, u"GetRaiinCollection");
  // The same walk as above, starting with GetCurrentRaiin; "CurrentShohou" takes four chart calls.
  const ComPtr<IDispatch> visit = step(collection, u"GetCurrentRaiin");
  if (name == "CurrentRaiin") return answer(visit);
  const ComPtr<IDispatch> parts = step(visit, u"GetKarteParts");
  if (name == "CurrentPartsShohouCollection") return answer(parts);
  const ComPtr<IDispatch> prescription = step(parts, u"GetShohou");
  if (name == "CurrentShohou") return answer(prescription);
  return answer(nullptr);
}

const MemberTable<CVXHlp>& CVXHlp::members() const {
  const VARTYPE s = VT_I2, l = VT_I4, str = VT_BSTR, b = VT_BOOL, d = VT_DISPATCH;
  // Built once on the first call and shared by every instance. The trailing numbered comments give
  // each entry's position, counting from one.
  static const MemberTable<CVXHlp> table(kVxHlpIndependentProgId, {
      fwdProperty("JidoKeisan", s),                                        // 1
      fwdProperty("JidouKarteCheck", s),
      fwdProperty("JidouShokika", s),
      fwdProperty("NoMessageBox", s),
      fwdProperty("ReferenceOnly", s),
      fwdProperty("Pidnum", l),                                            // 6
      fwdProperty("Cvisit", l),
      fwdProperty("Working", s),
      fwdProperty("ConvertMode", s),
      fwdProperty("OleServerMode", l),                                     // 10
      fwdProperty("ServerTestMode", l),
      fwdProperty("XmlFileName", str),
      fwdProperty("XmlDirName", str),
      fwdProperty("HttpDirName", str),
      fwdProperty("NoDoWindow", s),                                        // 15
      fwdProperty("Shohoubi", l),
      binding("InitVxHlp", {Param(str), Param(VT_VARIANT, Variant::error(DISP_E_PARAMNOTFOUND))},
              &CVXHlp::initVxHlp),
      childGetter<CVXHlp>("GetPerson", kPerson),                           // 18
      childGetter<CVXHlp>("GetAddress", kAddress),
      childGetter<CVXHlp>("GetHoken", kHoken),                             // 20
      childGetter<CVXHlp>("GetKeika", kKeika),
      childGetter<CVXHlp>("GetKaikei", kKaikei),
      fwdMethod("CalculateHokenTensuu", {}, l),
      fwdMethod("RegisterShinkan", {l}, l),
      childGetter<CVXHlp>("GetErrorNo", kErrorNo),                         // 25
      fwdMethod("LoadPartialSairai", {s}, s),
      fwdMethod("IsWindow", {s}, l),
      fwdMethod("SendMessage", {s, l, l, l}, l),
      fwdMethod("SendDlgItemMessage", {s, l, l, l, l}, l),
      fwdMethod("ShowWindow", {s, l}, l),                                  // 30
      fwdMethod("SetActiveWindow", {s}, l),
      fwdMethod("SetFocus", {s, l}, l),
      fwdMethod("SelectMenu", {s, l}, l),
      fwdMethod("ClickButton", {s, l}, l),
      fwdMethod("SaveToDB", {}, s),                                        // 35
      fwdMethod("Clear", {}, s),
      fwdMethod("CheckByRuleFile", {}, s),
      fwdMethod("LoadSairaiFromDB", {}, s),
      fwdMethod("StopVX", {s}, s),
      childGetter<CVXHlp>("GetCheckResult", kCheckResult),                 // 40
      fwdMethod("CheckConsistency", {l, l}, s),
      childGetter<CVXHlp>("GetRaiinCollection", kRaiinCollection),
      getDispatchMember<CVXHlp>(),
      childGetter<CVXHlp>("GetKensaCollection", kKensaCollection),
      fwdMethod("CallMorviInsatu", {str}, s),                              // 45
      fwdMethod("CheckHeap", {}, l),
      fwdMethod("CountKarteSheet", {}, s),
      fwdMethod("GetBrowserXml", {s}, str),
      fwdMethod("BeginLink", {}, l),
      fwdMethod("ReleaseLink", {}, l),                                     // 50
      fwdMethod("ActivateWindow", {}, VT_EMPTY),
      fwdMethod("KWVersion", {}, s),
      fwdMethod("BeginReadOnlyLink", {}, l),
      fwdMethod("ReleaseReadOnlyLink", {}, l),                             // 54
      fwdMethod("GetMemoText", {}, str),                                   // 55
      fwdMethod("ReleaseCvxMoniker", {}, l),
      fwdMethod("GetKensaJissiComeHCollection", {}, str),
      fwdMethod("GetKensaJissiComeHCollection2", {s}, str),
      fwdMethod("GetKensaKekkaByComeH", {l, s, l}, str),
      forwarded<CVXHlp>({"GetKensaKekkaByNCodeComeHRange", MemberKind::method, {l, l, s, l},
                         str, nullptr, 0, {l, s, l, l}}),                  // 60
      fwdMethod("CalculateHokenTensuu2", {}, l),
      fwdMethod("ReloadLCNomikata", {}, s),
      fwdMethod("RemoveLCAllKusuri", {}, s),
      fwdMethod("ReadMore", {s}, s),
      fwdMethod("SetMemoText", {str}, s),                                  // 65
      childGetter<CVXHlp>("GetMaster", kMaster),
      fwdMethod("SetNyuinMode", {s, s, s, s, s, s, s}, s),
      fwdMethod("AddKarteSheet", {s, str, str}, s),
      fwdMethod("GetKarteSheetName", {s}, str),
      forwarded<CVXHlp>({"StartTanoYakuzai", MemberKind::method, {}, s, nullptr,
                         DISPATCH_PROPERTYGET}),                           // 70
      fwdMethod("FinishTanoYakuzai", {s}, s),
      fwdMethod("LockCurrentKarteSheet", {s}, s),
      fwdMethod("AddEventSuffix", {}, s),
      fwdMethod("RemoveEventSuffix", {s}, s),
      fwdMethod("GetEventSuffixName", {s}, str),                           // 75
      fwdMethod("AddWaitEvent", {}, s),
      fwdMethod("RemoveWaitEvent", {s}, s),
      fwdMethod("GetWaitEventName", {s}, str),
      fwdMethod("GetCurrentKarteSheetNo", {}, s),
      fwdMethod("SetCurrentKarteSheetNo", {s}, s),                         // 80
      binding("InitVxHlpReadOnly", {Param(str)}, &CVXHlp::initVxHlpReadOnly),
      binding("InitVxHlp2", {Param(d)}, &CVXHlp::initVxHlp2),
      fwdMethod("GetTabCurCel", {}, s),
      fwdMethod("SetTabCurCel", {s}, b),
      fwdMethod("SetVXCallBack", {d}, b),                                  // 85
      fwdMethod("ReleaseVXCallBack", {}, b),
      fwdMethod("GetKarteSheetCount", {}, s),
      fwdMethod("GetKarteSheetType", {s}, s),
      childGetter<CVXHlp>("GetSuitou", kSuitou),
      childGetter<CVXHlp>("GetCalendar", kCalendar),                       // 90
      childGetter<CVXHlp>("GetEtc", kEtc),
      fwdMethod("GetJidouShuseiMode", {}, s),
      fwdMethod("SetJidouShuseiMode", {s}, s),
      fwdMethod("IsDouitsuseibunDlg", {}, s),
      fwdMethod("GetHwnd", {s}, l),                                        // 95
      fwdMethod("GetKarteSheetID", {s}, l),
      fwdMethod("GetKarteSheetNo", {l}, s),
      fwdMethod("SetDairiStatus", {s}, s),
      fwdMethod("GetDairiStatus", {}, s),
      doesNothing("InitVxHlp3", 4, Variant::i2(0)),                        // 100
      doesNothing("InitVxHlp3ReadOnly", 4, Variant::i2(0)),
      // The same event object every time, made (with its gate) at the first call.
      M::method("GetEvent", {}, d,
                [](CVXHlp& self, std::span<Variant>, Variant& r) {
                  if (!self.event_) {
                    // With nothrow new, an allocation failure is returned as E_OUTOFMEMORY and
                    // event_ stays null, so a later call tries again.
                    auto* created = new (std::nothrow) CVXHlpEvent();
                    if (created == nullptr) return E_OUTOFMEMORY;
                    self.event_ = ComPtr<IDispatch>::attach(created);
                  }
                  // Later calls skip creation and return the same event_, so every client of this
                  // instance shares one event object.
                  r = Variant(self.event_.get());
                  return S_OK;
                }),
      doesNothing("UpdateMonikerInfo", 2, Variant::i2(0)),
      doesNothing("GetMonikerInfo", 4, Variant(std::u16string())),
      M::method("GetDirectDispatch", {str}, d,                              // 105
                [](CVXHlp& self, std::span<Variant> a, Variant& r) {
                  return self.getDirectDispatch(a, r);
                }),
      fwdMethod("GetActiveWindow", {}, s),
      fwdMethod("GetIdwnd", {l}, s),                                       // 107
  });
  return table;
}

com::Module& bridgeModule() {
  // Registers one class: its CLSID, the versioned and version-independent ProgIDs, a display name,
  // createObject<CVXHlp> as factory, and a "Programmable" key with an empty value. The static
  // Module is made on first use.
  static com::Module module({
      {kVxHlpClsid, kVxHlpProgId, kVxHlpIndependentProgId, "VXHlp Class",
       &createObject<CVXHlp>, {{"Programmable", ""}}},
  });
  return module;
}

}  // namespace qor::bridge
