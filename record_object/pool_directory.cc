#include "record_object/pool_directory.h"

#include <algorithm>
#include <map>
#include <optional>

#include "platform/text/text.h"

namespace qor::record {

void PoolDirectory::add(int tableKind, const VisitKey& owner, const CTagPool& pool,
                        bool tagMaster) {
  PoolEntry entry;
  entry.tableKind = tableKind;
  entry.owner = owner;
  entry.tagMaster = tagMaster;
  entry.records.reserve(pool.count());
  for (std::size_t i = 0; i < pool.count(); ++i) {
    if (auto r = pool.record(i)) entry.records.push_back(std::move(*r));
  }
  // One entry per (table kind, owner): a pool registered again replaces its entry in place.
  // The TagMaster's entry is registered under its owner too, so that the TagMaster read as a
  // visit of the rowset lands on it (and stays the TagMaster) instead of being listed twice.
  const OwnerKey k{tableKind, owner.patient, owner.visit};
  std::optional<std::size_t> at;
  if (const auto it = byOwner_.find(k); it != byOwner_.end()) at = it->second;
  if (tagMaster) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (!entries_[i].tagMaster) continue;
      if (at) {
        entries_[i].tagMaster = false;  // another owner's pool now, kept as that owner's
      } else {
        byOwner_.erase(OwnerKey{entries_[i].tableKind, entries_[i].owner.patient,
                                entries_[i].owner.visit});
        at = i;
      }
    }
  } else if (at) {
    entry.tagMaster = entries_[*at].tagMaster;
  }
  if (at) {
    entries_[*at] = std::move(entry);
    byOwner_[k] = *at;
    return;
  }
  byOwner_.emplace(k, entries_.size());
  // Room grows by at least kGrowth entries and at least doubles, so that a read of many
  // visits (each registers its pool) does not move the whole directory again and again.
  if (entries_.size() == entries_.capacity()) {
    entries_.reserve(std::max(entries_.size() + kGrowth, 2 * entries_.size()));
  }
  entries_.push_back(std::move(entry));
}

const PoolEntry* PoolDirectory::find(const TagOwner& owner, int defaultKind,
                                     const VisitKey& tagMasterKey) const {
  if (ownerIs(owner, tagMasterKey)) {
    for (const auto& e : entries_) {
      if (e.tagMaster) return &e;
    }
    return nullptr;
  }
  const int kind = owner.tableKind == 0 ? defaultKind : owner.tableKind;
  if (owner.layout == 7) {
    // The full key: one lookup (a visit code wider than the layout's is still found below).
    const auto it = byOwner_.find(OwnerKey{kind, owner.patient, owner.visit});
    if (it != byOwner_.end()) return &entries_[it->second];
  }
  for (const auto& e : entries_) {
    if (!e.tagMaster && e.tableKind == kind && ownerIs(owner, e.owner)) return &e;
  }
  return nullptr;
}

namespace {

const std::string& sjisOf(const char* utf8) {
  // Few distinct literals; each converted once.
  static thread_local std::map<std::string, std::string> converted;
  auto it = converted.find(utf8);
  if (it == converted.end()) it = converted.emplace(utf8, text::utf8ToSjis(utf8)).first;
  return it->second;
}

}  // namespace

const std::string& tagTextPrefix(std::uint16_t tagNo) {
  switch (tagNo) {
    case 103:
      return sjisOf("経)");
    case 196:
      return sjisOf("コ)");
    case 197:
      return sjisOf("指)");
    default:
      return sjisOf("タ)");
  }
}

std::string withoutTagPrefix(std::string_view text) {
  for (const char* prefix : {"コ)", "指)", "タ)", "経)", "飲)"}) {
    const std::string& p = sjisOf(prefix);
    if (text.substr(0, p.size()) == p) return std::string(text.substr(p.size()));
  }
  return std::string(text);
}

bool resolveTag(const PoolDirectory& pools, int defaultKind, const VisitKey& tagMasterKey,
                CDealElement* e) {
  const Packet p = e->packet();
  const auto owner = decodeTagOwner(p);
  if (!owner) return false;
  const PoolEntry* entry = pools.find(*owner, defaultKind, tagMasterKey);
  if (entry == nullptr) return false;
  const std::uint16_t key = tagKey(p);
  for (const auto& r : entry->records) {
    if (!tagKeyMatches(r.key, key)) continue;
    e->tagDataLen = r.length != 0
                        ? r.length
                        : static_cast<std::uint32_t>(kTagHeaderSize + r.key.size() + r.text.size() + 1);
    e->tagDataType = r.dataType;
    e->tagNo = r.tagNo;
    e->tagOwnerKind = r.ownerKind;
    e->tagRefCount = r.refCount;
    e->tagKey = r.key;
    e->tagText = tagTextPrefix(r.tagNo) + r.text;
    return true;
  }
  return false;
}

}  // namespace qor::record
