// The bridge classes below the root: person, address, insurance, course, accounting,
// errors, check result, visits and their parts, prescriptions, examinations, master,
// calendar, receipts and the rest. Each holds its chart counterpart and the children it made
// at binding; the member tables here give the child getters and GetDispatch, and are where
// the forwarded and tag-text members of each class are declared.
#pragma once

#include <span>

#include "chart_bridge/bridge_object.h"
#include "chart_bridge/tag_record.h"

namespace qor::bridge {

#define QOR_BRIDGE_CLASS(Name)                                               \
  class Name final : public BridgeObject<Name> {                             \
   public:                                                                   \
    const com::MemberTable<Name>& members() const override;                  \
                                                                             \
   protected:                                                                \
    std::span<const ChildSpec> childSpecs() const override;                  \
  };

// A class that keeps tag-addressed values of its own, as its tag table describes them.
#define QOR_BRIDGE_RECORD_CLASS(Name)                                        \
  class Name final : public BridgeObject<Name> {                             \
   public:                                                                   \
    static const TagTable& tagTable();                                       \
    const com::MemberTable<Name>& members() const override;                  \
    TagRecord& tagRecord() { return record_; }                               \
                                                                             \
   protected:                                                                \
    std::span<const ChildSpec> childSpecs() const override;                  \
                                                                             \
   private:                                                                  \
    TagRecord record_{tagTable()};                                           \
  };

QOR_BRIDGE_RECORD_CLASS(CVXHlpPerson)
QOR_BRIDGE_RECORD_CLASS(CVXHlpAddress)
QOR_BRIDGE_RECORD_CLASS(CVXHlpHoken)
QOR_BRIDGE_RECORD_CLASS(CVXHlpKeika)
QOR_BRIDGE_RECORD_CLASS(CVXHlpKaikei)
QOR_BRIDGE_CLASS(CVXHlpErrorNo)
QOR_BRIDGE_CLASS(CVXHlpCheckResult)
QOR_BRIDGE_RECORD_CLASS(CVXHlpRaiinCollection)
QOR_BRIDGE_CLASS(CVXHlpRaiin)
QOR_BRIDGE_RECORD_CLASS(CVXHlpPartsShohouCollection)
QOR_BRIDGE_RECORD_CLASS(CVXHlpShohou)
QOR_BRIDGE_RECORD_CLASS(CVXHlpComeh)
QOR_BRIDGE_CLASS(CVXHlpKensaCollection)
QOR_BRIDGE_RECORD_CLASS(CVXHlpKensa)
QOR_BRIDGE_CLASS(CVXHlpMaster)
QOR_BRIDGE_RECORD_CLASS(CVXHlpCalendar)
QOR_BRIDGE_RECORD_CLASS(CVXHlpSuitou)
QOR_BRIDGE_CLASS(CVXHlpEtc)

#undef QOR_BRIDGE_CLASS
#undef QOR_BRIDGE_RECORD_CLASS

}  // namespace qor::bridge
