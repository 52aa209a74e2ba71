/*
 * Checks the packet helpers against hand-written byte images: the class of each kind, which byte
 * gives the prescription number and what the trace hook records for odd header subtypes, the
 * ordinary, date-time, DO and tag-owner fields, prescription headers built and then applied back,
 * and the packed dosage values. Expected images are built with packetOf, which zero-fills every
 * byte not given, so each image lists only its leading bytes. The trace checks clear the trace
 * before each call so that only that call's entries are counted.
 */
#include "record_object/packet.h"

#include <gtest/gtest.h>

#include "record_object/trace.h"

namespace qor::record {
namespace {

// Each int is cast to its low 8 bits and stored from byte 0 on; bytes past the list stay zero.
Packet packetOf(std::initializer_list<int> bytes) {
  Packet p{};
  std::size_t i = 0;
  for (int b : bytes) p[i++] = static_cast<std::uint8_t>(b);
  return p;
}

TEST(PacketTest, ClassesOfKinds) {
  const std::pair<int, PacketClass> cases[] = {
      {120, kClassTag},      {197, kClassTag},      {198, kClassDosage}, {199, kClassHeader},
      {200, kClassDo},       {71, kClassOrdinary},  {150, kClassOrdinary}, {194, kClassOrdinary},
      {1, kClassOrdinary},   {255, kClassOrdinary},
  };
  // Kinds 1 and 255 have no class of their own and so show the fall-back to ordinary.
  for (const auto& [kind, cls] : cases) EXPECT_EQ(packetClass(static_cast<std::uint8_t>(kind)), cls) << kind;
}

TEST(PacketTest, PrescriptionNumberByKindAndSubtype) {
  struct Case {
    Packet p;
    int number;
    const char* traceText;  // nullptr: nothing traced
  };
  //                 0    1  2  3  4  5  6  7  8  9  10 11 12
  const Case cases[] = {
      {packetOf({120, 0, 0, 4, 0, 0, 0, 0, 9, 0, 0, 9}), 4, nullptr},
      {packetOf({197, 0, 0, 5, 0, 0, 0, 0, 9, 0, 0, 9}), 5, nullptr},
      {packetOf({198, 0, 0, 6, 0, 0, 0, 0, 9, 0, 0, 9}), 6, nullptr},
      {packetOf({199, 1, 9, 0, 0, 0, 0, 0, 7, 0, 0, 9}), 7, nullptr},
      {packetOf({199, 2, 8, 0, 0, 0, 0, 0, 7, 0, 0, 9}), 8, nullptr},
      {packetOf({199, 10, 3, 0, 0, 0, 0, 0, 7, 0, 0, 9}), 3, nullptr},
      {packetOf({199, 255, 3, 0, 0, 0, 0, 0, 7, 0, 0, 9}), 7,
       "1992年8月以前のデータです。サポートにお問い合わせください。"},
      {packetOf({199, 0, 3, 0, 0, 0, 0, 0, 7, 0, 0, 9}), 7, "本プログラムがサポートしないフォーマット(00H)です。"},
      {packetOf({199, 11, 3, 0, 0, 0, 0, 0, 7, 0, 0, 9}), 7, "本プログラムがサポートしないフォーマット(0BH)です。"},
      {packetOf({200, 0, 0, 1, 0, 0, 0, 0, 9, 0, 0, 2}), 2, nullptr},
      {packetOf({33, 0, 0, 1, 0, 0, 0, 0, 9, 0, 0, 3}), 3, nullptr},
  };
  // Each case holds a different value in bytes 2, 3, 8 and 11, so the expected number shows which
  // byte was read. For example, subtype 10 gives 3 from byte 2, and subtype 255 falls back to byte
  // 8 (7) and leaves one trace entry.
  for (const auto& c : cases) {
    clearTrace();
    EXPECT_EQ(prescriptionNumber(c.p), c.number) << int(c.p[0]) << "/" << int(c.p[1]);
    const auto entries = traceEntries();
    if (c.traceText == nullptr) {
      EXPECT_TRUE(entries.empty());
    } else {
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].title, "199パケットについての情報");
      EXPECT_EQ(entries[0].text, c.traceText);
    }
  }
  clearTrace();
}

TEST(PacketTest, OrdinaryElementFields) {
  Packet p = packetOf({33, 0x01, 0x02});
  setElementVolume(p, 2.5f);
  EXPECT_EQ(elementCode(p), 0x0102);
  // 2.5f is 0x40200000; stored little-endian in bytes 3-6, it puts 0x00 in bytes 3 and 4, 0x20 in
  // byte 5 and 0x40 in byte 6.
  EXPECT_EQ(p[3], 0x00);  // 2.5f = 0x40200000, little-endian
  EXPECT_EQ(p[5], 0x20);
  EXPECT_EQ(p[6], 0x40);
  EXPECT_FLOAT_EQ(elementVolume(p), 2.5f);
  // Bit 7 is set to show it is masked off: 0x8E & 0x7F = 14.
  p[8] = 0x80 | 14;
  EXPECT_EQ(elementDays(p), 14);

  // The low two bits of 0xFE are 0b10, which reads as 2.
  Packet g = packetOf({71, 0, 5, 0, 0, 0, 0xFE});
  EXPECT_FLOAT_EQ(elementVolume(g), 2.0f);  // bits 0-1 of byte 6
  setElementVolume(g, 1.0f);
  // Writing 1 replaces only bits 0-1: (0xFE & 0xFC) | 1 = 0xFD.
  EXPECT_EQ(g[6], 0xFD);  // the other bits stay

  // Byte 3 holds the year less 1900 (104 gives 2004); bytes 4-7 hold month, day, hour and minute.
  const DateTimePacket dt = decodeDateTime(packetOf({194, 0, 0, 104, 4, 7, 13, 45}));
  EXPECT_EQ(dt.year, 2004);
  EXPECT_EQ(dt.month, 4);
  EXPECT_EQ(dt.day, 7);
  EXPECT_EQ(dt.hour, 13);
  EXPECT_EQ(dt.minute, 45);
}

TEST(PacketTest, DoPacketSplitsTheSourceVisitCode) {
  DoPacket d;
  d.code = 2;
  d.formerVisit = 0xABCDEF;
  d.formerDepartment = 3;
  d.formerPrescription = 4;
  d.days = 0;
  d.indent = 1;
  d.department = 6;
  d.prescription = 9;
  d.sequence = 2;
  const Packet p = encodeDo(d);
  // 0xABCDEF is split: its low 16 bits 0xCDEF go big-endian into bytes 3-4 and its high byte 0xAB
  // into byte 7; code 2 fills bytes 1-2.
  EXPECT_EQ(p, packetOf({200, 0, 2, 0xCD, 0xEF, 3, 4, 0xAB, 0, 1, 6, 9, 2, 0, 0}));
  EXPECT_EQ(decodeDo(p), d);
  EXPECT_FALSE(isDoPacketType1(p));
  EXPECT_TRUE(isDoPacketType1(packetOf({200, 0, 1})));
  // A DO packet's number comes from byte 11.
  EXPECT_EQ(prescriptionNumber(p), 9);
}

TEST(PacketTest, TagOwnerLayoutsAndTheirTexts) {
  struct Case {
    std::uint8_t layout;
    std::uint32_t patient;
    std::uint32_t visit;
    std::initializer_list<int> ownerBytes;  // bytes 8-14
    const char* text;
  };
  const Case cases[] = {
      {7, 0x01020304, 0x0A0B0C, {1, 2, 3, 4, 0x0A, 0x0B, 0x0C}, "0x010203040a0b0c"},
      {5, 0x020304, 0x0B0C, {2, 3, 4, 0x0B, 0x0C, 0, 0}, "0x0203040b0c"},
      {4, 0x0304, 0x0B0C, {3, 4, 0x0B, 0x0C, 0, 0, 0}, "0x03040b0c"},
  };
  for (const auto& c : cases) {
    TagOwner o{1, 1, c.layout, c.patient, c.visit};
    // Bytes 1-2 hold the tag key 0x03E8 (1000); byte 4 is set to 0x55 to show that encodeTagOwner
    // leaves it alone.
    Packet p = packetOf({197, 0x03, 0xE8, 2, 0x55});
    ASSERT_TRUE(encodeTagOwner(o, &p));
    std::size_t i = 8;
    // Layout 5, for example, packs 3 patient bytes then 2 visit bytes from byte 8 and zeroes bytes
    // 13-14.
    for (int b : c.ownerBytes) EXPECT_EQ(p[i++], b) << "layout " << int(c.layout);
    EXPECT_EQ(p[4], 0x55);  // carried
    EXPECT_EQ(tagKey(p), 1000);
    EXPECT_EQ(decodeTagOwner(p), o);
    EXPECT_EQ(ownerKeyText(o), c.text);
    TagOwner parsed{1, 1, c.layout, 0, 0};
    ASSERT_TRUE(parseOwnerKeyText(c.text, &parsed));
    EXPECT_EQ(parsed, o);
    EXPECT_TRUE(ownerIs(o, VisitKey{c.patient, c.visit}));
  }
  // Shorter layouts compare the owner key in their own widths.
  EXPECT_TRUE(ownerIs(TagOwner{1, 1, 5, 0x020304, 0x0B0C}, VisitKey{0x99020304, 0x770B0C}));
  // Layout 7 compares 3 visit bytes, and 0xFFFFFF and 0xFFFFFE differ within them. In the layout-5
  // case above, only the low 3 and 2 bytes are compared, so 0x99020304 matches 0x020304.
  EXPECT_FALSE(ownerIs(TagOwner{1, 1, 7, 3, 0xFFFFFF}, VisitKey{3, 0xFFFFFE}));
  // Layout 6 has no owner.
  Packet bad = packetOf({197, 0, 1, 1, 0, 1, 1, 6});
  // Byte 7 gives layout 6, which is not 4, 5 or 7.
  EXPECT_FALSE(decodeTagOwner(bad));
  TagOwner six{1, 1, 6, 1, 1};
  EXPECT_FALSE(encodeTagOwner(six, &bad));
  EXPECT_EQ(ownerKeyText(six), "");
  EXPECT_FALSE(parseOwnerKeyText("0x0000000100001", &six));
  TagOwner seven{1, 1, 7, 0, 0};
  // The text has no "x", so there is nowhere to start the fields.
  EXPECT_FALSE(parseOwnerKeyText("no marker", &seven));
}

TEST(HeaderTest, ThreeDiseaseHandlesGiveOneSecondHeader) {
  PrescriptionFields f;
  f.diseases = {11, 12, 13};
  const auto headers = buildHeaders(f, 4);
  ASSERT_EQ(headers.size(), 2u);
  // The first two handles go big-endian into bytes 11-14 of subtype 1 and the third opens a
  // subtype-2 header at bytes 3-4. The number 4 sits at byte 8 of subtype 1 and at byte 2 of
  // subtype 2.
  EXPECT_EQ(headers[0], packetOf({199, 1, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 11, 0, 12}));
  EXPECT_EQ(headers[1], packetOf({199, 2, 4, 0, 13, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(HeaderTest, WrittenOrderAndLayoutsOfEverySubtype) {
  PrescriptionFields f;
  f.department = 5;
  f.time = 0x0102;
  f.insurance = 0xA1B2C3;
  f.doctor = 0x0304;
  f.diseases = {1, 2, 3, 4, 5, 6, 7, 8, 9};  // 7 beyond the first two: two subtype-2 headers
  f.year = 16;
  f.month = 4;
  f.day = 7;
  f.order = true;
  f.executed = true;
  f.changeFlag = 2;
  f.sourcePrescription = 3;
  f.inputPerson = 0x1112;
  f.terminal = 0x2122;
  f.inputYearMonth = 0x3132;
  f.inputDayHourMinute = 0x4142;
  const auto h = buildHeaders(f, 9);
  std::vector<int> subtypes;
  for (const auto& p : h) {
    EXPECT_EQ(p[0], kKindHeader);
    subtypes.push_back(p[1]);
    EXPECT_EQ(prescriptionNumber(p), 9);
  }
  // There is no subtype 6 or 9 because the change flag is 2, which writes subtype 8.
  EXPECT_EQ(subtypes, (std::vector<int>{1, 2, 2, 3, 4, 5, 8}));
  // In subtype 1, the department is byte 2, the time bytes 3-4, the insurance little-endian in
  // bytes 5-7, the number byte 8, the doctor bytes 9-10 and the first two handles bytes 11-14.
  EXPECT_EQ(h[0], packetOf({199, 1, 5, 1, 2, 0xC3, 0xB2, 0xA1, 9, 3, 4, 0, 1, 0, 2}));
  EXPECT_EQ(h[1], packetOf({199, 2, 9, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}));
  EXPECT_EQ(h[2], packetOf({199, 2, 9, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(h[3], packetOf({199, 3, 9, 16, 4, 7}));
  // Subtype 4 carries the source prescription in byte 3, then the input person, terminal, input
  // year-month and day-hour-minute, each big-endian, in bytes 4-11.
  EXPECT_EQ(h[4], packetOf({199, 4, 9, 3, 0x11, 0x12, 0x21, 0x22, 0x31, 0x32, 0x41, 0x42}));

  // Applying the headers gives the fields back (the number from the first header).
  PrescriptionFields back;
  std::size_t block = 0;
  for (const auto& p : h) {
    applyHeader(p, block, &back);
    // Counting the subtype-2 headers already applied places the second one's handles after the
    // first's six.
    if (p[1] == 2) ++block;
  }
  // buildHeaders takes the number as an argument, while applyHeader stores it in prescriptionNo,
  // so it is set here before comparing.
  f.prescriptionNo = 9;
  EXPECT_EQ(back, f);
}

TEST(HeaderTest, ChangeFlagHeadersAndIgnoredSubtypes) {
  const std::pair<int, int> flags[] = {{6, 1}, {7, 1}, {8, 2}, {9, 3}};
  for (const auto& [subtype, flag] : flags) {
    PrescriptionFields f;
    // Byte 3 is the source prescription and bytes 4-5 (0x0001) the input person in every
    // change-flag subtype; subtypes 6 and 7 both read as flag 1.
    applyHeader(packetOf({199, subtype, 2, 7, 0, 1}), 0, &f);
    EXPECT_EQ(f.changeFlag, flag) << subtype;
    EXPECT_EQ(f.sourcePrescription, 7) << subtype;
    EXPECT_EQ(f.inputPerson, 1) << subtype;
  }
  PrescriptionFields f;
  for (int subtype : {0, 10, 11, 255}) applyHeader(packetOf({199, subtype, 2, 7, 7, 7, 7}), 0, &f);
  // The unsupported subtypes leave every field at its default.
  EXPECT_EQ(f, PrescriptionFields{});
  PrescriptionFields flag1;
  flag1.changeFlag = 1;
  const auto h = buildHeaders(flag1, 2);
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[1][1], 6);  // subtype 7 is read, never written
  PrescriptionFields flag3;
  flag3.changeFlag = 3;
  EXPECT_EQ(buildHeaders(flag3, 2).back()[1], 9);
}

TEST(DosageTest, PackedValuesBySize) {
  struct Case {
    std::vector<DosageValue> values;
    Packet packet;
  };
  const Case cases[] = {
      {{}, packetOf({198, 0, 1, 2})},
      // codes 1, 2, 3: 0b01'10'11'00 = 0x6C
      {{{1, 0xFE}, {2, 0x0102}, {4, 0x40200000}},
       packetOf({198, 0, 1, 2, 0x6C, 0x00, 0xFE, 0x02, 0x01, 0x00, 0x00, 0x20, 0x40})},
      // eight one-byte values: 0b01010101 twice
      {{{1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}, {1, 6}, {1, 7}, {1, 8}},
       packetOf({198, 0, 1, 2, 0x55, 0x55, 1, 2, 3, 4, 5, 6, 7, 8})},
  };
  for (const auto& c : cases) {
    // The packet is prefilled with 9s to show that encoding rewrites all of bytes 4-14, and that
    // an empty list leaves them zero.
    Packet p = packetOf({198, 0, 1, 2, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9});
    ASSERT_TRUE(encodeDosageValues(c.values, &p));
    EXPECT_EQ(p, c.packet);
    EXPECT_EQ(decodeDosageValues(p), c.values);
    EXPECT_EQ(prescriptionNumber(p), 2);
  }
}

TEST(DosageTest, ValuesThatDoNotFitAreNotStored) {
  Packet p = packetOf({198});
  // Two 4-byte values fill 8 bytes; the third (2 bytes) would run past byte 14.
  ASSERT_TRUE(encodeDosageValues({{4, 1}, {4, 2}, {2, 3}}, &p));
  // The two 4-byte values use 8 of the nine value bytes; the 2-byte value would need 10, so it is
  // dropped without failing.
  EXPECT_EQ(decodeDosageValues(p), (std::vector<DosageValue>{{4, 1}, {4, 2}}));
  EXPECT_FALSE(encodeDosageValues({{3, 1}}, &p));
  EXPECT_FALSE(encodeDosageValues(std::vector<DosageValue>(9, DosageValue{1, 0}), &p));
  // Both rejected calls (size 3, nine values) left the packet as the first call wrote it.
  EXPECT_EQ(decodeDosageValues(p), (std::vector<DosageValue>{{4, 1}, {4, 2}}));  // unchanged
  // A descriptor promising more than the packet holds ends the list at the packet's end.
  const Packet odd = packetOf({198, 0, 0, 0, 0xFF, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  // 0xFF makes every code 3; bytes 6-9 and 10-13 give two values, and a third would need bytes
  // 14-17.
  EXPECT_EQ(decodeDosageValues(odd), (std::vector<DosageValue>{{4, 0x04030201}, {4, 0x08070605}}));
}

}  // namespace
}  // namespace qor::record
