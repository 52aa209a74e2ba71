/*
 * Expands DO packets: each DO element in a visit receives copies of the elements of a prescription
 * from a former visit, inserted right after it. expandVisit finds the DO elements, copiesFor
 * builds and adjusts the copies, and source fetches the former visit from the record cache, from
 * the rowset's own visits or from a fresh table read. holder_ keeps the fetched source's table
 * alive until the next lookup, and byKey_ indexes the rowset's visits by key. prescriptionByte
 * gives the byte of a packet that holds its prescription number.
 */
#include "record_object/do_expansion.h"

namespace qor::record {

std::size_t prescriptionByte(const Packet& p) {
  switch (p[0]) {
    case kKindTagParent:
    case kKindTag:
    case kKindDosage:
      return 3;
    case kKindHeader:
      // Example: a header with byte 1 equal to 3 keeps its number in byte 2; byte 1 equal to 0, 1,
      // 255 or above 10 puts it in byte 8; unlisted kinds use byte 11.
      return p[1] == 1 || p[1] == 255 || p[1] == 0 || p[1] > 10 ? 8 : 2;
    default:
      return 11;
  }
}

std::string DoExpander::sourceKey(const VisitKey& key) {
  char text[32];
  // Patient as 8 hex digits, then the low 24 bits of the visit as 6: patient 0x12 with visit
  // 0x1000005 gives "0x00000012000005".
  std::snprintf(text, sizeof text, "0x%08X%06X", static_cast<unsigned>(key.patient),
                static_cast<unsigned>(key.visit & 0xFFFFFF));
  return text;
}

const COneVisit* DoExpander::rowsetVisit(const VisitKey& key) {
  // The index is rebuilt whenever its size differs from the number of visits.
  if (byKey_.size() != table_.visits.size()) {
    byKey_.clear();
    for (std::size_t i = 0; i < table_.visits.size(); ++i) byKey_.emplace(table_.visits[i].key(), i);
  }
  const auto it = byKey_.find(key);
  return it == byKey_.end() ? nullptr : &table_.visits[it->second];
}

const COneVisit* DoExpander::source(const VisitKey& key) {
  DealCache& cache = doc_.cache_;
  const std::string cacheKey = sourceKey(key);
  if (cache.enabled()) {
    if (auto hit = cache.find(cacheKey)) {
      // In lookup mode 1 a cache hit counts only for a visit that is in the rowset; otherwise a
      // hit is used only when it holds exactly one visit.
      if (doc_.doLookupMode == 1) {
        if (const COneVisit* v = rowsetVisit(key)) return v;
      } else if (hit->visits.size() == 1) {
        holder_ = std::move(hit);
        return &holder_->visits.front();
      }
    }
  }
  // A source among the visits this read has just taken from the table is the same visit a
  // second read would give: it is copied from there.
  if (const COneVisit* v = rowsetVisit(key)) return v;
  // A fresh table object for the source; it lives until the next DO lookup or release.
  // While the rowset's table is open (during the read) it is a second view of it, which
  // spares an open and a close per DO packet.
  int rc = 0;
  std::shared_ptr<CDealDBF> table;
  // The new table is kept in doTable_ before the open result is checked.
  if (table_.isOpen()) {
    table = std::make_shared<CDealDBF>();
    table->viewOf(table_);
  } else {
    table = doc_.newTable(&rc);
  }
  doc_.doTable_ = table;
  if (rc != 0) return nullptr;
  const int n = table->read(DealDocument::window(), {KeyRange{key, key}});
  table->close(DealDocument::window());
  // The source is used only when the read finds exactly one visit.
  if (n != 1 || table->visits.size() != 1) return nullptr;
  // The source's tag elements are resolved against its own pool and the TagMaster, so that
  // copies carry their texts.
  const int kind = table_.kind() == 5 ? 1 : table_.kind();
  COneVisit& v = table->visits.front();
  table_.pools.add(kind, v.key(), v.pool);
  for (auto& g : v.groups) {
    for (auto& e : g.elements) {
      if (e.size == kPacketSize && packetClass(e.kind()) == kClassTag) {
        resolveTag(table_.pools, kind, doc_.tagMasterKey(), &e);
      }
    }
  }
  if (cache.enabled()) cache.insert(cacheKey, table);
  holder_ = std::move(table);
  return &holder_->visits.front();
}

std::vector<CDealElement> DoExpander::copiesFor(const COneVisit& visit,
                                                const CDealElement& doElement) {
  const Packet doPacket = doElement.packet();
  const DoPacket d = decodeDo(doPacket);
  const VisitKey key{visit.patient, d.formerVisit};
  const COneVisit* src = source(key);
  if (src == nullptr) return {};
  const int kind = table_.kind() == 5 ? 1 : table_.kind();
  table_.pools.add(kind, src->key(), src->pool);
  const VisitKey master = doc_.tagMasterKey();

  std::vector<CDealElement> copies;
  for (const auto& g : src->groups) {
    // Only the group with the former prescription's number is copied; a header of subtype 6, 7 or
    // 9 ends its copying, and other headers are skipped.
    if (g.number != d.formerPrescription) continue;
    for (const auto& e : g.elements) {
      if (e.kind() == kKindHeader) {
        const std::uint8_t subtype = e.bytes[1];
        if (subtype == 6 || subtype == 7 || subtype == 9) break;
        continue;
      }
      // Expanded copies and short elements are not copied, so copies are never copied again.
      if (e.expanded || e.size != kPacketSize) continue;
      CDealElement c = e;
      c.saved.reset();
      c.state = kStateUnchanged;
      c.bytes[prescriptionByte(c.packet())] = d.prescription;
      switch (packetClass(c.kind())) {
        case kClassOrdinary:
          c.bytes[10] = d.department;
          // A DO with 0 days gives 1 day; the day total and high bit follow the new byte.
          c.bytes[8] = d.days == 0 ? 1 : d.days;
          c.dayTotal = c.bytes[8] & 0x7F;
          c.highDayBit = (c.bytes[8] & 0x80) != 0;
          c.mergedPackets = 0;
          break;
        case kClassTag: {
          Packet p = c.packet();
          auto owner = decodeTagOwner(p);
          // TagMaster tags are resolved to their texts; tags of any other owner are moved to this
          // visit, with bytes 8 onward zeroed before the owner is encoded.
          if (owner && ownerIs(*owner, master)) {
            resolveTag(table_.pools, kind, master, &c);
          } else if (owner) {
            owner->patient = visit.patient;
            owner->visit = visit.visit;
            for (std::size_t i = 8; i < kPacketSize; ++i) p[i] = 0;
            encodeTagOwner(*owner, &p);
            c.setPacket(p);
          }
          break;
        }
        default:
          break;
      }
      // Each copy takes the DO element's h, x and prescription fields and this visit's keys, and
      // is marked as expanded.
      c.h = doElement.h;
      c.x = doElement.x;
      c.patient = visit.patient;
      c.visit = visit.visit;
      c.prescription = doElement.prescription;
      c.expanded = true;
      copies.push_back(std::move(c));
    }
  }
  return copies;
}

void DoExpander::expandVisit(COneVisit& visit) {
  for (auto& g : visit.groups) {
    for (std::size_t i = 0; i < g.elements.size(); ++i) {
      const CDealElement& e = g.elements[i];
      // Type 1 DO packets, short elements and copies already inserted are not expanded.
      if (e.kind() != kKindDo || e.expanded || e.size != kPacketSize ||
          isDoPacketType1(e.packet())) {
        continue;
      }
      std::vector<CDealElement> copies = copiesFor(visit, g.elements[i]);
      if (copies.empty()) continue;
      const auto at = g.elements.begin() + static_cast<std::ptrdiff_t>(i + 1);
      g.elements.insert(at, std::make_move_iterator(copies.begin()),
                        std::make_move_iterator(copies.end()));
      // The index moves past the inserted copies: 3 copies at i make the next element examined i +
      // 4.
      i += copies.size();
    }
  }
}

}  // namespace qor::record
