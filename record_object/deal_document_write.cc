// Changes and their history: property puts with the saved pre-change copy, deletion by 199
// and by API, appended elements and their merge into the visits, the preparation of every
// changed prescription for writing (superseded and replacement groups), tag refresh and new
// tag records, and the three stores.
#include <algorithm>
#include <cstdio>

#include "link/group_write.h"
#include "platform/text/text.h"
#include "record_object/deal_document.h"

namespace qor::record {

namespace {

// Tells change() that an edit did nothing. It compares bytes, size, keys, prescription and tag
// fields, but not state, saved copy, expanded flag, merged packets, h or x, so an edit that
// touches only those is dropped.
bool sameContent(const CDealElement& a, const CDealElement& b) {
  return a.bytes == b.bytes && a.size == b.size && a.patient == b.patient && a.visit == b.visit &&
         a.prescription == b.prescription && a.dayTotal == b.dayTotal &&
         a.highDayBit == b.highDayBit && a.tagDataLen == b.tagDataLen &&
         a.tagDataType == b.tagDataType && a.tagNo == b.tagNo &&
         a.tagOwnerKind == b.tagOwnerKind && a.tagRefCount == b.tagRefCount &&
         a.tagKey == b.tagKey && a.tagText == b.tagText;
}

// After a put: an ordinary element whose day byte changed counts its days anew, unless the
// put set the day count itself (a `day2` above 127 leaves byte 8 at 127 and the total in the
// element, which the store writes out as its continued packets).
void syncDays(const CDealElement& before, CDealElement& e) {
  // Only a full-size packet of the ordinary class has a day byte to follow.
  if (e.size != kPacketSize || packetClass(e.kind()) != kClassOrdinary) return;
  // The put counts as setting the count itself when it changed the total, the merged packets or
  // the high bit.
  const bool countSet = e.dayTotal != before.dayTotal || e.mergedPackets != before.mergedPackets ||
                        e.highDayBit != before.highDayBit;
  // Example: byte 8 going from 0x03 to 0x85 gives a total of 5, the high bit set and no merged
  // packets.
  if (e.bytes[8] != before.bytes[8] && !countSet) {
    e.dayTotal = e.bytes[8] & 0x7F;
    e.highDayBit = (e.bytes[8] & 0x80) != 0;
    e.mergedPackets = 0;
  }
}

// Any nonzero input field means the prescription carries input data; this decides between added
// and unchanged for appended elements, and marks modified elements when preparing.
bool anyInput(const PrescriptionFields& f) {
  return f.inputPerson != 0 || f.terminal != 0 || f.inputYearMonth != 0 ||
         f.inputDayHourMinute != 0;
}

// Headers and DO-expanded copies are not the group's own; deletions, counts and replacement groups
// consider only own elements.
bool ownElement(const CDealElement& e) { return e.kind() != kKindHeader && !e.expanded; }

std::string keyText(const VisitKey& key) { return keyString(key); }

}  // namespace

// ---- changes ------------------------------------------------------------------------------

void DealDocument::change(const Edit& edit, bool prescriptionLevel) {
  CDealElement* e = current();
  if (e == nullptr) return;
  // The edit runs on a copy first, so a put that changes nothing leaves the element, its saved
  // copy and the change flags as they were.
  CDealElement trial = *e;
  edit(trial);
  syncDays(*e, trial);
  if (sameContent(trial, *e)) return;
  // An appended element that is not yet merged has no history: it takes the edit with no saved
  // copy and no visit flag.
  if (cursor_.appending) {
    *e = std::move(trial);
    return;
  }
  currentVisit()->changed = true;
  // The copy is taken at the first change only, so later puts keep the state as read; the copy's
  // own saved pointer is cleared so copies do not chain.
  if (!e->saved) {
    auto copy = std::make_shared<CDealElement>(*e);
    copy->saved.reset();
    e->saved = std::move(copy);
  }
  if (!prescriptionLevel) {
    // The trial was copied before the saved copy was set, so it is carried over here.
    trial.saved = e->saved;
    *e = std::move(trial);
    return;
  }
  // At prescription level the edit runs again on every non-header element of the group, the
  // current one included; the trial only served to detect a change, and the day count is not
  // resynced on this path.
  COneShoho* g = currentGroup();
  for (auto& other : g->elements) {
    if (other.kind() == kKindHeader) continue;
    edit(other);
  }
  g->changed = true;
}

void DealDocument::changeElement(const Edit& edit) { change(edit, false); }
void DealDocument::changePrescription(const Edit& edit) { change(edit, true); }

// ---- deletion -----------------------------------------------------------------------------

void DealDocument::deleteBy199(DeleteScope scope, const InputFields& input) {
  // Nothing happens while appending or without a current element.
  if (cursor_.appending || current() == nullptr) return;
  // Each deletion stamps the given input fields on every non-header element of the group, expanded
  // copies included, and flags the group as changed.
  auto mark = [&](COneShoho& g, CDealElement& e) {
    e.state = kStateDeletedBy199;
    for (auto& other : g.elements) {
      if (other.kind() == kKindHeader) continue;
      other.prescription.inputPerson = input.person;
      other.prescription.terminal = input.terminal;
      other.prescription.inputYearMonth = input.yearMonth;
      other.prescription.inputDayHourMinute = input.dayHourMinute;
    }
    g.changed = true;
  };
  COneVisit& v = *currentVisit();
  COneShoho& current = *currentGroup();
  v.changed = true;
  switch (scope) {
    case DeleteScope::element: {
      CDealElement& e = current.elements[cursor_.element];
      // A header or expanded copy under the cursor is not deleted.
      if (ownElement(e)) mark(current, e);
      break;
    }
    case DeleteScope::group:
      for (auto& e : current.elements) {
        if (ownElement(e)) mark(current, e);
      }
      break;
    case DeleteScope::visit:
      for (auto& g : v.groups) {
        for (auto& e : g.elements) {
          if (ownElement(e)) mark(g, e);
        }
      }
      break;
  }
}

bool DealDocument::oldExamination() const {
  // Only examination layouts can be old; they are old as soon as one visit or one of its records
  // has an f other than 1.
  if (!rowset_ || !rowset_->layout().examination) return false;
  for (const auto& v : rowset_->visits) {
    if (v.f != 1) return true;
    for (const auto& r : v.records) {
      if (r.f != 1) return true;
    }
  }
  return false;
}

void DealDocument::deleteByApi(DeleteScope scope) {
  if (cursor_.appending || current() == nullptr) return;
  // On old examination data only a whole group can be deleted by API.
  if (scope != DeleteScope::group && oldExamination()) return;
  // The visit is flagged as changed even when no element ends up marked.
  currentVisit()->changed = true;
  // Marks elements in order, headers too, and stops at the first expanded copy; elements before it
  // stay marked, and false tells the caller it stopped.
  auto walk = [](COneShoho& g) {
    for (auto& e : g.elements) {
      if (e.expanded) return false;
      e.state = kStateDeletedByApi;
    }
    return true;
  };
  switch (scope) {
    case DeleteScope::element: {
      CDealElement& e = *current();
      if (!e.expanded) e.state = kStateDeletedByApi;
      break;
    }
    case DeleteScope::group:
      walk(*currentGroup());
      break;
    case DeleteScope::visit:
      for (auto& g : currentVisit()->groups) {
        // In visit scope the walk stops at the first group that met an expanded copy; later groups
        // are left alone.
        if (!walk(g)) break;
      }
      break;
  }
}

// ---- appending ----------------------------------------------------------------------------

long DealDocument::appendBlank() {
  // Without a created rowset the call returns 0 after the message.
  if (!created_ || !rowset_) {
    showMessage("CreateRowset()が呼ばれていない", "QorDealObject::AppendBlank");
    return 0;
  }
  CDealElement e;
  // A blank element starts with tag data type 1, one reference and two zero disease slots;
  // examination layouts give it the new item size.
  e.tagDataType = 1;
  e.tagRefCount = 1;
  e.prescription.diseases.assign(2, 0);
  if (rowset_->layout().examination) {
    e.size = static_cast<std::uint8_t>(kNewItemSize);
  }
  rowset_->appended.push_back(std::move(e));
  // The cursor now points into the appended list; the returned index is the element's place there,
  // so the third blank returns 2.
  cursor_.appending = true;
  cursor_.appended = rowset_->appended.size() - 1;
  return static_cast<long>(cursor_.appended);
}

// Moves every appended element into its visit and group, turns new tag texts into pool records,
// and empties the appended list; returns -1 on an unreadable TagMaster or a prescription mismatch.
int DealDocument::mergeAppended(CDealDBF& table) {
  const int kind = table.kind();
  const VisitKey master = tagMasterKey();
  // A rowset made without a read has not loaded the TagMaster yet: a new record of it joins
  // the stored ones.
  const bool forMaster = std::any_of(table.appended.begin(), table.appended.end(), [&](const CDealElement& e) {
    if (e.size != kPacketSize || packetClass(e.kind()) != kClassTag) return false;
    const auto owner = decodeTagOwner(e.packet());
    return owner && ownerIs(*owner, master);
  });
  // The table is opened only if it was closed, and closed again only in that case.
  if (forMaster && !table.tagMasterLoaded) {
    const bool open = table.isOpen();
    if (!open && table.open(window(), table.kind(), table.indexName()) != 0) {
      setError("TagMasterを読めません", table.lastResult());
      return -1;
    }
    loadTagMaster(table);
    if (!open) table.close(window());
  }
  // An element whose patient and visit match no visit starts a new one.
  for (auto& e : table.appended) {
    const VisitKey key{e.patient, e.visit};
    auto vit = std::find_if(table.visits.begin(), table.visits.end(),
                            [&](const COneVisit& v) { return v.key() == key; });
    if (vit == table.visits.end()) {
      COneVisit v;
      v.patient = e.patient;
      v.visit = e.visit;
      table.visits.push_back(std::move(v));
      vit = table.visits.end() - 1;
    }
    COneVisit& v = *vit;
    v.changed = true;
    // A tag element with byte 5 or 6 zero gets both set to the table's kind when it is 2 to 4,
    // otherwise to 1; a kind 5 table gives 1.
    if (e.size == kPacketSize && packetClass(e.kind()) == kClassTag &&
        (e.bytes[5] == 0 || e.bytes[6] == 0)) {
      const auto own = static_cast<std::uint8_t>(kind >= 2 && kind <= 4 ? kind : 1);
      e.bytes[5] = own;
      e.bytes[6] = own;
    }
    // An element without input fields counts as unchanged; its visit and group are still written
    // through the changed and appended flags.
    e.state = anyInput(e.prescription) ? kStateAdded : kStateUnchanged;
    const std::uint8_t number =
        table.layout().examination ? 0 : prescriptionNumber(e.packet(), false);
    e.prescription.prescriptionNo = number;
    auto git = std::find_if(v.groups.begin(), v.groups.end(),
                            [&](const COneShoho& g) { return g.number == number; });
    // In an examination layout every appended element gets a group of its own, numbered one past
    // the count: a visit with 3 groups gives 4.
    if (table.layout().examination) {
      COneShoho g;
      g.number = static_cast<std::uint8_t>(v.groups.size() + 1);
      g.appended = true;
      v.groups.push_back(std::move(g));
      git = v.groups.end() - 1;
    } else if (git == v.groups.end()) {
      COneShoho g;
      g.number = number;
      g.appended = true;
      v.groups.push_back(std::move(g));
      git = v.groups.end() - 1;
    } else {
      // Joining an existing prescription needs fields equal to those of its last own element,
      // prescription numbers aside; on a mismatch the call returns -1 before the appended list is
      // cleared, and elements handled earlier stay merged.
      const auto last = std::find_if(git->elements.rbegin(), git->elements.rend(), ownElement);
      if (last != git->elements.rend()) {
        PrescriptionFields theirs = last->prescription;
        PrescriptionFields mine = e.prescription;
        theirs.prescriptionNo = mine.prescriptionNo = 0;
        if (!(theirs == mine)) {
          char message[200];
          std::snprintf(message, sizeof message,
                        "追加した要素の処方情報が処方%uと合わない (%s)",
                        static_cast<unsigned>(number), keyText(v.key()).c_str());
          setError(message, -1);
          return -1;
        }
      }
    }
    // A tag element of this visit's (or the TagMaster's) pool: its text becomes a new record.
    if (e.size == kPacketSize && packetClass(e.kind()) == kClassTag) {
      const auto owner = decodeTagOwner(e.packet());
      CTagPool* pool = nullptr;
      // A TagMaster-owned tag goes to the TagMaster pool, which is created empty if none is held;
      // a tag of this visit goes to its pool; any other owner gets no record.
      if (owner && ownerIs(*owner, master)) {
        if (!table.tagMaster) {
          COneVisit m;
          m.patient = master.patient;
          m.visit = master.visit;
          table.tagMaster = std::move(m);
        }
        pool = &table.tagMaster->pool;
        table.tagMasterChanged = true;
      } else if (owner && ownerIs(*owner, v.key())) {
        pool = &v.pool;
      }
      if (pool != nullptr) {
        TagRecord r;
        r.dataType = e.tagDataType;
        r.tagNo = e.tagNo;
        r.ownerKind = e.tagOwnerKind;
        r.refCount = e.tagRefCount;
        // The record takes the pool's next key, and the packet's tag key is rewritten to it so the
        // element refers to the new record.
        r.key = TagRecord::keyBytes(pool->nextKey());
        r.text = withoutTagPrefix(e.tagText);
        pool->append(r);
        Packet p = e.packet();
        setTagKey(p, static_cast<std::uint16_t>(r.keyValue()));
        e.setPacket(p);
        e.tagKey = r.key;
      }
    }
    git->elements.push_back(e);
  }
  table.appended.clear();
  return 0;
}

// ---- preparation for writing --------------------------------------------------------------

namespace {

// The prescription fields of a group: its first own element's, or, for a group of headers
// only, those its headers give.
PrescriptionFields groupFields(const COneShoho& g) {
  // The first own element decides; expanded copies and headers are passed over.
  for (const auto& e : g.elements) {
    if (ownElement(e)) return e.prescription;
  }
  PrescriptionFields f;
  std::size_t block = 0;
  for (const auto& e : g.elements) {
    if (e.kind() != kKindHeader) continue;
    applyHeader(e.packet(), block, &f);
    // Each header of subtype 2 moves the headers after it to the next block index.
    if (headerSubtype(e.packet()) == 2) ++block;
  }
  return f;
}

void setFields(COneShoho& g, const PrescriptionFields& f) {
  for (auto& e : g.elements) {
    // Every non-header element takes the fields, expanded copies included.
    if (e.kind() != kKindHeader) e.prescription = f;
  }
}

void setNumber(CDealElement& e, std::uint8_t number) {
  if (e.size != kPacketSize) return;
  // The byte that holds the number depends on the packet kind; shorter elements are left as they
  // are.
  e.bytes[prescriptionByte(e.packet())] = number;
}

// The group's headers are made anew from its fields and number, with the visit's keys, and placed
// first; old headers are dropped and the other elements keep their order after them.
void rebuildHeaders(COneShoho& g, const COneVisit& v) {
  const PrescriptionFields f = groupFields(g);
  BlockVector<CDealElement> elements;
  for (const auto& h : buildHeaders(f, g.number)) {
    CDealElement e;
    e.setPacket(h);
    e.patient = v.patient;
    e.visit = v.visit;
    elements.push_back(std::move(e));
  }
  for (auto& e : g.elements) {
    if (e.kind() != kKindHeader) elements.push_back(std::move(e));
  }
  g.elements = std::move(elements);
}

}  // namespace

int DealDocument::refreshTag(CDealDBF& table, COneVisit& v, CDealElement& e) {
  const auto owner = decodeTagOwner(e.packet());
  // A tag whose owner cannot be decoded stops the preparation with -1.
  if (!owner) {
    showMessage("Invalid tagRef's Key", "COneVisit::RemakeTag");
    setError("Invalid tagRef's Key", -1);
    return -1;
  }
  const std::string lookup = TagRecord::keyBytes(tagKey(e.packet()));
  TagRecord r;
  r.dataType = e.tagDataType;
  r.tagNo = e.tagNo;
  r.ownerKind = e.tagOwnerKind;
  r.refCount = e.tagRefCount;
  // Without a key of its own the element uses the key bytes from its packet.
  r.key = e.tagKey.empty() ? lookup : e.tagKey.str();
  r.text = withoutTagPrefix(e.tagText);
  // Replaces the first pool record whose key matches the packet's tag key; with no match the pool
  // gets no new record and false is returned.
  auto replaceIn = [&](CTagPool& pool) {
    std::optional<std::size_t> at;
    for (std::size_t i = 0; i < pool.count() && !at; ++i) {
      const auto rec = pool.record(i);
      if (rec && tagKeyMatches(rec->key, tagKey(e.packet()))) at = i;
    }
    if (!at) return false;
    const auto old = pool.record(*at);
    if (old) {
      // The stored record's length is zeroed on the copy before the comparison; an equal record is
      // not replaced and flags nothing.
      TagRecord before = *old;
      before.length = 0;
      if (before == r) return false;
    }
    pool.replace(*at, r);
    return true;
  };
  // A kind 5 table counts as kind 1, and an owner kind of 0 means the table's own kind.
  const int kind = table.kind() == 5 ? 1 : table.kind();
  const int ownerKind = owner->tableKind == 0 ? kind : owner->tableKind;
  if (ownerIs(*owner, tagMasterKey())) {
    // A TagMaster record is refreshed only while the TagMaster is held.
    if (table.tagMaster && replaceIn(table.tagMaster->pool)) table.tagMasterChanged = true;
  } else if (ownerKind == kind && ownerIs(*owner, v.key())) {
    if (replaceIn(v.pool)) v.changed = true;
  } else if (!e.tagText.empty()) {
    char message[256];
    std::snprintf(message, sizeof message,
                  "tagRef.Keyは当１人一日分に指さない\nTag文字列を無視する\n"
                  "didnum=%u, dvisit=%u tidnum=%u tvisit=%u",
                  static_cast<unsigned>(v.patient), static_cast<unsigned>(v.visit),
                  static_cast<unsigned>(owner->patient), static_cast<unsigned>(owner->visit));
    showMessage(message, "COneVisit::RemakeTag");
  }
  return 0;
}

int DealDocument::prepareVisit(CDealDBF& table, COneVisit& v) {
  // Examination layouts are stored as they stand.
  if (table.layout().examination) return 0;
  // Only the groups present at the start are examined; the replacement groups appended below are
  // not revisited.
  const std::size_t existing = v.groups.size();
  for (std::size_t gi = 0; gi < existing; ++gi) {
    // Step 1: a changed element of a prescription with input fields is a modified element.
    for (auto& e : v.groups[gi].elements) {
      // An element with a saved copy was changed by a put; it counts as modified only when its
      // prescription has input fields.
      if (e.state == kStateUnchanged && ownElement(e) && e.saved && anyInput(e.prescription)) {
        e.state = kStateModified;
      }
    }
    // Step 2: the tag records follow their elements.
    for (auto& e : v.groups[gi].elements) {
      // Expanded copies and elements deleted by API keep their tag records as they are.
      if (!e.expanded && e.state != kStateDeletedByApi && e.size == kPacketSize &&
          packetClass(e.kind()) == kClassTag) {
        if (refreshTag(table, v, e) != 0) return -1;
      }
    }
    COneShoho& g = v.groups[gi];
    std::size_t own = 0, deleted = 0, added = 0;
    bool changed = false;
    for (const auto& e : g.elements) {
      if (!ownElement(e)) continue;
      ++own;
      if (e.state == kStateDeletedBy199) ++deleted;
      if (e.state == kStateAdded) ++added;
      if (e.state == kStateModified || e.state == kStateAdded || e.state == kStateDeletedBy199) {
        changed = true;
      }
    }
    // Step 3: a group emptied by 199 deletions is stored as deleted.
    if (own == deleted) {
      PrescriptionFields f = groupFields(g);
      f.changeFlag = 3;
      f.sourcePrescription = g.number;
      setFields(g, f);
      // These headers carry no visit keys yet; step 5 rebuilds them with the keys.
      if (own == 0) {
        // Only headers: their fields change through the rebuilt headers (step 5).
        BlockVector<CDealElement> headers;
        for (const auto& h : buildHeaders(f, g.number)) {
          CDealElement e;
          e.setPacket(h);
          headers.push_back(std::move(e));
        }
        g.elements = std::move(headers);
      }
      continue;
    }
    // A group with no modified, added or 199-deleted element stays as it is, even if it has saved
    // copies.
    if (!changed) continue;
    const bool allAdded = added == own;
    if (allAdded && g.appended) {
      // A prescription made of appended elements only is new: nothing to keep a history of.
      for (auto& e : g.elements) {
        if (e.state == kStateAdded) e.state = kStateUnchanged;
      }
      continue;
    }
    // Step 4: the replacement prescription, and the old one kept as superseded.
    const std::uint8_t oldNumber = g.number;
    // Replacements are numbered after all groups so far: in a visit of 3 groups, changing group 2
    // gives replacement 4 with change flag 2 and source 2, and a second changed group then gets 5.
    const auto number =
        static_cast<std::uint8_t>(allAdded ? oldNumber : v.groups.size() + 1);
    COneShoho replacement;
    replacement.number = number;
    PrescriptionFields fields = groupFields(g);
    fields.prescriptionNo = number;
    if (!allAdded) {
      fields.changeFlag = 2;
      fields.sourcePrescription = oldNumber;
    }
    // The replacement holds the surviving own elements as they are now, renumbered and without
    // history; expanded copies and headers are left out, and headers come in step 5.
    for (const auto& e : g.elements) {
      if (!ownElement(e) || e.state == kStateDeletedBy199 || e.state == kStateDeletedByApi) {
        continue;
      }
      CDealElement c = e;
      c.saved.reset();
      if (c.state == kStateModified || c.state == kStateAdded) c.state = kStateUnchanged;
      setNumber(c, number);
      c.prescription = fields;
      replacement.elements.push_back(std::move(c));
    }
    // The superseded prescription keeps the elements as they were read, under the fields
    // they were read with.
    PrescriptionFields old = groupFields(g);
    // The superseded fields come from the first own element that has a saved copy, otherwise from
    // the group's current fields.
    for (auto& e : g.elements) {
      if (!ownElement(e) || !e.saved) continue;
      old = e.saved->prescription;
      break;
    }
    old.changeFlag = 1;
    old.sourcePrescription = oldNumber;
    // Elements with a saved copy go back to their read content but keep their state and saved
    // copy; elements deleted by API keep their current content; every own element takes the
    // superseded fields.
    for (auto& e : g.elements) {
      if (!ownElement(e)) continue;
      if (e.saved && e.state != kStateDeletedByApi) {
        const int state = e.state;
        auto saved = e.saved;
        e = *saved;
        e.saved = saved;
        e.state = state;
      }
      e.prescription = old;
    }
    g.changed = true;
    // g is not used after this; the next round takes v.groups[gi] afresh.
    v.groups.push_back(std::move(replacement));
  }
  // Step 5: every prescription's headers from its fields. A prescription whose elements are
  // all deleted by API goes with its headers.
  for (auto& g : v.groups) {
    const bool anyOwn = std::any_of(g.elements.begin(), g.elements.end(), ownElement);
    // At least one own element is needed; a headers-only group is rebuilt instead.
    const bool allGone =
        anyOwn && std::all_of(g.elements.begin(), g.elements.end(), [](const CDealElement& e) {
          return !ownElement(e) || e.state == kStateDeletedByApi;
        });
    if (allGone) {
      for (auto& e : g.elements) {
        if (e.kind() == kKindHeader) e.state = kStateDeletedByApi;
      }
      continue;
    }
    rebuildHeaders(g, v);
  }
  return 0;
}

// ---- stores -------------------------------------------------------------------------------

namespace {

// After a store: the elements written as modified, added or deleted by 199 count as read,
// without saved copies. (Elements deleted by API are left out of every store anyway.)
void settle(COneVisit& v) {
  // API-deleted states are kept; every other store flag and saved copy is cleared.
  v.changed = false;
  for (auto& g : v.groups) {
    g.changed = false;
    g.appended = false;
    for (auto& e : g.elements) {
      if (e.state == kStateModified || e.state == kStateAdded || e.state == kStateDeletedBy199) {
        e.state = kStateUnchanged;
      }
      e.saved.reset();
    }
  }
}

// Whether a store writes `v` back: a put, a deletion, an appended element or a tag change
// since it was read or last stored.
bool touched(const COneVisit& v) {
  if (v.changed) return true;
  for (const auto& g : v.groups) {
    if (g.changed || g.appended) return true;
  }
  return false;
}

}  // namespace

// After a store refused because the table changed: the next read goes to the table, not to
// the record cache or the saved TagMaster, which hold what was read before.
void DealDocument::forgetStaleReads() {
  // The cache is made anew and empty at its configured size.
  cache_ = DealCache(static_cast<std::size_t>(dealCacheSize_));
  savedTagMaster_.reset();
  tagMasterFoundEmpty_ = false;
}

int DealDocument::writeTagMaster(CDealDBF& out, bool newFile) {
  CDealDBF& table = *rowset_;
  // Without a held TagMaster there is nothing to write.
  if (!table.tagMaster) return 0;
  // A TagMaster that is also one of the rowset's visits was already written with them.
  for (const auto& v : table.visits) {
    if (v.key() == table.tagMaster->key()) return 0;
  }
  if (!table.tagMasterInDeal) {
    // In its own table the TagMaster is written back only when its pool changed; a new file
    // gets its copy.
    if (!newFile && !table.tagMasterChanged) return 0;
    if (out.writeVisit(window(), &*table.tagMaster) != 0) {
      if (out.lastResult() == link::kGroupChanged) {
        setError(std::string("TagMaster: ") + kVisitChangedText, out.lastResult());
      } else {
        setError("TagMasterの書き出しに失敗しました", out.lastResult());
      }
      return -1;
    }
    // After a copy into a new file the changed flag stays, so the own table still gets the change
    // later.
    if (!newFile) table.tagMasterChanged = false;
    return 0;
  }
  // A changed TagMaster held in DEAL.DBF cannot go to a new file; unchanged, it is simply not
  // written.
  if (newFile) {
    if (!table.tagMasterChanged) return 0;
    fail("新しいファイルに出力する時，deal.dbfのTagMasterを変更できない", -1);
    return -1;
  }
  // DEAL.DBF's TagMaster is written back only when its pool changed.
  if (!table.tagMasterChanged) return 0;
  // A separate table object on DEAL.DBF, which is closed before the result is checked.
  CDealDBF deal;
  if (deal.open(window(), 1, "DNUM.NDX") != 0) {
    fail("DBFファイルを開けません", deal.lastResult(), kDefaultTitle);
    return -1;
  }
  const int rc = deal.writeVisit(window(), &*table.tagMaster);
  deal.close(window());
  if (rc != 0) {
    if (deal.lastResult() == link::kGroupChanged) {
      setError(std::string("TagMaster: ") + kVisitChangedText, deal.lastResult());
    } else {
      setError("TagMasterの書き出しに失敗しました", deal.lastResult());
    }
    return -1;
  }
  table.tagMasterChanged = false;
  return 0;
}

int DealDocument::storeToDB(const std::string& dbf, const std::string& ndx) {
  if (!rowset_) {
    setError("CreateRowset()が呼ばれていない", -1);
    return -1;
  }
  // Old examination data refuses every store.
  if (oldExamination()) {
    showMessage("please convert data to new format before Inserting, updating and deleting data",
                kDefaultTitle);
    setError("please convert data to new format before Inserting, updating and deleting data", -1);
    return -1;
  }
  // DO expansion is off for the whole store, and the Restore destructor puts the mode back on
  // every return path.
  const int mode = expandDO_;
  expandDO_ = 0;
  struct Restore {
    int& target;
    int value;
    ~Restore() { target = value; }
  } restore{expandDO_, mode};

  CDealDBF& table = *rowset_;
  // Appended elements are merged first so that the preparation below includes them.
  if (mergeAppended(table) != 0) return -1;
  cursor_.appending = false;
  for (auto& v : table.visits) {
    if (prepareVisit(table, v) != 0) return -1;
  }
  CDealDBF out;
  // A non-empty name makes a new file; the index defaults to the same name, so "OUT" with no index
  // name gives OUT.DBF and OUT.NDX.
  const bool newFile = !dbf.empty();
  if (newFile) {
    const std::string tableName = dbf + ".DBF";
    const std::string indexName = (ndx.empty() ? dbf : ndx) + ".NDX";
    const std::uint16_t rc =
        out.createOutput(window(), table.kind(), tableName, indexName, table.layout().fields);
    if (rc != 0) {
      fail("新しいCDealDBFを生成できません。", rc, kDefaultTitle);
      return -1;
    }
  } else if (const std::uint16_t rc = out.open(window(), table.kind()); rc != 0) {
    fail("DBFファイルを開けません", rc, kDefaultTitle);
    return -1;
  }
  for (auto& v : table.visits) {
    // In its own table only the visits changed since they were read are written back; a
    // new file gets every visit.
    if (!newFile && !touched(v)) continue;
    // A failed write stops the store; visits written before it stay written and settled.
    if (out.writeVisit(window(), &v) != 0) {
      std::string message;
      if (out.lastResult() == link::kGroupChanged) {
        message = std::string(kVisitChangedText) + "(" + keyString(v.key()) + ")";
        forgetStaleReads();
      } else {
        message = "来院のDBFへの書き出しを中止します。(" + keyString(v.key()) + ")";
      }
      setError(message, out.lastResult());
      out.close(window());
      return -1;
    }
    // Stored in its own table, the visit now is what the table holds: its changes are
    // history, so a second store does not supersede them again.
    if (!newFile) settle(v);
  }
  const int rc = writeTagMaster(out, newFile);
  out.close(window());
  // A group-changed refusal of the TagMaster write drops the stale reads as well.
  if (rc != 0 && errorNumber == link::kGroupChanged) forgetStaleReads();
  return rc;
}

// Writes the current visit as it is held: no merge, no preparation and no settling.
int DealDocument::writeTheVisit() {
  COneVisit* v = currentVisit();
  if (v == nullptr) return -1;
  CDealDBF out;
  if (const std::uint16_t rc = out.open(window(), rowset_->kind()); rc != 0) {
    fail("DBFファイルを開けません", rc, kDefaultTitle);
    return -1;
  }
  const int rc = out.writeVisit(window(), v);
  if (rc != 0 && out.lastResult() == link::kGroupChanged) forgetStaleReads();
  if (rc != 0) {
    setError(out.lastResult() == link::kGroupChanged
                 ? std::string(kVisitChangedText) + "(" + keyString(v->key()) + ")"
                 : std::string("来院のDBFへの書き出しを中止します。"),
             out.lastResult());
  }
  out.close(window());
  return rc;
}

// Writes the current visit into the new files name.DBF and name.NDX with DO expansion off, putting
// the mode back afterwards; returns -1 for an empty name, a missing visit or a failed creation.
int DealDocument::dumpTheVisit(const std::string& name) {
  COneVisit* v = currentVisit();
  if (v == nullptr || name.empty()) return -1;
  const int mode = expandDO_;
  expandDO_ = 0;
  CDealDBF out;
  const std::uint16_t created = out.createOutput(window(), rowset_->kind(), name + ".DBF",
                                                 name + ".NDX", rowset_->layout().fields);
  int rc = -1;
  if (created != 0) {
    fail("新しいCDealDBFを生成できません。", created, kDefaultTitle);
  } else {
    rc = out.writeVisit(window(), v);
    if (rc != 0) setError("来院のDBFへの書き出しを中止します。", out.lastResult());
  }
  out.close(window());
  expandDO_ = mode;
  return rc;
}

}  // namespace qor::record
