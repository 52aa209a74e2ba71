#include "record_object/pool_directory.h"

#include <map>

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
  if (tagMaster) {
    for (auto& e : entries_) {
      if (e.tagMaster) {
        e = std::move(entry);
        return;
      }
    }
  } else {
    const OwnerKey k{tableKind, owner.patient, owner.visit};
    if (const auto it = byOwner_.find(k); it != byOwner_.end()) {
      entries_[it->second] = std::move(entry);
      return;
    }
    byOwner_.emplace(k, entries_.size());
  }
  if (entries_.size() == entries_.capacity()) entries_.reserve(entries_.size() + kGrowth);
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
