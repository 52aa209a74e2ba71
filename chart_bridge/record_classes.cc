#include "chart_bridge/record_classes.h"

#include <array>
#include <new>

namespace qor::bridge {

using namespace com;

// Children of each class, in the order they are made at binding. An error list is a
// CVXHlpErrorNo made from the chart object's own "GetErrorNo".

// ---- CVXHlpPerson
std::span<const ChildSpec> CVXHlpPerson::childSpecs() const {
  static constexpr std::array kChildren{ChildSpec{u"GetErrorNo", BridgeClass::errorNo}};
  return kChildren;
}

const MemberTable<CVXHlpPerson>& CVXHlpPerson::members() const {
  static const MemberTable<CVXHlpPerson> table("VXHlp.CVXHlpPerson", {
      childGetter<CVXHlpPerson>("GetErrorNo", 0),
      getDispatchMember<CVXHlpPerson>(),
  });
  return table;
}

// ---- CVXHlpAddress
std::span<const ChildSpec> CVXHlpAddress::childSpecs() const {
  static constexpr std::array kChildren{ChildSpec{u"GetErrorNo", BridgeClass::errorNo}};
  return kChildren;
}

const MemberTable<CVXHlpAddress>& CVXHlpAddress::members() const {
  static const MemberTable<CVXHlpAddress> table("VXHlp.CVXHlpAddress", {
      childGetter<CVXHlpAddress>("GetErrorNo", 0),
      getDispatchMember<CVXHlpAddress>(),
  });
  return table;
}

// ---- CVXHlpHoken
std::span<const ChildSpec> CVXHlpHoken::childSpecs() const {
  static constexpr std::array kChildren{ChildSpec{u"GetErrorNo", BridgeClass::errorNo}};
  return kChildren;
}

const MemberTable<CVXHlpHoken>& CVXHlpHoken::members() const {
  static const MemberTable<CVXHlpHoken> table("VXHlp.CVXHlpHoken", {
      childGetter<CVXHlpHoken>("GetErrorNo", 0),
      getDispatchMember<CVXHlpHoken>(),
  });
  return table;
}

// ---- CVXHlpKeika
std::span<const ChildSpec> CVXHlpKeika::childSpecs() const {
  static constexpr std::array kChildren{ChildSpec{u"GetErrorNo", BridgeClass::errorNo}};
  return kChildren;
}

const MemberTable<CVXHlpKeika>& CVXHlpKeika::members() const {
  static const MemberTable<CVXHlpKeika> table("VXHlp.CVXHlpKeika", {
      childGetter<CVXHlpKeika>("GetErrorNo", 0),
      getDispatchMember<CVXHlpKeika>(),
  });
  return table;
}

// ---- CVXHlpKaikei
std::span<const ChildSpec> CVXHlpKaikei::childSpecs() const {
  static constexpr std::array kChildren{ChildSpec{u"GetErrorNo", BridgeClass::errorNo}};
  return kChildren;
}

const MemberTable<CVXHlpKaikei>& CVXHlpKaikei::members() const {
  static const MemberTable<CVXHlpKaikei> table("VXHlp.CVXHlpKaikei", {
      childGetter<CVXHlpKaikei>("GetErrorNo", 0),
      getDispatchMember<CVXHlpKaikei>(),
  });
  return table;
}

// ---- CVXHlpErrorNo
std::span<const ChildSpec> CVXHlpErrorNo::childSpecs() const { return {}; }

const MemberTable<CVXHlpErrorNo>& CVXHlpErrorNo::members() const {
  static const MemberTable<CVXHlpErrorNo> table("VXHlp.CVXHlpErrorNo", {
      getDispatchMember<CVXHlpErrorNo>(),
  });
  return table;
}

// ---- CVXHlpCheckResult
std::span<const ChildSpec> CVXHlpCheckResult::childSpecs() const {
  static constexpr std::array kChildren{ChildSpec{u"GetErrorNo", BridgeClass::errorNo}};
  return kChildren;
}

const MemberTable<CVXHlpCheckResult>& CVXHlpCheckResult::members() const {
  static const MemberTable<CVXHlpCheckResult> table("VXHlp.CVXHlpCheckResult", {
      childGetter<CVXHlpCheckResult>("GetErrorNo", 0),
      getDispatchMember<CVXHlpCheckResult>(),
  });
  return table;
}

// ---- CVXHlpRaiinCollection
std::span<const ChildSpec> CVXHlpRaiinCollection::childSpecs() const {
  static constexpr std::array kChildren{ChildSpec{u"GetRaiin", BridgeClass::raiin}, ChildSpec{u"GetCurrentRaiin", BridgeClass::raiin}, ChildSpec{u"GetErrorNo", BridgeClass::errorNo}};
  return kChildren;
}

const MemberTable<CVXHlpRaiinCollection>& CVXHlpRaiinCollection::members() const {
  static const MemberTable<CVXHlpRaiinCollection> table("VXHlp.CVXHlpRaiinCollection", {
      childGetter<CVXHlpRaiinCollection>("GetRaiin", 0),
      childGetter<CVXHlpRaiinCollection>("GetCurrentRaiin", 1),
      childGetter<CVXHlpRaiinCollection>("GetErrorNo", 2),
      getDispatchMember<CVXHlpRaiinCollection>(),
  });
  return table;
}

// ---- CVXHlpRaiin
std::span<const ChildSpec> CVXHlpRaiin::childSpecs() const {
  static constexpr std::array kChildren{ChildSpec{u"GetErrorNo", BridgeClass::errorNo}, ChildSpec{u"GetKarteParts", BridgeClass::partsShohouCollection}, ChildSpec{u"GetComeh", BridgeClass::comeh}};
  return kChildren;
}

const MemberTable<CVXHlpRaiin>& CVXHlpRaiin::members() const {
  static const MemberTable<CVXHlpRaiin> table("VXHlp.CVXHlpRaiin", {
      childGetter<CVXHlpRaiin>("GetErrorNo", 0),
      childGetter<CVXHlpRaiin>("GetKarteParts", 1),
      childGetter<CVXHlpRaiin>("GetComeh", 2),
      getDispatchMember<CVXHlpRaiin>(),
  });
  return table;
}

// ---- CVXHlpPartsShohouCollection
std::span<const ChildSpec> CVXHlpPartsShohouCollection::childSpecs() const {
  static constexpr std::array kChildren{ChildSpec{u"GetShohou", BridgeClass::shohou}, ChildSpec{u"GetErrorNo", BridgeClass::errorNo}};
  return kChildren;
}

const MemberTable<CVXHlpPartsShohouCollection>& CVXHlpPartsShohouCollection::members() const {
  static const MemberTable<CVXHlpPartsShohouCollection> table("VXHlp.CVXHlpPartsShohouCollection", {
      childGetter<CVXHlpPartsShohouCollection>("GetShohou", 0),
      childGetter<CVXHlpPartsShohouCollection>("GetErrorNo", 1),
      getDispatchMember<CVXHlpPartsShohouCollection>(),
  });
  return table;
}

// ---- CVXHlpShohou
std::span<const ChildSpec> CVXHlpShohou::childSpecs() const {
  static constexpr std::array kChildren{ChildSpec{u"GetErrorNo", BridgeClass::errorNo}};
  return kChildren;
}

const MemberTable<CVXHlpShohou>& CVXHlpShohou::members() const {
  static const MemberTable<CVXHlpShohou> table("VXHlp.CVXHlpShohou", {
      childGetter<CVXHlpShohou>("GetErrorNo", 0),
      getDispatchMember<CVXHlpShohou>(),
  });
  return table;
}

// ---- CVXHlpComeh
std::span<const ChildSpec> CVXHlpComeh::childSpecs() const {
  static constexpr std::array kChildren{ChildSpec{u"GetErrorNo", BridgeClass::errorNo}};
  return kChildren;
}

const MemberTable<CVXHlpComeh>& CVXHlpComeh::members() const {
  static const MemberTable<CVXHlpComeh> table("VXHlp.CVXHlpComeh", {
      childGetter<CVXHlpComeh>("GetErrorNo", 0),
      getDispatchMember<CVXHlpComeh>(),
  });
  return table;
}

// ---- CVXHlpKensaCollection
std::span<const ChildSpec> CVXHlpKensaCollection::childSpecs() const {
  static constexpr std::array kChildren{ChildSpec{u"GetKensa", BridgeClass::kensa}};
  return kChildren;
}

const MemberTable<CVXHlpKensaCollection>& CVXHlpKensaCollection::members() const {
  static const MemberTable<CVXHlpKensaCollection> table("VXHlp.CVXHlpKensaCollection", {
      childGetter<CVXHlpKensaCollection>("GetKensa", 0),
      getDispatchMember<CVXHlpKensaCollection>(),
  });
  return table;
}

// ---- CVXHlpKensa
std::span<const ChildSpec> CVXHlpKensa::childSpecs() const { return {}; }

const MemberTable<CVXHlpKensa>& CVXHlpKensa::members() const {
  static const MemberTable<CVXHlpKensa> table("VXHlp.CVXHlpKensa", {
      getDispatchMember<CVXHlpKensa>(),
  });
  return table;
}

// ---- CVXHlpMaster
std::span<const ChildSpec> CVXHlpMaster::childSpecs() const { return {}; }

const MemberTable<CVXHlpMaster>& CVXHlpMaster::members() const {
  static const MemberTable<CVXHlpMaster> table("VXHlp.CVXHlpMaster", {
      getDispatchMember<CVXHlpMaster>(),
  });
  return table;
}

// ---- CVXHlpCalendar
std::span<const ChildSpec> CVXHlpCalendar::childSpecs() const { return {}; }

const MemberTable<CVXHlpCalendar>& CVXHlpCalendar::members() const {
  static const MemberTable<CVXHlpCalendar> table("VXHlp.CVXHlpCalendar", {
      getDispatchMember<CVXHlpCalendar>(),
  });
  return table;
}

// ---- CVXHlpSuitou
std::span<const ChildSpec> CVXHlpSuitou::childSpecs() const {
  static constexpr std::array kChildren{ChildSpec{u"GetErrorNo", BridgeClass::errorNo}};
  return kChildren;
}

const MemberTable<CVXHlpSuitou>& CVXHlpSuitou::members() const {
  static const MemberTable<CVXHlpSuitou> table("VXHlp.CVXHlpSuitou", {
      childGetter<CVXHlpSuitou>("GetErrorNo", 0),
      getDispatchMember<CVXHlpSuitou>(),
  });
  return table;
}

// ---- CVXHlpEtc
std::span<const ChildSpec> CVXHlpEtc::childSpecs() const {
  static constexpr std::array kChildren{ChildSpec{u"GetErrorNo", BridgeClass::errorNo}};
  return kChildren;
}

const MemberTable<CVXHlpEtc>& CVXHlpEtc::members() const {
  static const MemberTable<CVXHlpEtc> table("VXHlp.CVXHlpEtc", {
      childGetter<CVXHlpEtc>("GetErrorNo", 0),
      getDispatchMember<CVXHlpEtc>(),
  });
  return table;
}

ComPtr<IDispatch> createBridgeObject(BridgeClass kind, BridgeNode** node) {
  auto make = [node](auto* object) -> ComPtr<IDispatch> {
    if (object == nullptr) return nullptr;
    *node = object;
    return ComPtr<IDispatch>::attach(object);
  };
  *node = nullptr;
  switch (kind) {
    case BridgeClass::person: return make(new (std::nothrow) CVXHlpPerson());
    case BridgeClass::address: return make(new (std::nothrow) CVXHlpAddress());
    case BridgeClass::hoken: return make(new (std::nothrow) CVXHlpHoken());
    case BridgeClass::keika: return make(new (std::nothrow) CVXHlpKeika());
    case BridgeClass::kaikei: return make(new (std::nothrow) CVXHlpKaikei());
    case BridgeClass::errorNo: return make(new (std::nothrow) CVXHlpErrorNo());
    case BridgeClass::checkResult: return make(new (std::nothrow) CVXHlpCheckResult());
    case BridgeClass::raiinCollection: return make(new (std::nothrow) CVXHlpRaiinCollection());
    case BridgeClass::raiin: return make(new (std::nothrow) CVXHlpRaiin());
    case BridgeClass::partsShohouCollection: return make(new (std::nothrow) CVXHlpPartsShohouCollection());
    case BridgeClass::shohou: return make(new (std::nothrow) CVXHlpShohou());
    case BridgeClass::comeh: return make(new (std::nothrow) CVXHlpComeh());
    case BridgeClass::kensaCollection: return make(new (std::nothrow) CVXHlpKensaCollection());
    case BridgeClass::kensa: return make(new (std::nothrow) CVXHlpKensa());
    case BridgeClass::master: return make(new (std::nothrow) CVXHlpMaster());
    case BridgeClass::calendar: return make(new (std::nothrow) CVXHlpCalendar());
    case BridgeClass::suitou: return make(new (std::nothrow) CVXHlpSuitou());
    case BridgeClass::etc: return make(new (std::nothrow) CVXHlpEtc());
  }
  return nullptr;
}

}  // namespace qor::bridge
