// DO expansion: after a read, every DO packet (kind 200) whose code is not 1 receives copies
// of the prescription it repeats, read from the same patient's source visit (through the
// record cache when it is enabled), inserted right after it and marked as expanded copies,
// which are never stored.
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "record_object/deal_document.h"

namespace qor::record {

class DoExpander {
 public:
  DoExpander(DealDocument& document, CDealDBF& table) : doc_(document), table_(table) {}

  // Expands every DO packet of the visit.
  void expandVisit(COneVisit& visit);

  // The copies that DO packet `doElement` of `visit` stands for, in source order (empty
  // when the source is missing or ambiguous).
  std::vector<CDealElement> copiesFor(const COneVisit& visit, const CDealElement& doElement);

  // The cache key of a DO source: "0x%08X%06X".
  static std::string sourceKey(const VisitKey& key);

 private:
  // The source visit: from the record cache, the rowset, or a fresh read; nullptr when
  // it cannot be found or the read does not give exactly one visit.
  const COneVisit* source(const VisitKey& key);
  // The visit of that key among the rowset's visits, or nullptr.
  const COneVisit* rowsetVisit(const VisitKey& key);

  DealDocument& doc_;
  CDealDBF& table_;
  std::shared_ptr<CDealDBF> holder_;
  std::map<VisitKey, std::size_t> byKey_;  // the rowset's visits by key
};

}  // namespace qor::record
