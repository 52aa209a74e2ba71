// What a decoded visit holds: its records, its prescription groups and their elements, and
// its tag pool. Ownership runs downwards: a visit owns its records, groups and pool; a group
// owns its elements; an element owns its saved pre-change copy.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "record_object/packet.h"
#include "record_object/record_format.h"
#include "record_object/tag_pool.h"

namespace qor::record {

// Record categories.
enum RecordCategory : int {
  kRecordPackets = 1,
  kRecordTagPool = 2,
  kRecordHistory = 5,
  kRecordTagPoolHistory = 6,
};

// The X flag byte that marks a tag-pool record.
inline constexpr std::uint8_t kTagPoolFlag = 0x80;

// One table record of a visit.
struct CDealRecord {
  std::uint32_t recno = 0;  // 0: not stored yet
  std::array<std::uint8_t, 4> x{};
  std::uint8_t h = 0;
  std::uint32_t patient = 0;
  std::uint32_t visit = 0;
  std::uint32_t number = 0;  // the B field (deal family) or the N field (examination)
  std::uint8_t f = 1;        // examination format flag (1: new format)
  int category = kRecordPackets;
  // Deal family: the record's packets (15 bytes each) in field order, empty ones included.
  // Examination table: its items (30 bytes new format, 21 bytes old format).
  std::vector<std::string> slots;

  bool isTagPool() const { return (x[0] & kTagPoolFlag) != 0; }
};

// Element states.
enum ElementState : int {
  kStateUnchanged = 0,
  kStateModified = 1,
  kStateAdded = 3,
  kStateDeletedBy199 = 5,
  kStateDeletedByApi = 6,
};

// One packet (or examination item) with what the decode learnt about it. A read builds one
// of these for every packet, so the members are ordered to leave no padding between them.
struct CDealElement {
  // The packet bytes (15), or an examination item's bytes (21 old format, 30 new format).
  std::array<std::uint8_t, 30> bytes{};
  std::uint8_t size = kPacketSize;
  std::uint8_t h = 0;

  std::uint32_t patient = 0;
  std::uint32_t visit = 0;
  std::array<std::uint8_t, 4> x{};

  int state = kStateUnchanged;
  PrescriptionFields prescription;

  // Day count: the total over merged continuation packets, how many packets were merged
  // into this one, and the high bit of byte 8.
  std::uint32_t dayTotal = 0;
  std::uint32_t mergedPackets = 0;

  // Tag fields (tag elements, filled by tag resolution).
  std::uint32_t tagDataLen = 0;
  std::uint16_t tagDataType = 0;
  std::uint16_t tagNo = 0;
  std::uint16_t tagOwnerKind = 0;
  std::uint8_t tagRefCount = 0;

  bool highDayBit = false;
  bool expanded = false;  // a copy made by DO expansion: never stored

  std::string tagKey;   // up to 8 bytes
  std::string tagText;  // Shift-JIS

  // The element as it was before its first change (nullptr until then).
  std::shared_ptr<const CDealElement> saved;

  std::uint8_t kind() const { return bytes[0]; }
  Packet packet() const {
    Packet p{};
    for (std::size_t i = 0; i < kPacketSize; ++i) p[i] = bytes[i];
    return p;
  }
  void setPacket(const Packet& p) {
    for (std::size_t i = 0; i < kPacketSize; ++i) bytes[i] = p[i];
    size = kPacketSize;
  }
};

// One prescription group: its header packets first, then its elements, in stream order.
struct COneShoho {
  std::uint8_t number = 0;
  bool changed = false;
  bool appended = false;  // made at store time for appended elements
  std::vector<CDealElement> elements;
};

// One visit.
struct COneVisit {
  std::uint32_t patient = 0;
  std::uint32_t visit = 0;
  std::uint8_t f = 1;  // the F value of its first record (examination table)
  std::vector<CDealRecord> records;  // ordered by H (examination: latest read first)
  std::vector<std::uint32_t> recnos; // in read order
  std::vector<COneShoho> groups;
  CTagPool pool;
  std::string poolAsRead;  // the pool stream as it was read (for history records)
  std::uint64_t nextTagKey = 0;

  VisitKey key() const { return VisitKey{patient, visit}; }
};

}  // namespace qor::record
