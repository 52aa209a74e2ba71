#include "record_object/visit_codec.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "link/field_codec.h"
#include "record_object/trace.h"

namespace qor::record {

namespace {

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// A field's number: its first four bytes, little-endian (longer fields are cut to four).
// Read in place: every record image of a read passes through here several times.
std::uint32_t leField(std::string_view bytes) {
  const std::size_t n = std::min<std::size_t>(bytes.size(), 4);
  return getLE(reinterpret_cast<const std::uint8_t*>(bytes.data()), n);
}

bool allZero(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == 0; });
}

std::string padded(std::string_view s, std::size_t length) {
  std::string out(s.substr(0, std::min(s.size(), length)));
  out.resize(length, '\0');
  return out;
}

bool isMField(const link::FieldDescriptor& f) {
  return f.name.size() >= 4 && upper(f.name[3]) == 'M';
}

}  // namespace

bool decodeRecordImage(const RecordLayout& layout, std::string_view image, std::uint32_t recno,
                       CDealRecord* r) {
  if (image.size() < layout.recordLength) return false;
  *r = CDealRecord{};
  r->recno = recno;
  if (layout.examination) {
    // The format flag decides how the M fields are read, so it is found first.
    std::size_t at = 0;
    for (const auto& f : layout.fields) {
      if (upper(f.type) == 'F') {
        r->f = static_cast<std::uint8_t>(leField(image.substr(at, f.length)) & 0xFF);
        break;
      }
      at += f.length;
    }
    at = 0;
    bool firstM = true;
    for (const auto& f : layout.fields) {
      const std::string_view bytes = image.substr(at, f.length);
      at += f.length;
      switch (upper(f.type)) {
        case 'I':
          r->patient = leField(bytes);
          break;
        case 'V':
          r->visit = leField(bytes);
          break;
        case 'N':
          r->number = leField(bytes);
          break;
        case 'M': {
          // A field shorter than its items reads as if zero-padded.
          if (r->f == 1) {
            r->slots.reserve(layout.dcontsNum, kNewItemSize);
            const std::string_view item = bytes.substr(0, kNewItemSize);
            if (!allZero(item)) r->slots.push_back(item);
          } else if (firstM) {
            r->slots.reserve(kOldItemsPerField, kOldItemSize);
            for (std::size_t i = 0; i < kOldItemsPerField; ++i) {
              const std::string_view item =
                  bytes.substr(std::min(i * kOldItemSize, bytes.size()), kOldItemSize);
              if (!allZero(item)) r->slots.push_back(item);
            }
          }
          firstM = false;
          break;
        }
        default:
          break;
      }
    }
    r->category = kRecordPackets;
    return true;
  }
  r->slots.reserve(layout.slotsPerRecord(), kPacketSize);
  const auto& fields = layout.fields;
  std::size_t at = 0;
  for (std::size_t k = 0; k < fields.size(); ++k) {
    const auto& f = fields[k];
    const std::string_view bytes = image.substr(at, f.length);
    at += f.length;
    switch (upper(f.type)) {
      case 'I':
        r->patient = leField(bytes);
        break;
      case 'V':
        r->visit = leField(bytes);
        break;
      case 'C': {
        // A field shorter than its three packets reads as if zero-padded. The packet fields
        // of a record normally follow each other at their full width: such a run is taken
        // in one copy.
        constexpr std::size_t kFull = kPacketsPerField * kPacketSize;
        std::size_t run = 1;
        if (f.length == kFull) {
          while (k + run < fields.size() && upper(fields[k + run].type) == 'C' &&
                 fields[k + run].length == kFull) {
            ++run;
          }
        }
        r->slots.append(image.substr(at - f.length, run * f.length), run * kPacketsPerField);
        at += (run - 1) * f.length;
        k += run - 1;
        break;
      }
      case 'H':
        r->h = bytes.empty() ? 0 : static_cast<std::uint8_t>(bytes[0]);
        break;
      case 'X':
        for (std::size_t i = 0; i < 4 && i < bytes.size(); ++i) {
          r->x[i] = static_cast<std::uint8_t>(bytes[i]);
        }
        break;
      case 'B':
        r->number = leField(bytes);
        break;
      default:
        break;
    }
  }
  r->category = r->isTagPool() ? kRecordTagPool : kRecordPackets;
  return true;
}

std::optional<std::string> encodeRecordImage(const RecordLayout& layout, const CDealRecord& r) {
  std::string image;
  image.reserve(layout.recordLength);
  std::size_t next = 0;
  if (layout.examination) {
    if (r.f != 1) return std::nullopt;
    for (const auto& f : layout.fields) {
      switch (upper(f.type)) {
        case 'F':
          image += link::littleEndian(r.f, f.length);
          break;
        case 'I':
          image += link::littleEndian(r.patient, f.length);
          break;
        case 'V':
          image += link::littleEndian(r.visit, f.length);
          break;
        case 'N':
          image += link::littleEndian(r.number, f.length);
          break;
        case 'M':
          if (isMField(f) && next < r.slots.size()) {
            image += padded(r.slots[next++], f.length);
          } else {
            image.append(f.length, '\0');
          }
          break;
        default:
          return std::nullopt;
      }
    }
    return image;
  }
  for (const auto& f : layout.fields) {
    switch (upper(f.type)) {
      case 'I':
        image += link::littleEndian(r.patient, f.length);
        break;
      case 'V':
        image += link::littleEndian(r.visit, f.length);
        break;
      case 'C': {
        std::string packets;
        for (std::size_t i = 0; i < kPacketsPerField; ++i) {
          packets += next < r.slots.size() ? padded(r.slots[next], kPacketSize)
                                           : std::string(kPacketSize, '\0');
          ++next;
        }
        image += padded(packets, f.length);
        break;
      }
      case 'H':
        image += padded(std::string(1, static_cast<char>(r.h)), f.length);
        break;
      case 'X':
        image += padded(std::string(r.x.begin(), r.x.end()), f.length);
        break;
      case 'B':
        image.append(f.length, '\0');
        break;
      default:
        return std::nullopt;
    }
  }
  return image;
}

// Records a visit makes room for when its first record is placed.
constexpr std::size_t kRecordsExpected = 4;

void placeRecord(bool examination, CDealRecord record, COneVisit* visit) {
  auto& rs = visit->records;
  if (rs.empty() && visit->recnos.empty()) {
    visit->patient = record.patient;
    visit->visit = record.visit;
    visit->f = record.f;
    // Most visits span a few records: room for them at once instead of growing by steps.
    rs.reserve(kRecordsExpected);
    visit->recnos.reserve(kRecordsExpected);
  }
  visit->recnos.push_back(record.recno);
  if (examination) {
    rs.insert(rs.begin(), std::move(record));
    return;
  }
  // Records mostly arrive in H order: one above every record placed goes last.
  if (rs.empty() || rs.back().h < record.h) {
    rs.push_back(std::move(record));
    return;
  }
  auto same = std::find_if(rs.begin(), rs.end(),
                           [&](const CDealRecord& r) { return r.h == record.h; });
  if (same != rs.end()) {
    rs.insert(same + 1, std::move(record));
    return;
  }
  auto above = std::find_if(rs.begin(), rs.end(),
                            [&](const CDealRecord& r) { return r.h > record.h; });
  rs.insert(above, std::move(record));
}

namespace {

// Byte `i` of a slot, zero past its end: a short slot reads as if zero-padded.
std::uint8_t byteAt(std::string_view slot, std::size_t i) {
  return i < slot.size() ? static_cast<std::uint8_t>(slot[i]) : 0;
}

// The packet a slot holds (its first 15 bytes, zero-padded).
Packet packetOf(std::string_view slot) {
  Packet p{};
  if (slot.size() >= kPacketSize) {
    std::memcpy(p.data(), slot.data(), kPacketSize);  // the common case, inlined
  } else {
    std::memcpy(p.data(), slot.data(), slot.size());
  }
  return p;
}

// The day count a packet's own day byte gives its element (bits 0-6 of byte 8).
std::uint32_t ownDays(std::string_view slot) {
  return slot.size() == kPacketSize ? static_cast<std::uint32_t>(byteAt(slot, 8) & 0x7F) : 0;
}

// True when packet `later` continues the day count of packet `earlier`: both ordinary
// elements of the same kind, bytes 1-2 and byte 12, and the earlier one's day byte is 127.
bool continuesDays(std::string_view earlier, std::string_view later) {
  const std::uint8_t kind = byteAt(earlier, 0);
  return byteAt(earlier, 8) == kContinuedDays && kind == byteAt(later, 0) &&
         byteAt(earlier, 1) == byteAt(later, 1) && byteAt(earlier, 2) == byteAt(later, 2) &&
         byteAt(earlier, 12) == byteAt(later, 12) && packetClass(kind) == kClassOrdinary;
}

// Traces a day count continued past 127 days: "ID=%d,code=%d,seqene=%d" with the kind,
// code and sequence. Formatted here without printf, since a read of many long
// prescriptions traces once per continued count.
void traceContinuedDays(const CDealElement& e) {
  char text[64];
  char* at = text;
  char* const end = text + sizeof text;
  auto put = [&](std::string_view label, int value) {
    if (static_cast<std::size_t>(end - at) < label.size()) return;
    at = std::copy(label.begin(), label.end(), at);
    at = std::to_chars(at, end, value).ptr;  // three numbers of at most 5 digits fit
  };
  put("ID=", e.kind());
  put(",code=", static_cast<int>(getBE(&e.bytes[1], 2)));
  put(",seqene=", e.bytes[12]);
  traceText("何日分薬を出したかが127日を超えた", std::string_view(text, static_cast<std::size_t>(at - text)));
}

// Fills an element (constructed in place by the caller) from a slot of record `r`.
void fillElement(const CDealRecord& r, std::string_view slot, CDealElement* e) {
  const std::size_t n = std::min(slot.size(), e->bytes.size());
  if (n == kPacketSize) {
    std::memcpy(e->bytes.data(), slot.data(), kPacketSize);  // the common case, inlined
  } else {
    std::memcpy(e->bytes.data(), slot.data(), n);
  }
  e->size = static_cast<std::uint8_t>(n);
  e->patient = r.patient;
  e->visit = r.visit;
  e->h = r.h;
  e->x = r.x;
  if (n == kPacketSize) {
    e->dayTotal = static_cast<std::uint32_t>(e->bytes[8] & 0x7F);
    e->highDayBit = (e->bytes[8] & 0x80) != 0;
  }
}

// The packets of a visit's packet records in stream order: the tag-pool records and the
// empty slots (kind 0) are left out. Read in place, without gathering the stream first.
class PacketWalk {
 public:
  explicit PacketWalk(const std::vector<CDealRecord>& records)
      : record_(records.data()), end_(records.data() + records.size()) {
    open();
    settle();
  }
  bool done() const { return record_ == end_; }
  const CDealRecord& record() const { return *record_; }
  std::string_view slot() const { return {at_, width_}; }
  bool header() const { return static_cast<std::uint8_t>(*at_) == kKindHeader; }
  void next() {
    at_ += width_;
    settle();
  }

 private:
  // Takes the slots of the current record (none of a tag-pool record).
  void open() {
    if (record_ == end_) return;
    const SlotList& slots = record_->slots;
    width_ = slots.width();
    at_ = slots.bytes().data();
    last_ = record_->isTagPool() || width_ == 0 ? at_ : at_ + slots.size() * width_;
  }
  // Moves to the first packet at or after the current place.
  void settle() {
    for (;;) {
      for (; at_ != last_; at_ += width_) {
        if (*at_ != 0) return;
      }
      if (record_ == end_ || ++record_ == end_) return;
      open();
    }
  }

  const CDealRecord* record_;
  const CDealRecord* end_;
  const char* at_ = nullptr;    // the current slot
  const char* last_ = nullptr;  // the end of the current record's slots
  std::size_t width_ = 0;
};

// Builds the group that starts at `w` (a run of headers, then the elements up to the next
// header) and leaves `w` after it. Headers are applied to the prescription fields as they
// come, so every element takes the finished fields when it is made. A packet that continues
// the day count of the packet before it is folded into the element that count started with
// (its day total and merge count grow) instead of becoming an element.
void buildGroup(PacketWalk& w, COneShoho* g) {
  std::size_t packets = 0;
  PacketWalk ahead = w;
  for (; !ahead.done() && ahead.header(); ahead.next()) ++packets;
  for (; !ahead.done() && !ahead.header(); ahead.next()) ++packets;

  g->number = prescriptionNumber(packetOf(w.slot()), false);
  g->elements.reserve(packets);
  PrescriptionFields fields;
  std::size_t diseaseBlock = 0;
  std::string_view previous;
  bool folded = false;
  for (std::size_t i = 0; i < packets; ++i, w.next()) {
    const std::string_view slot = w.slot();
    if (i > 0 && continuesDays(previous, slot)) {
      CDealElement& head = g->elements.back();
      ++head.mergedPackets;
      head.dayTotal = kContinuedDays * head.mergedPackets + ownDays(slot);
      folded = true;
    } else {
      CDealElement& e = g->elements.emplace_back();
      fillElement(w.record(), slot, &e);
      if (e.kind() == kKindHeader) {
        applyHeader(e.packet(), diseaseBlock, &fields);
        if (e.bytes[1] == 2) ++diseaseBlock;  // the header's subtype
      } else {
        e.prescription = fields;
      }
    }
    previous = slot;
  }
  // One trace per folded packet, the group's last continued count first.
  if (!folded) return;
  for (auto e = g->elements.rbegin(); e != g->elements.rend(); ++e) {
    for (std::uint32_t k = 0; k < e->mergedPackets; ++k) traceContinuedDays(*e);
  }
}

}  // namespace

void decodeVisit(const RecordLayout& layout, COneVisit* visit) {
  visit->groups.clear();
  if (layout.examination) {
    std::uint8_t number = 0;
    std::size_t items = 0;
    for (const auto& r : visit->records) items += r.slots.size();
    visit->groups.reserve(items);
    for (const auto& r : visit->records) {
      for (const auto& item : r.slots) {
        COneShoho g;
        g.number = ++number;
        fillElement(r, item, &g.elements.emplace_back());
        visit->groups.push_back(std::move(g));
      }
    }
    visit->pool = CTagPool{};
    visit->poolAsRead.clear();
    return;
  }

  // The pool bytes: the non-empty slots of the tag-pool records, up to the first such
  // record that is not full.
  std::size_t poolSize = 0;
  for (const auto& r : visit->records) {
    if (r.isTagPool()) poolSize += r.slots.bytes().size();
  }
  std::string poolBytes;
  if (poolSize > 0) {
    poolBytes.reserve(poolSize);
    const std::size_t full = layout.slotsPerRecord();
    for (const auto& r : visit->records) {
      if (!r.isTagPool()) continue;
      std::size_t kept = 0;
      for (const auto& s : r.slots) {
        if (allZero(s)) continue;
        poolBytes += s;
        ++kept;
      }
      if (kept < full) break;
    }
  }

  // Prescription groups: a group opens at the first packet and at every header that follows
  // a packet that is no header. They are counted first, so that no group is moved to make
  // room. Every header is read for its number on the way, since an unsupported header
  // format is reported when it is: for the whole visit before any continued day count.
  std::size_t groupCount = 0;
  std::size_t packets = 0;
  bool afterElement = true;
  for (PacketWalk w(visit->records); !w.done(); w.next()) {
    const bool header = w.header();
    if (header) prescriptionNumber(packetOf(w.slot()), true);
    if (header ? afterElement : groupCount == 0) ++groupCount;
    afterElement = !header;
    ++packets;
  }
  if (groupCount > 0) {
    // The group list and every group's elements (at most one a packet) in one block.
    VisitBlock* block =
        VisitBlock::make(groupCount * sizeof(COneShoho) + packets * sizeof(CDealElement));
    visit->groups = BlockVector<COneShoho>(BlockAllocator<COneShoho>(block));
    visit->groups.reserve(groupCount);
    for (PacketWalk w(visit->records); !w.done();) {
      COneShoho& g = visit->groups.emplace_back();
      g.elements = BlockVector<CDealElement>(BlockAllocator<CDealElement>(block));
      buildGroup(w, &g);
    }
    block->close();
  }

  visit->pool = poolBytes.empty() ? CTagPool{} : scanTagPool(poolBytes);
  visit->poolAsRead = std::move(poolBytes);
}

std::vector<std::string> storedSlots(const CDealElement& e) {
  std::string bytes(reinterpret_cast<const char*>(e.bytes.data()), e.size);
  if (e.size != kPacketSize || packetClass(e.kind()) != kClassOrdinary) return {bytes};
  if (e.dayTotal <= kContinuedDays) {
    if (e.dayTotal != static_cast<std::uint32_t>(e.bytes[8] & 0x7F)) {
      bytes[8] = static_cast<char>((e.bytes[8] & 0x80) | e.dayTotal);
    }
    return {bytes};
  }
  const std::uint32_t copies = (e.dayTotal + kContinuedDays - 1) / kContinuedDays;
  std::vector<std::string> out;
  for (std::uint32_t i = 0; i < copies; ++i) {
    bytes[8] = static_cast<char>(i + 1 < copies ? kContinuedDays
                                                : e.dayTotal - kContinuedDays * (copies - 1));
    out.push_back(bytes);
  }
  return out;
}

std::string poolStreamForWrite(const RecordLayout& layout, const COneVisit& visit) {
  std::vector<TagRecord> records;
  if (visit.groups.empty()) {
    for (std::size_t i = 0; i < visit.pool.count(); ++i) {
      if (auto r = visit.pool.record(i)) records.push_back(*r);
    }
    return serialisePool(records);
  }
  for (const auto& g : visit.groups) {
    for (const auto& e : g.elements) {
      if (e.expanded || e.state == kStateDeletedByApi || e.size != kPacketSize ||
          packetClass(e.kind()) != kClassTag) {
        continue;
      }
      const auto owner = decodeTagOwner(e.packet());
      if (!owner) continue;
      const int ownerKind = owner->tableKind == 0 ? layout.kind : owner->tableKind;
      if (ownerKind != layout.kind || !ownerIs(*owner, visit.key())) continue;
      const std::uint16_t key = tagKey(e.packet());
      for (std::size_t i = 0; i < visit.pool.count(); ++i) {
        auto r = visit.pool.record(i);
        if (r && tagKeyMatches(r->key, key)) {
          records.push_back(std::move(*r));
          break;
        }
      }
    }
  }
  return serialisePool(records);
}

int packVisit(const RecordLayout& layout, const COneVisit& visit, bool outputFile,
              PackedVisit* out) {
  *out = PackedVisit{};
  const std::size_t perRecord = std::max<std::size_t>(layout.slotsPerRecord(), 1);
  const std::uint32_t firstNumber = visit.records.empty() ? 0 : visit.records.front().number;

  auto newRecord = [&](int category) {
    CDealRecord r;
    r.patient = visit.patient;
    r.visit = visit.visit;
    r.category = category;
    r.f = 1;
    r.number = layout.examination ? firstNumber : 0;
    if (category == kRecordTagPool || category == kRecordTagPoolHistory) r.x[0] = kTagPoolFlag;
    return r;
  };
  // Appends slots to records of `category`, opening a new record when the last is full.
  auto fill = [&](std::vector<CDealRecord>* records, int category,
                  const std::vector<std::string>& slots, bool* open) {
    for (const auto& s : slots) {
      if (!*open || records->back().slots.size() >= perRecord) {
        records->push_back(newRecord(category));
        *open = true;
      }
      records->back().slots.push_back(s);
    }
  };
  auto streamSlots = [](const std::string& stream) {
    std::vector<std::string> slots;
    for (std::size_t at = 0; at < stream.size(); at += kPacketSize) {
      slots.push_back(padded(std::string_view(stream).substr(at), kPacketSize));
    }
    return slots;
  };

  bool deletedByApi = false;
  bool anyStored = false;
  for (const auto& g : visit.groups) {
    for (const auto& e : g.elements) {
      if (e.expanded) continue;
      if (layout.examination && e.size != kNewItemSize) return -1;
      if (e.state == kStateDeletedByApi) deletedByApi = true;
      if (e.state != kStateAdded && e.state != kStateDeletedByApi) anyStored = true;
    }
  }
  const std::string pool = layout.examination ? std::string() : poolStreamForWrite(layout, visit);

  std::vector<CDealRecord> records;
  if (anyStored || !pool.empty()) {
    if (deletedByApi) {
      bool open = false;
      for (const auto& g : visit.groups) {
        for (const auto& e : g.elements) {
          if (e.expanded || e.state == kStateAdded) continue;
          fill(&records, kRecordHistory, storedSlots(e.saved ? *e.saved : e), &open);
        }
      }
      open = false;
      fill(&records, kRecordTagPoolHistory, streamSlots(visit.poolAsRead), &open);
    }
    bool open = false;
    for (const auto& g : visit.groups) {
      for (const auto& e : g.elements) {
        if (e.expanded || e.state == kStateAdded || e.state == kStateDeletedByApi) continue;
        fill(&records, kRecordPackets, storedSlots(e), &open);
      }
    }
    open = false;
    fill(&records, kRecordTagPool, streamSlots(pool), &open);
  }

  // H: deletion-flagged records and the others counted separately; record numbers read are
  // reused in reverse.
  std::uint8_t historyH = 0;
  std::uint8_t liveH = 0;
  const std::size_t n = outputFile ? 0 : visit.recnos.size();
  for (std::size_t i = 0; i < records.size(); ++i) {
    CDealRecord& r = records[i];
    const bool history = r.category == kRecordHistory || r.category == kRecordTagPoolHistory;
    r.h = history ? ++historyH : ++liveH;
    r.recno = i < n ? visit.recnos[n - 1 - i] : 0;
  }
  for (std::size_t i = records.size(); i < n; ++i) out->surplus.push_back(visit.recnos[n - 1 - i]);
  out->records = std::move(records);
  return 0;
}

}  // namespace qor::record
