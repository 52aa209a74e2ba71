// Visits written and read through the real table server: the packed record format end to
// end, from record images on disk to decoded prescription groups and tag pools and back.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "link/conversation.h"
#include "link/field_codec.h"
#include "link/group_write.h"
#include "link/table_ops.h"
#include "record_object/deal_dbf.h"
#include "record_object/trace.h"
#include "tests/support/server_fixture.h"
#include "tools/clinic_fixture/clinic_fixture.h"

namespace qor::record {
namespace {

using link::FieldDescriptor;

// Builds a Packet from a list of byte values: each int is cut to its low byte and stored in order
// from index 0, and every byte not listed stays zero.
Packet packetOf(std::initializer_list<int> bytes) {
  Packet p{};
  std::size_t i = 0;
  for (int b : bytes) p[i++] = static_cast<std::uint8_t>(b);
  return p;
}

// Gives the packet's bytes as a string, so packets can be placed into record images and compared
// with them directly.
std::string slot(const Packet& p) { return std::string(p.begin(), p.end()); }

// Packet layout used throughout: kind 33 at byte 0, the code big-endian in bytes 1 and 2, days at
// byte 8, number at byte 11 and sequence at byte 12. For example, code 777 is 0x309, so it gives
// bytes 3 and 9.
Packet medicine(int code, int days, int number, int seq = 0) {
  return packetOf({33, code >> 8, code & 0xFF, 0, 0, 0x80, 0x3F, 3, days, 0, 1, number, seq, 0x5A, 0xA5});
}

// Only the low seven bits of byte 8 become dayTotal, so one packet yields at most 127 days. A
// longer total has to be set on the element afterwards, as the 300-day test does.
CDealElement elementOf(const Packet& p) {
  CDealElement e;
  e.setPacket(p);
  e.dayTotal = p[8] & 0x7F;
  return e;
}

// A group with its headers built from `fields` and the given elements.
COneShoho groupOf(std::uint8_t number, const PrescriptionFields& fields,
                  const std::vector<CDealElement>& elements) {
  // Header elements come first. Each following element gets a copy of `fields` with prescriptionNo
  // set to the group number, so it carries the same prescription its headers encode, and the
  // round-trip tests can compare it.
  COneShoho g;
  g.number = number;
  for (const auto& h : buildHeaders(fields, number)) g.elements.push_back(elementOf(h));
  for (auto e : elements) {
    e.prescription = fields;
    e.prescription.prescriptionNo = number;
    g.elements.push_back(e);
  }
  return g;
}

class RecordFormatTest : public ::testing::Test {
 protected:
  // The server is started before the link is opened, and the trace is cleared, so trace assertions
  // only see entries from this test.
  void SetUp() override {
    server_ = std::make_unique<testing::ServerProcess>();
    ASSERT_TRUE(link::openLink(link::kProviderClassName));
    w_ = link::providerWindow();
    clearTrace();
  }
  // Teardown runs in the reverse order of SetUp: the link is closed while the server process still
  // exists.
  void TearDown() override {
    link::closeLink();
    server_.reset();
  }

  // Makes the table of `kind` with `slots` packet fields and its default index.
  void makeTable(int kind, std::size_t slots) {
    // Uses the table name and default index for this kind, plus the standard fields with `slots`
    // DCONT fields. Each DCONT field holds three 15-byte packets.
    const TableKind k = tableKind(kind);
    ASSERT_EQ(createVisitTable(w_, kind, k.table, k.defaultIndex, standardFields(kind, slots)),
              link::kLinkOk);
  }

  // Every live record of the open table in index order: record number -> image.
  std::map<std::uint32_t, std::string> liveRecords(CDealDBF& table) {
    // Reads through the default index, starting from an all-zero key area, in batches of 30. Each
    // batch resumes after the last record number returned. The loop ends at the first batch
    // shorter than 30, so a table holding an exact multiple of 30 records costs one extra empty
    // read.
    std::map<std::uint32_t, std::string> out;
    link::TableHandle h;
    std::vector<std::uint16_t> numbers;
    const TableKind k = tableKind(table.kind());
    EXPECT_EQ(link::openTable(w_, k.table, {k.defaultIndex}, &h, &numbers), link::kLinkOk);
    link::ReadRecordsRequest request;
    // Only the default index is opened, so the first returned index number is that index.
    request.index = numbers.at(0);
    request.keyArea.assign(link::kKeyAreaSize, '\0');
    request.maxRecords = 30;
    // Uses the CDealDBF's own field layout, so the images come back in the form the decoder reads.
    request.fields = table.layout().fields;
    for (bool more = true; more;) {
      link::ReadRecordsReply reply;
      EXPECT_EQ(link::readRecords(w_, h, request, &reply), link::kLinkOk);
      for (const auto& r : reply.records) out[r.recno] = r.data;
      more = reply.records.size() == request.maxRecords;
      if (more) request.continuation = reply.records.back().recno;
    }
    link::closeTable(w_, &h);
    return out;
  }

  // Appends a raw record image to the table of `kind`; returns its record number.
  std::uint32_t appendRaw(int kind, const std::string& image) {
    // Opens the table on its own, without going through CDealDBF. This lets tests plant record
    // images that the encoder would not produce.
    link::TableHandle h;
    std::vector<std::uint16_t> numbers;
    const TableKind k = tableKind(kind);
    EXPECT_EQ(link::openTable(w_, k.table, {k.defaultIndex}, &h, &numbers), link::kLinkOk);
    std::vector<FieldDescriptor> fields;
    // The field descriptors are asked from the server, so the image is written against the table's
    // actual fields.
    EXPECT_EQ(link::fieldList(w_, h, &fields), link::kLinkOk);
    std::uint32_t recno = 0;
    // Appends the image through the default index. The server reports the new record's number
    // through `recno`.
    EXPECT_EQ(link::writeRecord(w_, h, numbers.at(0), 0, link::kWriteAppend, fields, image, &recno),
              link::kLinkOk);
    link::closeTable(w_, &h);
    return recno;
  }

  std::unique_ptr<testing::ServerProcess> server_;
  winmsg::HWND w_ = 0;
};

// One deal record image: key, H, X and up to three DCONT fields of packets.
std::string dealImage(const VisitKey& key, std::uint8_t h, bool pool, const std::vector<std::string>& slots,
                      std::size_t dconts = 3) {
  // Image layout: 4-byte patient and 3-byte visit, both little-endian, then the H byte, then a
  // 4-byte X whose first byte is 0x80 on a pool record, then four zero bytes. That makes 16 bytes,
  // so packets start at offset 16, which is where the tests look for them.
  std::string image = link::littleEndian(key.patient, 4) + link::littleEndian(key.visit, 3);
  image.push_back(static_cast<char>(h));
  image += pool ? std::string("\x80\0\0\0", 4) : std::string(4, '\0');
  image += std::string(4, '\0');
  // Each DCONT field takes three slots. Slots not given are filled with 15 zero bytes; for
  // example, dconts 1 with two slots gives 16 + 45 = 61 bytes.
  for (std::size_t i = 0; i < dconts * 3; ++i) {
    image += i < slots.size() ? slots[i] : std::string(15, '\0');
  }
  return image;
}

TEST_F(RecordFormatTest, OneRecordOfNinePacketsComesBackByteForByte) {
  // Three DCONT fields give nine packets in one record. The slots below are headers, a dosage
  // packet, six medicines, and padding up to nine.
  makeTable(1, 3);
  const VisitKey key{501, 59193};
  PrescriptionFields f;
  f.department = 3;
  f.doctor = 17;
  f.diseases = {101, 102};
  std::vector<std::string> slots;
  for (const auto& h : buildHeaders(f, 1)) slots.push_back(slot(h));
  Packet dose = packetOf({198, 0, 9, 1});
  encodeDosageValues({{1, 3}, {2, 250}}, &dose);
  slots.push_back(slot(dose));
  for (int i = 0; i < 6; ++i) slots.push_back(slot(medicine(100 + i, 14, 1, i)));
  slots.resize(9, std::string(15, '\0'));
  slots[8][0] = 71;  // a kind without a quantity among them
  // H 1 with no pool flag: one ordinary packet record for the visit.
  const std::string image = dealImage(key, 1, false, slots);
  const std::uint32_t recno = appendRaw(1, image);

  CDealDBF table;
  ASSERT_EQ(table.open(w_, 1), link::kLinkOk);
  // read returns the number of visits found in the ranges.
  ASSERT_EQ(table.read(w_, {{key, key}}), 1);
  COneVisit& v = table.visits[0];
  EXPECT_EQ(v.recnos, (std::vector<std::uint32_t>{recno}));
  ASSERT_EQ(v.groups.size(), 1u);
  EXPECT_EQ(v.groups[0].elements.size(), 9u);
  EXPECT_EQ(v.pool.count(), 0u);
  ASSERT_EQ(table.writeVisit(w_, &v), 0);
  const auto records = liveRecords(table);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records.begin()->first, recno);
  EXPECT_EQ(records.begin()->second, image);
  table.close(w_);
}

TEST_F(RecordFormatTest, ThreeHundredDaysAreStoredAsThreePacketsAndReadAsOne) {
  makeTable(1, 3);
  CDealDBF table;
  ASSERT_EQ(table.open(w_, 1), link::kLinkOk);
  COneVisit v;
  v.patient = 9;
  v.visit = 59193;
  CDealElement long_ = elementOf(medicine(777, 0, 1, 4));
  // 300 does not fit in the seven day bits of one packet, so the writer has to spread it over
  // several packets.
  long_.dayTotal = 300;
  v.groups.push_back(groupOf(1, {}, {long_, elementOf(medicine(778, 5, 1))}));
  ASSERT_EQ(table.writeVisit(w_, &v), 0);

  const auto records = liveRecords(table);
  ASSERT_EQ(records.size(), 1u);
  const std::string& image = records.begin()->second;
  std::vector<int> days;
  // Scans the nine slots for kind-33 packets whose low code byte is 777 % 256 = 9. The 778
  // medicine has low byte 10, so it is excluded.
  for (std::size_t i = 0; i < 9; ++i) {
    const std::string packet = image.substr(16 + 15 * i, 15);
    if (static_cast<unsigned char>(packet[0]) == 33 && static_cast<unsigned char>(packet[2]) == 777 % 256) {
      days.push_back(static_cast<unsigned char>(packet[8]));
    }
  }
  // 127 + 127 + 46 = 300: full packets first, then the remainder.
  EXPECT_EQ(days, (std::vector<int>{127, 127, 46}));

  table.visits.clear();
  ASSERT_EQ(table.read(w_, {{v.key(), v.key()}}), 1);
  const auto& elements = table.visits[0].groups.at(0).elements;
  ASSERT_EQ(elements.size(), 3u);  // header, the long medicine, the short one
  EXPECT_EQ(elements[1].dayTotal, 300u);
  // The reader joins the two extra packets back into the first element and counts them here.
  EXPECT_EQ(elements[1].mergedPackets, 2u);
  EXPECT_EQ(elements[2].dayTotal, 5u);
  ASSERT_FALSE(traceEntries().empty());
  EXPECT_EQ(traceEntries().back().text, "ID=33,code=777,seqene=4");
}

TEST_F(RecordFormatTest, ThreeDiseaseHandlesWriteOneSecondHeader) {
  // Kind 4 with two DCONT fields gives six packets a record, which is the number the loop below
  // scans.
  makeTable(4, 2);
  CDealDBF table;
  ASSERT_EQ(table.open(w_, 4), link::kLinkOk);
  COneVisit v;
  v.patient = 12;
  v.visit = 60000;
  PrescriptionFields f;
  f.diseases = {0x0101, 0x0202, 0x0303};
  f.insurance = 0x123456;
  v.groups.push_back(groupOf(2, f, {elementOf(medicine(5, 1, 2))}));
  ASSERT_EQ(table.writeVisit(w_, &v), 0);

  const auto records = liveRecords(table);
  ASSERT_EQ(records.size(), 1u);
  const std::string& image = records.begin()->second;
  std::vector<std::string> second;
  for (std::size_t i = 0; i < 6; ++i) {
    const std::string packet = image.substr(16 + 15 * i, 15);
    // Keeps packets of kind 199 whose byte 1 equals 2, the group number passed to groupOf.
    if (static_cast<unsigned char>(packet[0]) == 199 && packet[1] == 2) second.push_back(packet);
  }
  ASSERT_EQ(second.size(), 1u);
  // The whole 15-byte packet is compared, so the bytes after the fifth must be zero.
  EXPECT_EQ(second[0], slot(packetOf({199, 2, 2, 3, 3})));

  table.visits.clear();
  ASSERT_EQ(table.read(w_, {{v.key(), v.key()}}), 1);
  const auto& medicineRead = table.visits[0].groups.at(0).elements.back();
  // The diseases, insurance and group number written into the headers come back on the medicine
  // element of the group.
  EXPECT_EQ(medicineRead.prescription.diseases, f.diseases);
  EXPECT_EQ(medicineRead.prescription.insurance, 0x123456u);
  EXPECT_EQ(medicineRead.prescription.prescriptionNo, 2);
}

TEST_F(RecordFormatTest, VisitCodeOfTheSecondVisitOnADayKeysTheRead) {
  makeTable(1, 1);
  std::uint32_t code = 0;
  // The second visit of that day encodes to 59193, which is the visit used by most tests here.
  ASSERT_EQ(encodeVisitCode({2004, 4, 7, 2}, &code), kVisitCodeOk);
  ASSERT_EQ(code, 59193u);
  std::uint32_t first = 0;
  ASSERT_EQ(encodeVisitCode({2004, 4, 7, 1}, &first), kVisitCodeOk);
  CDealDBF table;
  ASSERT_EQ(table.open(w_, 1), link::kLinkOk);
  for (std::uint32_t visit : {first, code}) {
    COneVisit v;
    v.patient = 44;
    v.visit = visit;
    v.groups.push_back(groupOf(1, {}, {elementOf(medicine(static_cast<int>(visit % 1000), 1, 1))}));
    ASSERT_EQ(table.writeVisit(w_, &v), 0);
  }
  KeyRequestError error;
  // The hex key holds patient 0x2C = 44 in its first eight digits and visit 0x00E739 = 59193 in
  // its last six. Only the second visit matches it.
  const auto ranges = parseKeyRequest("0x0000002C00E739", &error);
  ASSERT_EQ(table.read(w_, ranges), 1);
  EXPECT_EQ(table.visits[0].visit, 59193u);
  EXPECT_EQ(decodeVisitCode(table.visits[0].visit), (VisitDate{2004, 4, 7, 2}));
  EXPECT_EQ(elementCode(table.visits[0].groups[0].elements.back().packet()), 59193 % 1000);
}

TEST_F(RecordFormatTest, APoolCutShortKeepsTheRecordsBeforeTheGap) {
  makeTable(1, 1);  // three packets a record
  const VisitKey key{70, 59193};
  TagRecord a;
  a.dataType = 1;
  a.tagNo = 196;
  a.refCount = 1;
  a.key = TagRecord::keyBytes(1000);
  a.text = "first";
  TagRecord b = a;
  b.key = TagRecord::keyBytes(1001);
  b.text = "second tag text, long enough to span records";
  // The serialised pool is cut into 15-byte packets, one per slot.
  const std::string stream = serialisePool({a, b});
  std::vector<std::string> packets;
  for (std::size_t at = 0; at < stream.size(); at += 15) packets.push_back(stream.substr(at, 15));
  // The first record, H 1, holds only the group header in a single DCONT field.
  appendRaw(1, dealImage(key, 1, false, {slot(buildHeaders({}, 1)[0])}, 1));
  // Pool records: a full one, one that lost its last packet (the gap), then the rest.
  appendRaw(1, dealImage(key, 2, true, {packets[0], packets[1], packets[2]}, 1));
  // Packets 3 and 4 only: packet 5 is never written, and this is the gap.
  appendRaw(1, dealImage(key, 3, true, {packets[3], packets[4]}, 1));
  std::uint8_t h = 4;
  // The remaining packets from 6 onwards go three to a record, with H continuing from 4. The last
  // record may hold fewer than three.
  for (std::size_t i = 6; i < packets.size(); i += 3) {
    std::vector<std::string> part(packets.begin() + static_cast<std::ptrdiff_t>(i),
                                  packets.begin() + static_cast<std::ptrdiff_t>(std::min(packets.size(), i + 3)));
    appendRaw(1, dealImage(key, h++, true, part, 1));
  }
  CDealDBF table;
  ASSERT_EQ(table.open(w_, 1), link::kLinkOk);
  ASSERT_EQ(table.read(w_, {{key, key}}), 1);
  const CTagPool& pool = table.visits[0].pool;
  // A single tag read shows that the reader kept what came before the gap and dropped the second
  // tag.
  ASSERT_EQ(pool.count(), 1u);
  EXPECT_EQ(pool.record(0)->text, "first");
}

TEST_F(RecordFormatTest, TheFirstTagOfAnEmptyPoolIsKey1000AndIsStored) {
  makeTable(1, 2);
  CDealDBF table;
  ASSERT_EQ(table.open(w_, 1), link::kLinkOk);
  COneVisit v;
  v.patient = 31;
  v.visit = 59193;
  v.groups.push_back(groupOf(1, {}, {elementOf(medicine(1, 1, 1))}));
  ASSERT_EQ(table.writeVisit(w_, &v), 0);
  table.visits.clear();
  ASSERT_EQ(table.read(w_, {{v.key(), v.key()}}), 1);
  COneVisit& read = table.visits[0];
  ASSERT_EQ(read.pool.count(), 0u);
  // An empty pool hands out 1000 as its first key.
  ASSERT_EQ(read.pool.nextKey(), 1000u);

  // A tag element of this visit with its text in a new pool record.
  TagRecord t;
  t.dataType = 1;
  t.tagNo = 197;
  t.refCount = 1;
  // Taking the key from nextKey makes it match the 1000 that setTagKey writes into the tag packet.
  t.key = TagRecord::keyBytes(read.pool.nextKey());
  t.text = "\x8E\x77\x93\xB1";  // Shift-JIS
  read.pool.append(t);
  Packet tag = packetOf({197, 0, 0, 1});
  setTagKey(tag, 1000);
  // The owner carries this visit's patient and visit, so the tag's text belongs in this visit's
  // own pool.
  ASSERT_TRUE(encodeTagOwner(TagOwner{1, 1, 7, read.patient, read.visit}, &tag));
  read.groups[0].elements.push_back(elementOf(tag));
  ASSERT_EQ(table.writeVisit(w_, &read), 0);

  table.visits.clear();
  ASSERT_EQ(table.read(w_, {{v.key(), v.key()}}), 1);
  const COneVisit& again = table.visits[0];
  ASSERT_EQ(again.pool.count(), 1u);
  EXPECT_EQ(again.pool.record(0)->keyValue(), 1000u);
  EXPECT_EQ(again.pool.record(0)->text, t.text);
  // After the pool is read back, nextKey moves past the stored key, to 1001.
  EXPECT_EQ(again.pool.nextKey(), 1001u);
  EXPECT_EQ(tagKey(again.groups[0].elements.back().packet()), 1000);
  // The pool record is flagged: the visit holds one packet record and one pool record.
  EXPECT_EQ(again.records.size(), 2u);
  EXPECT_TRUE(again.records[1].isTagPool());
}

TEST_F(RecordFormatTest, ShrunkVisitsMarkTheirSurplusRecordsDeleted) {
  makeTable(1, 1);
  CDealDBF table;
  ASSERT_EQ(table.open(w_, 1), link::kLinkOk);
  COneVisit v;
  v.patient = 5;
  v.visit = 100;
  std::vector<CDealElement> many;
  for (int i = 0; i < 11; ++i) many.push_back(elementOf(medicine(i + 1, 2, 1)));
  // The groupOf header plus 11 medicines make 12 packets, and at three packets a record that is 4
  // records.
  v.groups.push_back(groupOf(1, {}, many));  // 12 packets: 4 records
  ASSERT_EQ(table.writeVisit(w_, &v), 0);
  COneVisit neighbour;
  neighbour.patient = 5;
  neighbour.visit = 101;
  neighbour.groups.push_back(groupOf(1, {}, {elementOf(medicine(99, 1, 1))}));
  ASSERT_EQ(table.writeVisit(w_, &neighbour), 0);
  // The visit's four records plus the neighbour's one make 5.
  ASSERT_EQ(liveRecords(table).size(), 5u);

  table.visits.clear();
  ASSERT_EQ(table.read(w_, {{v.key(), v.key()}}), 1);
  COneVisit& read = table.visits[0];
  ASSERT_EQ(read.recnos.size(), 4u);
  // Keeps the header and the first three medicines, codes 1 to 3.
  read.groups[0].elements.resize(4);  // header and three medicines: 2 records
  ASSERT_EQ(table.writeVisit(w_, &read), 0);
  // Two records are rewritten and the two surplus ones are no longer live: 5 − 4 + 2 = 3.
  EXPECT_EQ(liveRecords(table).size(), 3u);

  table.visits.clear();
  // The range covers both visits. The neighbour must still read as its header plus its one
  // medicine.
  ASSERT_EQ(table.read(w_, {{{5, 100}, {5, 101}}}), 2);
  ASSERT_EQ(table.visits[0].groups[0].elements.size(), 4u);
  EXPECT_EQ(elementCode(table.visits[0].groups[0].elements[3].packet()), 3);
  EXPECT_EQ(table.visits[1].groups[0].elements.size(), 2u);
}

TEST_F(RecordFormatTest, DeletionByApiLeavesDeletedHistoryRecords) {
  makeTable(1, 1);
  CDealDBF table;
  ASSERT_EQ(table.open(w_, 1), link::kLinkOk);
  COneVisit v;
  v.patient = 6;
  v.visit = 200;
  v.groups.push_back(groupOf(1, {}, {elementOf(medicine(1, 1, 1)), elementOf(medicine(2, 1, 1))}));
  ASSERT_EQ(table.writeVisit(w_, &v), 0);
  const auto before = liveRecords(table);
  ASSERT_EQ(before.size(), 1u);

  table.visits.clear();
  ASSERT_EQ(table.read(w_, {{v.key(), v.key()}}), 1);
  // Index 0 is the header, so index 2 is the second medicine, the one with code 2.
  table.visits[0].groups[0].elements[2].state = kStateDeletedByApi;
  ASSERT_EQ(table.writeVisit(w_, &table.visits[0]), 0);
  const auto after = liveRecords(table);
  ASSERT_EQ(after.size(), 1u);
  // The old record number now holds the deleted history; the new record was appended.
  EXPECT_EQ(after.count(before.begin()->first), 0u);

  table.visits.clear();
  ASSERT_EQ(table.read(w_, {{v.key(), v.key()}}), 1);
  const auto& elements = table.visits[0].groups[0].elements;
  // The deleted medicine is not read back; only the header and the code-1 medicine remain.
  ASSERT_EQ(elements.size(), 2u);
  EXPECT_EQ(elementCode(elements[1].packet()), 1);
}

TEST_F(RecordFormatTest, RangesReadInBatchesAndHonourTheVisitLimit) {
  // Kind 2 with one DCONT field gives three packets a record. Eight medicines plus a header make
  // nine packets, which is three records a visit.
  makeTable(2, 1);
  CDealDBF table;
  ASSERT_EQ(table.open(w_, 2), link::kLinkOk);
  // 30 visits of 3 records each: 90 records, more than two read batches.
  for (std::uint32_t i = 0; i < 30; ++i) {
    COneVisit v;
    // Patients 1000 to 1002 and visits 500 to 509, so keys rise with i and the read order should
    // match i.
    v.patient = 1000 + i / 10;
    v.visit = 500 + i % 10;
    std::vector<CDealElement> es;
    for (int k = 0; k < 8; ++k) es.push_back(elementOf(medicine(static_cast<int>(i * 10) + k, 1, 1)));
    v.groups.push_back(groupOf(1, {}, es));
    ASSERT_EQ(table.writeVisit(w_, &v), 0);
  }
  table.visits.clear();
  ASSERT_EQ(table.read(w_, {{{1000, 0}, {1002, 0xFFFFFF}}}), 30);
  for (std::uint32_t i = 0; i < 30; ++i) {
    const COneVisit& v = table.visits[i];
    EXPECT_EQ(v.key(), (VisitKey{1000 + i / 10, 500 + i % 10}));
    EXPECT_EQ(v.recnos.size(), 3u);
    ASSERT_EQ(v.groups.size(), 1u);
    EXPECT_EQ(v.groups[0].elements.size(), 9u);
    // Element 8 is the last medicine written, k = 7.
    EXPECT_EQ(elementCode(v.groups[0].elements[8].packet()), i * 10 + 7);
  }
  table.visits.clear();
  // Three visits, 503 to 505, come from the first range and two, 500 and 501, from the second.
  // Index 3 is the first visit of the second range.
  ASSERT_EQ(table.read(w_, {{{1001, 503}, {1001, 505}}, {{1002, 9}, {1002, 501}}}), 5);
  EXPECT_EQ(table.visits[3].key(), (VisitKey{1002, 500}));
  table.visits.clear();
  // The limit stops the read after four visits in key order, patient 1000 visits 500 to 503.
  ASSERT_EQ(table.read(w_, {{{1000, 0}, {1002, 0xFFFFFF}}}, 4), 4);
  EXPECT_EQ(table.visits[3].key(), (VisitKey{1000, 503}));
  table.visits.clear();
  // A range with no records yields zero visits rather than an error.
  EXPECT_EQ(table.read(w_, {{{7, 0}, {7, 9}}}), 0);
}

TEST_F(RecordFormatTest, ExaminationRecordsInBothFormats) {
  makeTable(5, 4);
  const VisitKey key{88, 59193};
  // An old-format record written through the table operations directly.
  std::string items;
  for (int i = 0; i < 3; ++i) {
    // Each 21-byte item has its number 1 to 3 at byte 0 and 15 bytes of text from offset 6.
    std::string item(21, '\0');
    item[0] = static_cast<char>(1 + i);
    item.replace(6, 15, "&HB=12.5       ");
    items += item;
  }
  // Old image: a zero byte, then patient, then visit, then the 4-byte value 7, then the items
  // padded to 63 × 4 bytes.
  std::string old = std::string("\x00", 1) + link::littleEndian(key.patient, 4) +
                    link::littleEndian(key.visit, 3) + link::littleEndian(7, 4) + items +
                    std::string(63 * 4 - items.size(), '\0');
  appendRaw(5, old);
  CDealDBF table;
  ASSERT_EQ(table.open(w_, 5), link::kLinkOk);
  ASSERT_EQ(table.read(w_, {{key, key}}), 1);
  COneVisit& read = table.visits[0];
  // f 0 marks a visit read in the old format.
  EXPECT_EQ(read.f, 0);
  ASSERT_EQ(read.groups.size(), 3u);
  // Each old item is read as a group of its own.
  EXPECT_EQ(read.groups[2].elements[0].size, kOldItemSize);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&read.groups[1].elements[0].bytes[6]), 7), "&HB=12.");
  // A visit in the old format is refused on write with −1.
  EXPECT_EQ(table.writeVisit(w_, &read), -1);

  // New format: written by the encoder, one 30-byte item per M field.
  COneVisit v;
  v.patient = 89;
  v.visit = 59193;
  for (int i = 0; i < 6; ++i) {
    COneShoho g;
    CDealElement e;
    // Each new item is kNewItemSize bytes. Byte 0 numbers it 1 to 6, and the bytes set below are
    // checked after the read.
    e.size = kNewItemSize;
    e.bytes[0] = static_cast<std::uint8_t>(i + 1);
    e.bytes[21] = static_cast<std::uint8_t>(i);
    e.bytes[22] = 9;
    e.bytes[23] = 30;
    e.bytes[29] = 0xEE;
    g.elements.push_back(e);
    v.groups.push_back(g);
  }
  ASSERT_EQ(table.writeVisit(w_, &v), 0);
  table.visits.clear();
  ASSERT_EQ(table.read(w_, {{v.key(), v.key()}}), 1);
  const COneVisit& back = table.visits[0];
  // f 1 marks the new format.
  EXPECT_EQ(back.f, 1);
  EXPECT_EQ(back.recnos.size(), 2u);  // four items a record
  ASSERT_EQ(back.groups.size(), 6u);
  // Records of one examination visit are taken latest first.
  EXPECT_EQ(back.groups[0].elements[0].bytes[0], 5);
  // Items 5 and 6 from the later record come first, so group 2 is item 1 from the earlier record.
  EXPECT_EQ(back.groups[2].elements[0].bytes[0], 1);
  EXPECT_EQ(back.groups[2].elements[0].bytes[29], 0xEE);
  EXPECT_EQ(back.groups[2].elements[0].bytes[23], 30);
}

TEST_F(RecordFormatTest, AnOutputTableTakesEveryRecordAsNew) {
  makeTable(1, 2);
  CDealDBF source;
  ASSERT_EQ(source.open(w_, 1), link::kLinkOk);
  COneVisit v;
  v.patient = 3;
  v.visit = 0xFFFFFF;  // the TagMaster: only its pool
  TagRecord t;
  t.dataType = 1;
  t.tagNo = 103;
  t.refCount = 2;
  for (int i = 0; i < 3; ++i) {
    // Each key is taken from nextKey before its append, so the three tags get distinct keys.
    t.key = TagRecord::keyBytes(v.pool.nextKey());
    t.text = "shared " + std::to_string(i);
    v.pool.append(t);
  }
  ASSERT_EQ(source.writeVisit(w_, &v), 0);
  source.visits.clear();
  // The TagMaster is read back alone by its key for patient 3, and it has no packet groups.
  ASSERT_EQ(source.read(w_, {{tagMasterKey(3), tagMasterKey(3)}}), 1);
  ASSERT_EQ(source.visits[0].pool.count(), 3u);
  EXPECT_TRUE(source.visits[0].groups.empty());

  CDealDBF out;
  // The output table takes the source's field layout and gets its own data and index files.
  ASSERT_EQ(out.createOutput(w_, 1, "COPY.DBF", "COPY.NDX", source.layout().fields), link::kLinkOk);
  // The visit read from the source has no records in the new table, so all of its records are
  // written as new ones.
  ASSERT_EQ(out.writeVisit(w_, &source.visits[0]), 0);
  ASSERT_EQ(out.read(w_, {{tagMasterKey(3), tagMasterKey(3)}}), 1);
  EXPECT_EQ(out.visits[0].pool.count(), 3u);
  EXPECT_EQ(out.visits[0].pool.record(2)->text, "shared 2");
  // Equal pool streams mean the pool bytes pass through the copy unchanged.
  EXPECT_EQ(out.visits[0].poolAsRead, source.visits[0].poolAsRead);
}

TEST_F(RecordFormatTest, AFailedWriteStopsTheVisitAndIsTraced) {
  makeTable(1, 1);
  CDealDBF table;
  COneVisit v;
  v.patient = 1;
  v.visit = 1;
  v.recnos = {999};  // a record number the table does not have
  v.groups.push_back(groupOf(1, {}, {elementOf(medicine(1, 1, 1))}));

  // A table that is not open takes nothing.
  EXPECT_EQ(table.writeVisit(w_, &v), -1);
  ASSERT_FALSE(traceEntries().empty());
  EXPECT_EQ(traceEntries().back().title, "DBF書込みエラー");
  EXPECT_EQ(traceEntries().back().text, "来院のDBFへの書き出しを中止します。");

  // Records the visit was not read from are not the visit's records in the table: the write
  // is refused whole, as a visit changed since it was read, and says so.
  ASSERT_EQ(table.open(w_, 1), link::kLinkOk);
  // The table is open now, but record 999 does not belong to the visit.
  EXPECT_EQ(table.writeVisit(w_, &v), -1);
  // lastResult tells this refusal apart from the write to a table that was not open.
  EXPECT_EQ(table.lastResult(), link::kGroupChanged);
  EXPECT_EQ(traceEntries().back().title, "DBF書込みエラー");
  EXPECT_EQ(traceEntries().back().text,
            std::string(kVisitChangedText) + " (0x00000001000001)");
}

// Random visits written through the encoder and read back through the decoder come back
// with the same packets, prescription fields, day totals and tag texts.
TEST_F(RecordFormatTest, RandomVisitsRoundTrip) {
  makeTable(1, 4);
  CDealDBF table;
  ASSERT_EQ(table.open(w_, 1), link::kLinkOk);
  // A fixed seed makes every run write the same visits.
  std::mt19937 rng(7);
  std::vector<COneVisit> written;
  for (int n = 0; n < 40; ++n) {
    COneVisit v;
    v.patient = static_cast<std::uint32_t>(1 + rng() % 20);
    // Visits n × 8 + 1 differ for every n, so each key is unique whatever patient is drawn.
    v.visit = static_cast<std::uint32_t>(n * 8 + 1);
    const int groups = 1 + static_cast<int>(rng() % 3);
    for (int g = 1; g <= groups; ++g) {
      PrescriptionFields f;
      f.department = static_cast<std::uint8_t>(rng() % 30);
      f.time = static_cast<std::uint16_t>(rng() % 2400);
      f.insurance = static_cast<std::uint32_t>(rng() % 0xFFFFFF);
      f.doctor = static_cast<std::uint16_t>(rng() % 99);
      f.diseases.resize(2 + rng() % 10);
      for (auto& d : f.diseases) d = static_cast<std::uint16_t>(1 + rng() % 5000);
      f.year = static_cast<std::uint8_t>(rng() % 30);
      f.month = static_cast<std::uint8_t>(1 + rng() % 12);
      f.day = static_cast<std::uint8_t>(1 + rng() % 28);
      f.executed = rng() % 2;
      // Every group holds an element: a group of headers only would run into the next
      // group's headers, and one run of headers opens one group.
      std::vector<CDealElement> es;
      // Each group gets 1 to 9 medicines, with the group number in the number byte and i as the
      // sequence.
      const int count = 1 + static_cast<int>(rng() % 9);
      for (int i = 0; i < count; ++i) {
        CDealElement e = elementOf(medicine(static_cast<int>(1 + rng() % 9000), 1, g, i));
        // Totals of 1 to 400 days include some above 127, so the split and merge paths are
        // exercised.
        e.dayTotal = static_cast<std::uint32_t>(1 + rng() % 400);
        es.push_back(e);
      }
      if (rng() % 2) {
        TagRecord t;
        t.dataType = 1;
        t.tagNo = 196;
        t.refCount = 1;
        t.key = TagRecord::keyBytes(v.pool.nextKey());
        t.text = std::string(1 + rng() % 60, static_cast<char>('a' + rng() % 26));
        v.pool.append(t);
        // A tag packet for group g that points at the pool record just appended and is owned by
        // this visit.
        Packet tag = packetOf({197, 0, 0, g});
        setTagKey(tag, static_cast<std::uint16_t>(t.keyValue()));
        encodeTagOwner(TagOwner{1, 1, 7, v.patient, v.visit}, &tag);
        es.push_back(elementOf(tag));
      }
      v.groups.push_back(groupOf(static_cast<std::uint8_t>(g), f, es));
    }
    ASSERT_EQ(table.writeVisit(w_, &v), 0);
    written.push_back(v);
  }
  for (const auto& v : written) {
    table.visits.clear();
    ASSERT_EQ(table.read(w_, {{v.key(), v.key()}}), 1);
    const COneVisit& r = table.visits[0];
    ASSERT_EQ(r.groups.size(), v.groups.size());
    for (std::size_t g = 0; g < v.groups.size(); ++g) {
      const auto& a = v.groups[g].elements;
      const auto& b = r.groups[g].elements;
      EXPECT_EQ(r.groups[g].number, v.groups[g].number);
      // On a mismatch, the message names the visit key and the group.
      ASSERT_EQ(b.size(), a.size()) << keyString(v.key()) << " group " << g;
      for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(b[i].packet()[0], a[i].packet()[0]);
        EXPECT_EQ(elementCode(b[i].packet()), elementCode(a[i].packet()));
        // Day totals are only compared for kind 33, the medicine packets written here.
        if (a[i].kind() == 33) {
          EXPECT_EQ(b[i].dayTotal, a[i].dayTotal);
        }
        // groupOf only sets the prescription on non-header elements, so headers are left out of
        // this check.
        if (a[i].kind() != kKindHeader) {
          EXPECT_EQ(b[i].prescription, a[i].prescription);
        }
        if (a[i].kind() == kKindTag) {
          // Each side's tag text is looked up in its own pool through the key stored in its tag
          // packet.
          const auto at = r.pool.find(TagRecord::keyBytes(tagKey(b[i].packet())));
          ASSERT_TRUE(at);
          EXPECT_EQ(r.pool.record(*at)->text, v.pool.record(*v.pool.find(TagRecord::keyBytes(tagKey(a[i].packet()))))->text);
        }
      }
    }
  }
}

TEST_F(RecordFormatTest, TheClinicFixtureWritesReadableTables) {
  // The fixture program writes into the same data directory that the server serves.
  const auto run = testing::runProgram(
      (testing::binDir() / "clinic-fixture").string(),
      {"--data", server_->dataDir().string(), "--visits", "60", "--seed", "3"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("DEAL: 61 visits"), std::string::npos) << run.out;

  CDealDBF deal;
  ASSERT_EQ(deal.open(w_, 1), link::kLinkOk);
  // The full key range returns all 61 visits, and the TagMaster of patient 3 is among them.
  ASSERT_EQ(deal.read(w_, {{{0, 0}, {0xFFFFFFFF, 0xFFFFFF}}}), 61);
  std::map<VisitKey, const COneVisit*> byKey;
  for (const auto& v : deal.visits) byKey[v.key()] = &v;
  ASSERT_TRUE(byKey.count(tagMasterKey(3)));
  const COneVisit& master = *byKey[tagMasterKey(3)];
  EXPECT_TRUE(master.groups.empty());
  EXPECT_GE(master.pool.count(), 6u);

  // Each of these counters must end up positive, so the fixture covers DO packets, own and shared
  // tags, and long courses.
  std::size_t doPackets = 0, ownTags = 0, sharedTags = 0, longCourses = 0;
  for (const auto& v : deal.visits) {
    if (v.key() == tagMasterKey(3)) continue;
    ASSERT_FALSE(v.groups.empty());
    for (const auto& g : v.groups) {
      ASSERT_EQ(g.elements.front().kind(), kKindHeader);
      for (const auto& e : g.elements) {
        if (e.kind() == kKindDo) {
          ++doPackets;
          const DoPacket d = decodeDo(e.packet());
          // A DO packet must point at another, earlier visit of the same patient that is present
          // in the table.
          ASSERT_TRUE(byKey.count(VisitKey{v.patient, d.formerVisit})) << keyString(v.key());
          EXPECT_LT(d.formerVisit, v.visit);
        }
        if (packetClass(e.kind()) == kClassTag) {
          const auto owner = decodeTagOwner(e.packet());
          ASSERT_TRUE(owner);
          // A tag owned by this visit keeps its text in this visit's pool; any other tag keeps it
          // in the TagMaster's pool.
          const COneVisit& holder = ownerIs(*owner, v.key()) ? v : master;
          ++(ownerIs(*owner, v.key()) ? ownTags : sharedTags);
          const auto at = holder.pool.find(TagRecord::keyBytes(tagKey(e.packet())));
          ASSERT_TRUE(at) << keyString(v.key());
          EXPECT_FALSE(holder.pool.record(*at)->text.empty());
        }
        // A total above 127 can only come from merged packets, since one packet holds at most 127
        // days.
        if (e.dayTotal > 127 && packetClass(e.kind()) == kClassOrdinary) ++longCourses;
      }
    }
  }
  EXPECT_GT(doPackets, 0u);
  EXPECT_GT(ownTags, 0u);
  EXPECT_GT(sharedTags, 0u);
  EXPECT_GT(longCourses, 0u);
  deal.close(w_);

  // The fixture must also have filled kinds 2 to 5, and kind 5 must hold both formats.
  for (int kind : {2, 3, 4, 5}) {
    CDealDBF table;
    ASSERT_EQ(table.open(w_, kind), link::kLinkOk) << kind;
    EXPECT_GT(table.read(w_, {{{0, 0}, {0xFFFFFFFF, 0xFFFFFF}}}), 0) << kind;
    if (kind == 5) {
      std::size_t oldFormat = 0, newFormat = 0;
      for (const auto& v : table.visits) ++(v.f == 1 ? newFormat : oldFormat);
      EXPECT_GT(oldFormat, 0u);
      EXPECT_GT(newFormat, 0u);
    }
    table.close(w_);
  }
}

TEST(ClinicFixtureTest, VisitsFollowFromTheSeedAlone) {
  for (int kind : {1, 5}) {
    // Two generators with the same seed must build byte-identical visits and pool streams.
    std::mt19937 a(99), b(99);
    const COneVisit x = fixture::makeVisit(kind, 17, 5, 1234, a);
    const COneVisit y = fixture::makeVisit(kind, 17, 5, 1234, b);
    EXPECT_EQ(x.key(), y.key());
    EXPECT_EQ(x.pool.stream, y.pool.stream);
    ASSERT_EQ(x.groups.size(), y.groups.size());
    for (std::size_t g = 0; g < x.groups.size(); ++g) {
      ASSERT_EQ(x.groups[g].elements.size(), y.groups[g].elements.size());
      for (std::size_t i = 0; i < x.groups[g].elements.size(); ++i) {
        EXPECT_EQ(x.groups[g].elements[i].bytes, y.groups[g].elements[i].bytes);
      }
    }
  }
  // Visit keys are distinct and their codes valid dates.
  std::map<VisitKey, std::size_t> seen;
  for (std::size_t i = 0; i < 500; ++i) {
    // Keys from visitKeyOf must be distinct for 500 indices, and each visit code must decode to a
    // date that encodes back to the same code.
    const VisitKey k = fixture::visitKeyOf(i, 40);
    EXPECT_TRUE(seen.emplace(k, i).second) << i;
    const VisitDate d = decodeVisitCode(k.visit);
    std::uint32_t code = 0;
    EXPECT_EQ(encodeVisitCode(d, &code), kVisitCodeOk);
    EXPECT_EQ(code, k.visit);
  }
}

}  // namespace
}  // namespace qor::record
