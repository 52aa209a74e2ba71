// The pool directory: the tag pools loaded with a rowset (the TagMaster's, every visit read
// and every DO source), each kept as its decoded tag records under the owner that holds it,
// and the resolution of tag elements against it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "record_object/packet.h"
#include "record_object/record_format.h"
#include "record_object/tag_pool.h"
#include "record_object/visit_model.h"

namespace qor::record {

// One loaded pool: the table kind holding it, its owner visit and its records in pool order.
struct PoolEntry {
  int tableKind = 1;
  VisitKey owner;
  bool tagMaster = false;
  std::vector<TagRecord> records;
};

class PoolDirectory {
 public:
  static constexpr std::size_t kGrowth = 10;

  // Registers (or replaces) the pool of `owner` in table `tableKind`: one entry per table
  // kind and owner, so the TagMaster read as a visit is the TagMaster's entry, not a second.
  void add(int tableKind, const VisitKey& owner, const CTagPool& pool, bool tagMaster = false);
  // The pool a tag element's owner names: the TagMaster's for the TagMaster key (whatever
  // table kind the element names), else the pool of that table kind (0: `defaultKind`) whose
  // owner key matches in the element's key layout. nullptr when none is loaded.
  const PoolEntry* find(const TagOwner& owner, int defaultKind, const VisitKey& tagMasterKey) const;
  const std::vector<PoolEntry>& entries() const { return entries_; }
  void clear() {
    entries_.clear();
    byOwner_.clear();
  }

 private:
  using OwnerKey = std::tuple<int, std::uint32_t, std::uint32_t>;  // table kind, patient, visit
  std::vector<PoolEntry> entries_;
  std::map<OwnerKey, std::size_t> byOwner_;  // every entry, the TagMaster's included
};

// The prefix shown before a tag text by its tag number: 103 "経)", 196 "コ)", 197 "指)",
// any other "タ)" (Shift-JIS).
const std::string& tagTextPrefix(std::uint16_t tagNo);

// The text with one leading prefix "コ)", "指)", "タ)", "経)" or "飲)" removed (tested in
// this order).
std::string withoutTagPrefix(std::string_view text);

// Copies the record a tag element refers to into its tag fields (length, data type, tag
// number, owner kind, reference count, key, and the text with its prefix). The element keeps
// empty tag fields when its owner layout is unknown or the pool or record is not loaded.
// Returns whether the record was found.
bool resolveTag(const PoolDirectory& pools, int defaultKind, const VisitKey& tagMasterKey,
                CDealElement* element);

}  // namespace qor::record
