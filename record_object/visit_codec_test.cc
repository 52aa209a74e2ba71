/*
 * Tests for the codec between record images and decoded visits. The helpers build 15-byte packets,
 * spread them over packet records of one visit, and decode a visit the way the codec expects:
 * every record through placeRecord first, then decodeVisit once. The tests cover encoding and
 * decoding record images for both families, where records are placed, how the packet stream is cut
 * into prescription groups, how continued day counts merge, where the tag pool is cut, and whether
 * decoded groups stay valid after copies and moves. They also cover how packVisit reuses record
 * numbers, writes history first and refuses old examination items, plus randomized round trips and
 * a fixed-model digest.
 */
#include "record_object/visit_codec.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>

#include "record_object/model_digest.h"
#include "record_object/trace.h"

namespace qor::record {
namespace {

// Bytes beyond those listed stay zero, because the packet is value-initialised before the loop
// copies the list in from index 0.
Packet packetOf(std::initializer_list<int> bytes) {
  Packet p{};
  std::size_t i = 0;
  for (int b : bytes) p[i++] = static_cast<std::uint8_t>(b);
  return p;
}

// Turns a packet into the string form that records keep in their slots, with all kPacketSize bytes
// and any zeros kept.
std::string slot(const Packet& p) { return std::string(p.begin(), p.end()); }

// An ordinary packet of kind 33, with the code big-endian in bytes 1-2, days in byte 8, the
// prescription number in byte 11 and the sequence in byte 12. Decode compares bytes 1-2 and 12,
// not byte 11, when it merges day counts.
Packet medicine(int code, int days, int number, int seq = 0) {
  Packet p = packetOf({33, code >> 8, code & 0xFF, 0, 0, 0x80, 0x3F, 3, days, 0, 1, number, seq});
  return p;
}

// A deal-family layout of `dconts` DCONT fields.
RecordLayout dealLayout(std::size_t dconts = 3) { return layoutOf(1, standardFields(1, dconts)); }

// Packet records of one visit holding `packets` in order, `perRecord` at most each.
std::vector<CDealRecord> packetRecords(const std::vector<Packet>& packets, std::size_t perRecord,
                                       std::uint8_t firstH = 1) {
  // Record k gets H = firstH + k and record number 100 + k, so the tests can predict both after
  // decode and pack.
  std::vector<CDealRecord> out;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    // A new record opens every `perRecord` packets, so all records are full except possibly the
    // last one.
    if (i % perRecord == 0) {
      CDealRecord r;
      r.patient = 77;
      r.visit = 59193;
      r.h = static_cast<std::uint8_t>(firstH + out.size());
      r.recno = static_cast<std::uint32_t>(100 + out.size());
      out.push_back(r);
    }
    out.back().slots.push_back(slot(packets[i]));
  }
  // Pads each record to a fixed slot count with zero packets, which decode drops as empty, the
  // same way a partly filled record image reads back.
  for (auto& r : out) r.slots.resize(perRecord, std::string(kPacketSize, '\0'));
  return out;
}

COneVisit visitOf(const RecordLayout& layout, const std::vector<CDealRecord>& records) {
  // placeRecord must see every record before decodeVisit runs, because decode works on the records
  // already placed.
  COneVisit v;
  for (const auto& r : records) placeRecord(layout.examination, r, &v);
  decodeVisit(layout, &v);
  return v;
}

// Rebuilds the packet stream a visit would be stored as. An element with merged days expands back
// into its 127-day pieces through storedSlots, so the result can be compared with the packets the
// visit was built from.
std::vector<Packet> streamOf(const COneVisit& v) {
  std::vector<Packet> out;
  for (const auto& g : v.groups) {
    for (const auto& e : g.elements) {
      for (const auto& s : storedSlots(e)) {
        Packet p{};
        std::copy(s.begin(), s.end(), p.begin());
        out.push_back(p);
      }
    }
  }
  return out;
}

// Deal-family image with two C fields: I (4 bytes), V (3), H (1), X (4), B (4), then two 45-byte C
// fields holding three packets each.
TEST(RecordImageTest, DealImageByTypeLetter) {
  const RecordLayout layout = dealLayout(2);
  CDealRecord r;
  r.patient = 0x01020304;
  r.visit = 59193;
  r.h = 5;
  r.x = {kTagPoolFlag, 0, 0, 0};
  r.number = 99;  // written back as 0
  r.slots = {slot(medicine(1, 2, 3)), slot(medicine(4, 5, 6))};
  const auto image = encodeRecordImage(layout, r);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->size(), layout.recordLength);
  // The patient number is little-endian: 0x01020304 is written as 04 03 02 01.
  EXPECT_EQ(image->substr(0, 4), std::string("\x04\x03\x02\x01", 4));
  // 59193 is 0xE739, so the 3-byte V field holds 39 E7 00.
  EXPECT_EQ(image->substr(4, 3), std::string("\x39\xE7\x00", 3));
  EXPECT_EQ(image->substr(7, 1), "\x05");
  // X carries kTagPoolFlag in its first byte, which is 0x80 here. Decode reads this back as a
  // tag-pool record.
  EXPECT_EQ(image->substr(8, 4), std::string("\x80\x00\x00\x00", 4));
  EXPECT_EQ(image->substr(12, 4), std::string(4, '\0'));
  // Slots fill the C fields in order, 15 bytes each, starting right after the 16 key bytes. Slots
  // not given are written as zeros.
  EXPECT_EQ(image->substr(16, 15), slot(medicine(1, 2, 3)));
  EXPECT_EQ(image->substr(31, 15), slot(medicine(4, 5, 6)));
  EXPECT_EQ(image->substr(46, 45), std::string(45, '\0'));

  CDealRecord back;
  ASSERT_TRUE(decodeRecordImage(layout, *image, 42, &back));
  EXPECT_EQ(back.recno, 42u);
  EXPECT_EQ(back.patient, r.patient);
  EXPECT_EQ(back.visit, r.visit);
  EXPECT_EQ(back.h, 5);
  EXPECT_TRUE(back.isTagPool());
  EXPECT_EQ(back.category, kRecordTagPool);
  EXPECT_EQ(back.number, 0u);
  // Six slots come back, two C fields of three packets, including the four zero slots that encode
  // padded in.
  ASSERT_EQ(back.slots.size(), 6u);
  EXPECT_EQ(back.slots[1], slot(medicine(4, 5, 6)));
  // An image one byte shorter than the layout is refused.
  EXPECT_FALSE(decodeRecordImage(layout, image->substr(1), 42, &back));
}

TEST(RecordImageTest, LongKeyFieldsKeepFourBytesAndOtherLettersAreSkipped) {
  using link::FieldDescriptor;
  const RecordLayout layout = layoutOf(
      1, {FieldDescriptor::of("ZZ", 'Q', 2), FieldDescriptor::of("DIDNUM", 'I', 6),
          FieldDescriptor::of("DVISIT", 'V', 5), FieldDescriptor::of("DCONT1", 'C', 45)});
  const std::string image = std::string("qq") + std::string("\x01\x02\x03\x04\x05\x06", 6) +
                            std::string("\x11\x12\x13\x14\x15", 5) + slot(medicine(1, 1, 1)) +
                            std::string(30, '\0');
  CDealRecord r;
  ASSERT_TRUE(decodeRecordImage(layout, image, 1, &r));
  EXPECT_EQ(r.patient, 0x04030201u);
  EXPECT_EQ(r.visit, 0x14131211u);
  EXPECT_EQ(r.slots[0], slot(medicine(1, 1, 1)));
  // A layout with a letter the format does not write is refused.
  EXPECT_FALSE(encodeRecordImage(layout, r));
}

// Examination layout: F at byte 0, N at bytes 8-11, and M fields from byte 12. The first M field
// is 63 bytes, which fits one 30-byte new item or three 21-byte old ones.
TEST(RecordImageTest, ExaminationFormats) {
  const RecordLayout layout = layoutOf(5, standardFields(5, 3));
  std::string item(30, '\0');
  for (std::size_t i = 0; i < 30; ++i) item[i] = static_cast<char>(i + 1);
  CDealRecord r;
  r.f = 1;
  r.patient = 8;
  r.visit = 59193;
  r.number = 0x01020304;
  r.slots = {item, item};
  const auto image = encodeRecordImage(layout, r);
  ASSERT_TRUE(image);
  // With F = 1, each M field holds one 30-byte item starting at its first byte.
  EXPECT_EQ(image->substr(0, 1), "\x01");
  EXPECT_EQ(image->substr(8, 4), std::string("\x04\x03\x02\x01", 4));
  EXPECT_EQ(image->substr(12, 30), item);
  EXPECT_EQ(image->substr(42, 33), std::string(33, '\0'));  // rest of the first M field
  CDealRecord back;
  ASSERT_TRUE(decodeRecordImage(layout, *image, 3, &back));
  EXPECT_EQ(back.f, 1);
  // Three M fields but only two items, so the third field is all zeros and is not kept.
  EXPECT_EQ(back.slots, (std::vector<std::string>{item, item}));  // the empty third is dropped
  EXPECT_EQ(back.number, r.number);

  // Old format: three 21-byte items in the first M field, later M fields not read.
  std::string old = *image;
  // Setting F to 0 switches the decode to the old format for the same bytes.
  old[0] = 0;
  // Fills 63 bytes so that old item k starts at 0x40 + k. The three 21-byte items differ from each
  // other and none is all zeros.
  for (std::size_t i = 0; i < 63; ++i) old[12 + i] = static_cast<char>(0x40 + i % 21 + i / 21);
  // The second M field starts at byte 75. Its content must not appear in the old-format result.
  old.replace(12 + 63, 30, item);  // second M field: ignored
  ASSERT_TRUE(decodeRecordImage(layout, old, 4, &back));
  EXPECT_EQ(back.f, 0);
  ASSERT_EQ(back.slots.size(), 3u);
  EXPECT_EQ(back.slots[1], old.substr(12 + 21, 21));
  // Old-format records are never written.
  EXPECT_FALSE(encodeRecordImage(layout, back));
}

TEST(PlaceRecordTest, DealRecordsByHAndExaminationRecordsReversed) {
  auto record = [](std::uint8_t h, std::uint32_t recno) {
    CDealRecord r;
    r.h = h;
    r.recno = recno;
    return r;
  };
  COneVisit v;
  // Trace with H values 3,1,3,2,3,1 for records 1-6: [1], [2,1], [2,1,3], [2,4,1,3], then 5 goes
  // after 1, the first H=3 record, giving [2,4,1,5,3], and 6 goes after 2, giving [2,6,4,1,5,3].
  for (auto [h, recno] : {std::pair{3, 1}, {1, 2}, {3, 3}, {2, 4}, {3, 5}, {1, 6}}) {
    placeRecord(false, record(static_cast<std::uint8_t>(h), static_cast<std::uint32_t>(recno)), &v);
  }
  std::vector<std::uint32_t> order;
  for (const auto& r : v.records) order.push_back(r.recno);
  // Equal H: immediately after the first such record.
  EXPECT_EQ(order, (std::vector<std::uint32_t>{2, 6, 4, 1, 5, 3}));
  // recnos keeps read order whatever order the records are placed in.
  EXPECT_EQ(v.recnos, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6}));

  COneVisit e;
  // Each examination record goes in front of those already placed, so reading 7, 8, 9 gives 9, 8,
  // 7.
  for (std::uint32_t recno : {7u, 8u, 9u}) placeRecord(true, record(0, recno), &e);
  order.clear();
  for (const auto& r : e.records) order.push_back(r.recno);
  EXPECT_EQ(order, (std::vector<std::uint32_t>{9, 8, 7}));
}

// With four packets per record, the first record holds two headers, medicine 10 and an empty
// packet. The second holds medicine 11, two headers and medicine 12.
TEST(DecodeVisitTest, GroupsHeadersAndEmptyPackets) {
  PrescriptionFields f1;
  f1.doctor = 12;
  f1.diseases = {1, 2, 3};
  PrescriptionFields f2;
  f2.department = 4;
  f2.changeFlag = 1;
  std::vector<Packet> packets = buildHeaders(f1, 1);
  packets.push_back(medicine(10, 3, 1));
  packets.push_back(Packet{});  // empty: dropped
  packets.push_back(medicine(11, 3, 1));
  for (const auto& h : buildHeaders(f2, 2)) packets.push_back(h);
  packets.push_back(medicine(12, 3, 2));
  const COneVisit v = visitOf(dealLayout(), packetRecords(packets, 4));
  ASSERT_EQ(v.groups.size(), 2u);
  EXPECT_EQ(v.groups[0].number, 1);
  EXPECT_EQ(v.groups[1].number, 2);
  // The empty packet is dropped, so group 1 has two headers and two medicines.
  ASSERT_EQ(v.groups[0].elements.size(), 4u);  // two headers, two medicines
  f1.prescriptionNo = 1;
  f2.prescriptionNo = 2;
  // The first header's prescription number sets the group number, and the header fields are copied
  // onto the elements that follow them.
  EXPECT_EQ(v.groups[0].elements[2].prescription, f1);
  EXPECT_EQ(v.groups[1].elements.back().prescription, f2);
  EXPECT_EQ(v.groups[0].elements[0].prescription, PrescriptionFields{});  // headers keep none
  EXPECT_EQ(v.groups[1].elements.back().patient, 77u);
  // Elements keep the patient and H of the record they came from. Medicine 12 sits in the record
  // with H 2.
  EXPECT_EQ(v.groups[1].elements.back().h, 2);  // the second record
}

TEST(DecodeVisitTest, LeadingPacketsWithoutHeaderOpenTheirOwnGroup) {
  // With no header packet, the first packet's byte 11, which is 7 here, numbers the group. Both
  // medicines fall into that group.
  const COneVisit v = visitOf(dealLayout(), packetRecords({medicine(1, 1, 7), medicine(2, 1, 7)}, 9));
  ASSERT_EQ(v.groups.size(), 1u);
  EXPECT_EQ(v.groups[0].number, 7);
  EXPECT_EQ(v.groups[0].elements.size(), 2u);
}

// A decoded visit's groups and their elements share one block of memory. Whatever is done
// with them afterwards, the visit that results must hold its elements once every visit it
// took them from is gone (the sanitizer build reports any element left in freed memory).
TEST(DecodeVisitTest, DecodedGroupsOutliveTheVisitTheyCameFrom) {
  // Two groups: medicines `first` and `first` + 1, then `first` + 2.
  auto decoded = [](int first) {
    // Group 1 holds the headers of prescription 1 and two medicines. Group 2 holds the headers of
    // prescription 2 and one medicine, so decoded(10) gives {10, 11} and {12}.
    std::vector<Packet> packets = buildHeaders({}, 1);
    packets.push_back(medicine(first, 3, 1));
    packets.push_back(medicine(first + 1, 3, 1));
    for (const auto& h : buildHeaders({}, 2)) packets.push_back(h);
    packets.push_back(medicine(first + 2, 3, 2));
    return visitOf(dealLayout(), packetRecords(packets, 4));
  };
  // Header elements are skipped, leaving only the medicine codes of each group, in element order.
  auto medicines = [](const COneVisit& v) {
    std::vector<std::vector<int>> out;
    for (const auto& g : v.groups) {
      auto& codes = out.emplace_back();
      for (const auto& e : g.elements) {
        if (e.kind() != kKindHeader) codes.push_back(elementCode(e.packet()));
      }
    }
    return out;
  };
  using Groups = std::vector<std::vector<int>>;
  // The expected first group of the "grown" case: 10 and 11, then the 20 appended codes 30 to 49.
  std::vector<int> grown = {10, 11};
  for (int i = 0; i < 20; ++i) grown.push_back(30 + i);
  struct Case {
    const char* name;
    std::function<COneVisit()> run;
    Groups expected;
  };
  const Case cases[] = {
      {"a copy", [&] {
         // The source lives on the heap and is reset before the copy is used, so the copy must not
         // depend on the source's memory.
         auto source = std::make_unique<COneVisit>(decoded(10));
         COneVisit copy = *source;
         source.reset();
         return copy;
       }, {{10, 11}, {12}}},
      {"copied over another decoded visit", [&] {
         COneVisit target = decoded(20);
         // The target is assigned twice, and the second assignment replaces groups that came from
         // an earlier decode.
         target = decoded(10);
         const COneVisit source = decoded(40);
         target = source;
         return target;
       }, {{40, 41}, {42}}},
      {"moved over another decoded visit", [&] {
         COneVisit target = decoded(20);
         {
           COneVisit source = decoded(10);
           target = std::move(source);
         }
         return target;
       }, {{10, 11}, {12}}},
      {"a group moved into another visit", [&] {
         COneVisit target = decoded(20);
         {
           COneVisit source = decoded(10);
           // A single group moves from a visit that is destroyed right after, onto the end of the
           // target's groups.
           target.groups.push_back(std::move(source.groups[1]));
         }
         return target;
       }, {{20, 21}, {22}, {12}}},
      {"a group copied over another visit's group", [&] {
         COneVisit target = decoded(20);
         {
           const COneVisit source = decoded(10);
           // The copied group replaces the target's second group. The source visit then goes out
           // of scope.
           target.groups[1] = source.groups[0];
         }
         return target;
       }, {{20, 21}, {10, 11}}},
      {"groups swapped between visits", [&] {
         COneVisit target = decoded(20);
         {
           COneVisit source = decoded(10);
           // The target first takes all of the source's groups. Swapping the second group's
           // elements back then gives {10, 11} and {22}.
           std::swap(target.groups, source.groups);
           std::swap(target.groups[1].elements, source.groups[1].elements);
         }
         return target;
       }, {{10, 11}, {22}}},
      {"a group grown past its room", [&] {
         COneVisit v = decoded(10);
         for (int i = 0; i < 20; ++i) {
           CDealElement e;
           e.setPacket(medicine(30 + i, 3, 1));
           v.groups[0].elements.push_back(e);
         }
         // A copy of element 1 of the first group, medicine 10 going by the expected {10, 12},
         // goes in after the second group's header.
         v.groups[1].elements.insert(v.groups[1].elements.begin() + 1, v.groups[0].elements[1]);
         return v;
       }, {grown, {10, 12}}},
      {"decoded again in place", [&] {
         COneVisit v = decoded(10);
         // Decoding an already decoded visit a second time gives the same groups.
         decodeVisit(dealLayout(), &v);
         return v;
       }, {{10, 11}, {12}}},
  };
  for (const auto& c : cases) {
    const COneVisit v = c.run();
    EXPECT_EQ(medicines(v), c.expected) << c.name;
  }
}

TEST(DecodeVisitTest, ContinuedDayCountsMerge) {
  struct Case {
    const char* name;
    std::vector<Packet> packets;
    std::vector<std::uint32_t> totals;  // per remaining element
  };
  // Same code and day count pattern but sequence byte 1. Since byte 12 differs, it must not merge.
  Packet other = medicine(5, 10, 1, 1);  // different sequence
  // A packet of kind 198 whose day byte is 127. Only ordinary elements merge, so two of these stay
  // apart.
  Packet dosing = packetOf({198, 0, 5, 1, 0, 0, 0, 0, 127, 0, 0, 0, 0});
  const Case cases[] = {
      {"300 days", {medicine(5, 127, 1), medicine(5, 127, 1), medicine(5, 46, 1)}, {300}},
      {"an unrelated packet of the same kind, code and sequence", {medicine(5, 127, 1), medicine(5, 9, 3)}, {136}},
      {"different sequence", {medicine(5, 127, 1), other}, {127, 10}},
      {"different code", {medicine(5, 127, 1), medicine(6, 9, 1)}, {127, 9}},
      {"no 127", {medicine(5, 126, 1), medicine(5, 9, 1)}, {126, 9}},
      {"not an ordinary element", {dosing, dosing}, {127, 127}},
  };
  for (const auto& c : cases) {
    // The trace is cleared for each case so that only entries from this decode are checked.
    clearTrace();
    std::vector<Packet> packets = buildHeaders({}, 1);
    packets.insert(packets.end(), c.packets.begin(), c.packets.end());
    const COneVisit v = visitOf(dealLayout(), packetRecords(packets, 9));
    ASSERT_EQ(v.groups.size(), 1u) << c.name;
    std::vector<std::uint32_t> totals;
    for (const auto& e : v.groups[0].elements) {
      if (e.kind() != kKindHeader) totals.push_back(e.dayTotal);
    }
    EXPECT_EQ(totals, c.totals) << c.name;
    // A merge shows up as fewer non-header elements than packets given.
    const bool merged = totals.size() < c.packets.size();
    // A trace entry is written exactly when a merge happened. Its title and text name the kind,
    // code and sequence of the merged packet.
    EXPECT_EQ(traceEntries().empty(), !merged) << c.name;
    if (merged) {
      EXPECT_EQ(traceEntries()[0].title, "何日分薬を出したかが127日を超えた");
      EXPECT_EQ(traceEntries()[0].text, "ID=33,code=5,seqene=0");
    }
  }
  clearTrace();
}

TEST(StoredSlotsTest, DayTotalsAbove127AreSplit) {
  struct Case {
    std::uint32_t total;
    std::vector<int> dayBytes;
  };
  // Splits are ceil(total / 127) pieces: 300 gives 127, 127, 46; 254 gives two pieces of 127; 128
  // gives 127, 1. Totals of 127 or less stay one packet.
  const Case cases[] = {{300, {127, 127, 46}}, {254, {127, 127}}, {128, {127, 1}},
                        {127, {127}},          {20, {20}}};
  for (const auto& c : cases) {
    CDealElement e;
    e.setPacket(medicine(9, 0, 1));
    e.dayTotal = c.total;
    std::vector<int> bytes;
    for (const auto& s : storedSlots(e)) {
      bytes.push_back(static_cast<unsigned char>(s[8]));
      // Only the day byte changes between the pieces. The first eight bytes match the element's
      // own packet.
      EXPECT_EQ(s.substr(0, 8), slot(medicine(9, 0, 1)).substr(0, 8));
    }
    EXPECT_EQ(bytes, c.dayBytes) << c.total;
  }
}

TEST(DecodeVisitTest, TagPoolRecordsUpToTheFirstShortOne) {
  // With one C field, each record holds three packets, so the pool stream is cut into 15-byte
  // packets three at a time.
  const RecordLayout layout = dealLayout(1);  // 3 packets per record
  TagRecord a;
  a.dataType = 1;
  a.tagNo = 196;
  a.key = TagRecord::keyBytes(1000);
  a.text = "aaaaaaaa";
  TagRecord b = a;
  b.key = TagRecord::keyBytes(1001);
  b.text = std::string(40, 'b');
  const std::string stream = serialisePool({a, b});
  std::vector<std::string> packets;
  // The serialised pool of a and b is cut into consecutive 15-byte packets. At least six of them
  // are needed to build the short second record.
  for (std::size_t at = 0; at < stream.size(); at += 15) packets.push_back(stream.substr(at, 15));
  ASSERT_GE(packets.size(), 6u);

  auto poolRecord = [&](std::uint8_t h, std::vector<std::string> slots) {
    CDealRecord r;
    r.patient = 77;
    r.visit = 59193;
    r.h = h;
    r.x[0] = kTagPoolFlag;
    slots.resize(3, std::string(15, '\0'));
    r.slots = slots;
    return r;
  };
  // Packet record with H 1 holding the headers. The pool records follow with H values from 2.
  std::vector<CDealRecord> records = packetRecords(buildHeaders({}, 1), 3);
  // The first pool record is full; the second holds only two packets (a gap); the rest of
  // the stream follows in a third record that the decode must not join.
  records.push_back(poolRecord(2, {packets[0], packets[1], packets[2]}));
  // Only two packets and one zero slot. Pool reading stops after this record, so b is never
  // completed.
  records.push_back(poolRecord(3, {packets[3], packets[4]}));
  std::vector<std::string> rest(packets.begin() + 5, packets.end());
  for (std::size_t i = 0; i < rest.size(); i += 3) {
    std::vector<std::string> part(rest.begin() + static_cast<std::ptrdiff_t>(i),
                                  rest.begin() + static_cast<std::ptrdiff_t>(std::min(rest.size(), i + 3)));
    records.push_back(poolRecord(static_cast<std::uint8_t>(4 + i / 3), part));
  }
  const COneVisit cut = visitOf(layout, records);
  // Only a, whose bytes all lie in the first full record, is recovered.
  ASSERT_EQ(cut.pool.count(), 1u);
  EXPECT_EQ(cut.pool.record(0)->text, "aaaaaaaa");

  // Without the gap both records come back.
  std::vector<CDealRecord> whole = packetRecords(buildHeaders({}, 1), 3);
  for (std::size_t i = 0; i < packets.size(); i += 3) {
    std::vector<std::string> part(packets.begin() + static_cast<std::ptrdiff_t>(i),
                                  packets.begin() + static_cast<std::ptrdiff_t>(std::min(packets.size(), i + 3)));
    whole.push_back(poolRecord(static_cast<std::uint8_t>(2 + i / 3), part));
  }
  const COneVisit full = visitOf(layout, whole);
  ASSERT_EQ(full.pool.count(), 2u);
  EXPECT_EQ(full.pool.record(1)->text, b.text);
  // With keys 1000 and 1001 read, the next free key comes out as 1002.
  EXPECT_EQ(full.pool.nextKey(), 1002u);
}

// A tag element of visit (77, 59193) referring to key `key` in the visit's own DEAL pool.
Packet ownTag(std::uint16_t key, std::uint8_t number) {
  // A tag packet of kind 197 with the number in byte 3. The key and the owner (patient 77, visit
  // 59193) are written by the helpers.
  Packet p = packetOf({197, 0, 0, number});
  setTagKey(p, key);
  encodeTagOwner(TagOwner{1, 1, 7, 77, 59193}, &p);
  return p;
}

TEST(PackVisitTest, PoolHoldsTheRecordsOfOwnTagElements) {
  const RecordLayout layout = dealLayout();
  // Decoding an empty record list gives an empty visit with a pool, to which the test then adds
  // three records.
  COneVisit v = visitOf(layout, packetRecords({}, 9));
  v.patient = 77;
  v.visit = 59193;
  TagRecord t;
  t.dataType = 1;
  t.tagNo = 197;
  t.refCount = 1;
  // Keys come from nextKey, and the later tag elements refer to "first", "unused" and "third" as
  // 1000, 1001 and 1002.
  for (const char* text : {"first", "unused", "third"}) {
    t.key = TagRecord::keyBytes(v.pool.nextKey());
    t.text = text;
    v.pool.append(t);
  }
  COneShoho g;
  g.number = 1;
  for (const auto& h : buildHeaders({}, 1)) {
    CDealElement e;
    e.setPacket(h);
    g.elements.push_back(e);
  }
  auto add = [&](const Packet& p, int state = kStateUnchanged) {
    CDealElement e;
    e.setPacket(p);
    e.state = state;
    g.elements.push_back(e);
  };
  add(ownTag(1002, 1));
  add(ownTag(1000, 1));
  // One pool record is written for each element that refers to it, so key 1000 appears twice in
  // the stream.
  add(ownTag(1000, 1));               // referenced twice: written twice
  add(ownTag(1001, 1), kStateDeletedByApi);  // deleted: its record is dropped
  Packet foreign = ownTag(1001, 1);
  // Same key but a different owner, so its record does not come from this visit's pool.
  encodeTagOwner(TagOwner{1, 1, 7, 3, 0xFFFFFF}, &foreign);  // the TagMaster's
  add(foreign);
  Packet otherTable = ownTag(1001, 1);
  encodeTagOwner(TagOwner{4, 4, 7, 77, 59193}, &otherTable);  // same key, HDEAL's pool
  add(otherTable);
  v.groups = {g};
  const CTagPool written = scanTagPool(poolStreamForWrite(layout, v));
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < written.count(); ++i) texts.push_back(written.record(i)->text);
  // Only elements owned by this visit and not deleted are written, in element order: 1002, 1000,
  // 1000. "unused" appears in none of them.
  EXPECT_EQ(texts, (std::vector<std::string>{"third", "first", "first"}));

  // A visit without groups (the TagMaster) writes its whole pool.
  v.groups.clear();
  EXPECT_EQ(scanTagPool(poolStreamForWrite(layout, v)).count(), 3u);
}

TEST(PackVisitTest, RecordNumbersAreReusedInReverseAndSurplusIsReported) {
  const RecordLayout layout = dealLayout(1);  // 3 packets a record
  std::vector<Packet> packets = buildHeaders({}, 1);
  for (int i = 0; i < 8; ++i) packets.push_back(medicine(i + 1, 1, 1));
  // Headers plus eight medicines make nine packets, which fill records 100, 101 and 102.
  COneVisit v = visitOf(layout, packetRecords(packets, 3));  // 9 packets: 3 records
  EXPECT_EQ(v.recnos, (std::vector<std::uint32_t>{100, 101, 102}));
  PackedVisit packed;
  ASSERT_EQ(packVisit(layout, v, false, &packed), 0);
  ASSERT_EQ(packed.records.size(), 3u);
  // Record numbers are reused from the end of the read list, so the first packed record takes 102.
  // The third takes 100 and gets H 3.
  EXPECT_EQ(packed.records[0].recno, 102u);
  EXPECT_EQ(packed.records[2].recno, 100u);
  EXPECT_EQ(packed.records[2].h, 3);
  EXPECT_TRUE(packed.surplus.empty());

  // Dropping four elements leaves two records; with the numbers reused in reverse, the
  // first number read is the one left over.
  for (int i = 0; i < 4; ++i) v.groups[0].elements.pop_back();
  ASSERT_EQ(packVisit(layout, v, false, &packed), 0);
  ASSERT_EQ(packed.records.size(), 2u);
  EXPECT_EQ(packed.records[0].recno, 102u);
  EXPECT_EQ(packed.records[1].recno, 101u);
  EXPECT_EQ(packed.surplus, (std::vector<std::uint32_t>{100}));

  // In an output table every record is new.
  ASSERT_EQ(packVisit(layout, v, true, &packed), 0);
  EXPECT_EQ(packed.records[0].recno, 0u);
  EXPECT_TRUE(packed.surplus.empty());
}

TEST(PackVisitTest, DeletionByApiWritesHistoryFirst) {
  const RecordLayout layout = dealLayout(1);
  std::vector<Packet> packets = buildHeaders({}, 1);
  packets.push_back(medicine(1, 1, 1));
  packets.push_back(medicine(2, 1, 1));
  COneVisit v = visitOf(layout, packetRecords(packets, 3));
  CDealElement& changed = v.groups[0].elements[1];
  // The saved copy holds the element as read. The history record is built from it, not from the
  // changed bytes.
  changed.saved = std::make_shared<CDealElement>(changed);
  changed.bytes[7] = 99;  // modified after the copy
  v.groups[0].elements[2].state = kStateDeletedByApi;
  CDealElement added;
  added.setPacket(medicine(3, 1, 1));
  added.state = kStateAdded;
  v.groups[0].elements.push_back(added);

  PackedVisit packed;
  ASSERT_EQ(packVisit(layout, v, false, &packed), 0);
  // One history record, then one packet record. The history comes first in write order.
  ASSERT_EQ(packed.records.size(), 2u);
  const CDealRecord& history = packed.records[0];
  EXPECT_EQ(history.category, kRecordHistory);
  EXPECT_EQ(history.h, 1);
  ASSERT_EQ(history.slots.size(), 3u);
  EXPECT_EQ(history.slots[1], slot(medicine(1, 1, 1)));  // the saved copy
  EXPECT_EQ(history.slots[2], slot(medicine(2, 1, 1)));  // the deleted element as read
  const CDealRecord& live = packed.records[1];
  EXPECT_EQ(live.category, kRecordPackets);
  // H numbering of packet records restarts apart from the history records, so both records have H
  // 1.
  EXPECT_EQ(live.h, 1);  // counted apart from the history
  ASSERT_EQ(live.slots.size(), 2u);
  // The packet record carries the element's current bytes, so byte 7 is 99.
  EXPECT_EQ(static_cast<unsigned char>(live.slots[1][7]), 99);

  // Nothing but added and deleted elements, no tags: nothing is built, everything is surplus.
  for (auto& e : v.groups[0].elements) e.state = kStateDeletedByApi;
  ASSERT_EQ(packVisit(layout, v, false, &packed), 0);
  EXPECT_TRUE(packed.records.empty());
  EXPECT_EQ(packed.surplus.size(), 1u);
}

TEST(PackVisitTest, OldExaminationItemsAreRefused) {
  const RecordLayout layout = layoutOf(5, standardFields(5, 3));
  COneVisit v;
  COneShoho g;
  CDealElement e;
  // An item of the old size makes packVisit return -1 for an examination visit.
  e.size = kOldItemSize;
  e.bytes[0] = 1;
  g.elements.push_back(e);
  v.groups.push_back(g);
  PackedVisit packed;
  EXPECT_EQ(packVisit(layout, v, false, &packed), -1);
  v.groups[0].elements[0].size = kNewItemSize;
  EXPECT_EQ(packVisit(layout, v, false, &packed), 0);
  ASSERT_EQ(packed.records.size(), 1u);
  // With a new-size item, the single packed record gets F = 1.
  EXPECT_EQ(packed.records[0].f, 1);
}

// Random visits, packed into record images and decoded again, give the same groups.
TEST(PackVisitTest, RandomVisitsSurviveImagesAndDecode) {
  // A fixed seed makes all 200 rounds the same on every run.
  std::mt19937 rng(20040407);
  const RecordLayout layout = dealLayout(3);
  for (int round = 0; round < 200; ++round) {
    COneVisit v;
    v.patient = static_cast<std::uint32_t>(rng() % 100000);
    v.visit = static_cast<std::uint32_t>(rng() % 0xFFFFFF);
    std::vector<Packet> packets;
    const int groups = 1 + static_cast<int>(rng() % 4);
    for (int g = 1; g <= groups; ++g) {
      PrescriptionFields f;
      f.department = static_cast<std::uint8_t>(rng() % 20);
      f.doctor = static_cast<std::uint16_t>(rng() % 500);
      f.diseases.resize(2 + rng() % 15);
      for (auto& d : f.diseases) d = static_cast<std::uint16_t>(1 + rng() % 9000);
      f.order = rng() % 2;
      f.changeFlag = static_cast<std::uint8_t>(rng() % 4);
      for (const auto& h : buildHeaders(f, static_cast<std::uint8_t>(g))) packets.push_back(h);
      const int elements = static_cast<int>(rng() % 12);
      for (int i = 0; i < elements; ++i) {
        // Day counts stay between 1 and 126, so no packet has the continued value 127 and none
        // merge. The stream read back can then equal the stream built.
        Packet p = medicine(static_cast<int>(1 + rng() % 60000), static_cast<int>(1 + rng() % 126), g,
                            static_cast<int>(rng() % 3));
        // Byte 13 is set at random so that bytes outside the compared fields also have to survive
        // the round trip.
        p[13] = static_cast<std::uint8_t>(rng());
        packets.push_back(p);
      }
    }
    // Records are cut to this layout's slot count and given the round's patient and visit.
    std::vector<CDealRecord> records = packetRecords(packets, layout.slotsPerRecord());
    for (auto& r : records) {
      r.patient = v.patient;
      r.visit = v.visit;
    }
    const COneVisit first = visitOf(layout, records);
    PackedVisit packed;
    ASSERT_EQ(packVisit(layout, first, false, &packed), 0);
    COneVisit second;
    for (const auto& r : packed.records) {
      // Each packed record goes through a real image and back before it is placed, so the test
      // also covers the image encoding.
      const auto image = encodeRecordImage(layout, r);
      ASSERT_TRUE(image);
      CDealRecord back;
      ASSERT_TRUE(decodeRecordImage(layout, *image, r.recno, &back));
      placeRecord(false, back, &second);
    }
    decodeVisit(layout, &second);
    // The generated stream has no empty packets and no 127-day pieces, so the stream rebuilt from
    // the second decode must match it packet for packet.
    EXPECT_EQ(streamOf(second), packets) << "round " << round;
    ASSERT_EQ(second.groups.size(), first.groups.size());
    for (std::size_t g = 0; g < first.groups.size(); ++g) {
      ASSERT_EQ(second.groups[g].elements.size(), first.groups[g].elements.size());
      for (std::size_t i = 0; i < first.groups[g].elements.size(); ++i) {
        EXPECT_EQ(second.groups[g].elements[i].prescription, first.groups[g].elements[i].prescription);
      }
    }
  }
}

// ---- the decoded model of a fixed set of record images ------------------------------------

// Random record images of one visit: headers of every subtype (odd ones included), ordinary
// packets with continued day counts, DO, dosage, tag and date packets, empty slots, records
// sharing an H, and tag-pool records (full and short).
std::vector<std::string> randomVisitImages(const RecordLayout& layout, std::mt19937& rng,
                                           std::uint32_t patient, std::uint32_t visit) {
  // Kinds are drawn from this table with repeats weighting 33 and 199. A 0 entry yields a packet
  // of kind 0.
  static constexpr int kKinds[] = {33, 33, 33, 71, 150, 106, 194, 197, 120, 198, 200, 199, 199, 0};
  std::vector<std::string> images;
  const int records = 1 + static_cast<int>(rng() % 5);
  for (int r = 0; r < records; ++r) {
    CDealRecord rec;
    rec.patient = patient;
    rec.visit = visit;
    rec.h = static_cast<std::uint8_t>(1 + rng() % 4);
    // About one record in five is a tag-pool record whose first slot starts with kPoolMarker. The
    // rest of its bytes are random.
    const bool pool = rng() % 5 == 0;
    if (pool) rec.x[0] = kTagPoolFlag;
    // One record in three is left partly filled, possibly empty, to create the short pool records
    // and the gaps that decode must handle.
    const std::size_t filled = rng() % 3 == 0 ? rng() % (layout.slotsPerRecord() + 1)
                                              : layout.slotsPerRecord();
    for (std::size_t s = 0; s < filled; ++s) {
      std::string p(kPacketSize, '\0');
      for (auto& c : p) c = static_cast<char>(rng());
      if (pool) {
        if (s == 0) p.replace(0, kPoolMarker.size(), kPoolMarker);
      } else {
        p[0] = static_cast<char>(kKinds[rng() % std::size(kKinds)]);
        const auto kind = static_cast<unsigned char>(p[0]);
        if (kind == kKindHeader) p[1] = static_cast<char>(rng() % 12);
        if (kind == 33 || kind == 71) {
          p[1] = 0;
          p[2] = static_cast<char>(rng() % 3);
          p[12] = static_cast<char>(rng() % 2);
          // Ordinary packets sometimes carry the continued day value. Codes and sequences are kept
          // to small ranges so that neighbours often match and merge.
          if (rng() % 2 == 0) p[8] = static_cast<char>(kContinuedDays);
        }
      }
      rec.slots.push_back(p);
    }
    rec.slots.resize(layout.slotsPerRecord(), std::string(kPacketSize, '\0'));
    // Only records that encode to an image are kept. The H values may repeat across records.
    if (auto image = encodeRecordImage(layout, rec)) images.push_back(*image);
  }
  return images;
}

TEST(DecodeVisitTest, FixedImagesDecodeToTheSameModel) {
  // The digest of the model these images decode to, every field and the trace entries
  // included: a change of the digest is a change in what the decode produces.
  std::mt19937 rng(19920801);
  // The seed is fixed, so the images and the decoded models they give are the same on every run.
  ModelDigest digest;
  for (int dconts : {1, 3}) {
    const RecordLayout layout = dealLayout(static_cast<std::size_t>(dconts));
    for (std::uint32_t n = 0; n < 400; ++n) {
      clearTrace();
      COneVisit v;
      // Record numbers go up from 1 in read order, the way placeRecord would see them from a
      // table.
      std::uint32_t recno = 1;
      for (const auto& image : randomVisitImages(layout, rng, 10000 + n % 37, 59000 + n)) {
        CDealRecord r;
        ASSERT_TRUE(decodeRecordImage(layout, image, recno++, &r));
        placeRecord(false, std::move(r), &v);
      }
      decodeVisit(layout, &v);
      digest.visit(v);
      // Trace titles and texts go into the digest too, so a change in which merges are reported
      // also changes the value.
      for (const auto& t : traceEntries()) {
        digest.text(t.title);
        digest.text(t.text);
      }
    }
  }
  clearTrace();
  // The value the current decode gives for these images. Any change in any decoded field or trace
  // entry changes it.
  EXPECT_EQ(digest.value(), 14872720214940593774ull);
}

}  // namespace
}  // namespace qor::record
