/*
 * Checks the record-format helpers against fixed cases: kind resolution, layouts derived from
 * field names, visit-code encoding and its ordered validation, key strings and request parsing of
 * each shape, and big-endian index keys. A final test fills and reads the trace log and clears it
 * on both sides. Most tests loop over a case table and stream the input into each failure message,
 * so a failing case names itself.
 */
#include "record_object/record_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record_object/trace.h"

namespace qor::record {
namespace {

using link::FieldDescriptor;

// 0, 6 and -3 check that out-of-range kinds resolve to kind 1 and its files.
TEST(TableKindTest, EveryKindNamesItsFilesAndKeyFields) {
  struct Case {
    int kind;
    int resolved;
    const char* table;
    const char* index;
    const char* patient;
    bool examination;
  };
  const Case cases[] = {
      {1, 1, "DEAL.DBF", "DNUM.NDX", "DIDNUM", false},
      {2, 2, "SETMENU.DBF", "SNUM.NDX", "DIDNUM", false},
      {3, 3, "TAGDIC.DBF", "TNUM.NDX", "DIDNUM", false},
      {4, 4, "HDEAL.DBF", "HNUM.NDX", "DIDNUM", false},
      {5, 5, "MKENSA.DBF", "MKENSA.NDX", "MK_IDNUM", true},
      {0, 1, "DEAL.DBF", "DNUM.NDX", "DIDNUM", false},
      {6, 1, "DEAL.DBF", "DNUM.NDX", "DIDNUM", false},
      {-3, 1, "DEAL.DBF", "DNUM.NDX", "DIDNUM", false},
  };
  for (const auto& c : cases) {
    const TableKind k = tableKind(c.kind);
    EXPECT_EQ(k.kind, c.resolved) << c.kind;
    EXPECT_STREQ(k.table, c.table) << c.kind;
    EXPECT_STREQ(k.defaultIndex, c.index) << c.kind;
    EXPECT_STREQ(k.patientField, c.patient) << c.kind;
    EXPECT_EQ(k.examination, c.examination) << c.kind;
  }
}

// Only "dcont1" and "XCONT" have 'C' as their second character, which gives 2 slot fields and 2 *
// 3 = 6 packets. The record length is 108, and the key length is 2 + 4 = 6.
TEST(RecordLayoutTest, LengthsAndPacketFieldsComeFromNamesNotPositions) {
  // Fields in an unusual order, names in lower case, an extra field of an unknown letter.
  const std::vector<FieldDescriptor> fields = {
      FieldDescriptor::of("dcont1", 'C', 45), FieldDescriptor::of("dflag", 'X', 4),
      FieldDescriptor::of("dvisit", 'V', 4),  FieldDescriptor::of("memo", 'Z', 7),
      FieldDescriptor::of("didnum", 'I', 2),  FieldDescriptor::of("XCONT", 'C', 45),
      FieldDescriptor::of("DSEQ", 'H', 1)};
  const RecordLayout l = layoutOf(1, fields);
  EXPECT_EQ(l.didnumLength, 2u);
  EXPECT_EQ(l.dvisitLength, 4u);
  EXPECT_EQ(l.dcontsNum, 2u);  // every name with C second counts
  EXPECT_EQ(l.slotsPerRecord(), 6u);
  EXPECT_EQ(l.recordLength, 45u + 4 + 4 + 7 + 2 + 45 + 1);
  EXPECT_EQ(l.keyLength(), 6u);

  // With neither key field present, the default lengths of 4 and 3 remain.
  const RecordLayout none = layoutOf(2, {FieldDescriptor::of("OTHER", 'C', 10)});
  EXPECT_EQ(none.didnumLength, 4u);
  EXPECT_EQ(none.dvisitLength, 3u);

  // Of the ten standard fields, only the six MK_MEISAI fields count as slots; the examination
  // layout counts one item per slot field.
  const RecordLayout exam = layoutOf(5, standardFields(5, 6));
  EXPECT_TRUE(exam.examination);
  EXPECT_EQ(exam.dcontsNum, 6u);  // MK_MEISAIn: 'M' fourth
  EXPECT_EQ(exam.slotsPerRecord(), 6u);
  EXPECT_EQ(exam.didnumLength, 4u);
  EXPECT_EQ(exam.dvisitLength, 3u);
}

TEST(VisitCodeTest, EncodesTheDocumentedDate) {
  std::uint32_t code = 0;
  // (2004 - 1985) * 3072 + (4 - 1) * 256 + 7 * 8 + (2 - 1) = 58368 + 768 + 56 + 1 = 59193.
  ASSERT_EQ(encodeVisitCode({2004, 4, 7, 2}, &code), kVisitCodeOk);
  EXPECT_EQ(code, 59193u);
  EXPECT_EQ(decodeVisitCode(code), (VisitDate{2004, 4, 7, 2}));
}

// Each case presets the code to 0xABCDEF, so a failure case can prove the code was not written.
// 2004-02-30 passes because only 30- and 31-day months are told apart.
TEST(VisitCodeTest, ValidationChecksInOrderAndLeavesTheCodeAlone) {
  struct Case {
    VisitDate date;
    int result;
  };
  const Case cases[] = {
      {{1984, 1, 1, 1}, kVisitCodeBadYear},  {{2200, 1, 1, 1}, kVisitCodeBadYear},
      {{1985, 1, 1, 1}, kVisitCodeOk},       {{2199, 12, 31, 8}, kVisitCodeOk},
      {{2004, 13, 1, 1}, kVisitCodeBadMonth}, {{2004, 0, 1, 1}, kVisitCodeBadMonth},
      {{2004, 6, 31, 1}, kVisitCodeBadDay},  {{2004, 7, 31, 1}, kVisitCodeOk},
      {{2004, 2, 30, 1}, kVisitCodeOk},      {{2004, 4, 0, 1}, kVisitCodeBadDay},
      {{2004, 4, 7, 9}, kVisitCodeBadTimes}, {{2004, 4, 7, 0}, kVisitCodeBadTimes},
      // The first failing check decides.
      {{1984, 13, 40, 9}, kVisitCodeBadYear}, {{2004, 13, 40, 9}, kVisitCodeBadMonth},
      {{2004, 6, 31, 9}, kVisitCodeBadDay},
  };
  for (const auto& c : cases) {
    std::uint32_t code = 0xABCDEF;
    EXPECT_EQ(encodeVisitCode(c.date, &code), c.result)
        << c.date.year << "-" << c.date.month << "-" << c.date.day << " #" << c.date.times;
    if (c.result != kVisitCodeOk) {
      EXPECT_EQ(code, 0xABCDEFu);
    } else {
      EXPECT_EQ(decodeVisitCode(code), c.date);
    }
  }
}

TEST(VisitCodeTest, DecodingUsesTheLow24Bits) {
  // High bits set above bit 23 must not change the decoded date.
  EXPECT_EQ(decodeVisitCode(0xFF000000u | 59193u), (VisitDate{2004, 4, 7, 2}));
  EXPECT_EQ(allOnesVisit(3), 0xFFFFFFu);
  EXPECT_EQ(allOnesVisit(2), 0xFFFFu);
  // A six-byte visit field is held in four bytes, so all ones is 0xFFFFFFFF.
  EXPECT_EQ(allOnesVisit(6), 0xFFFFFFFFu);
  EXPECT_EQ(tagMasterKey(3), (VisitKey{3, 0xFFFFFF}));
}

TEST(KeyStringTest, FormatsAndParsesKeysAndRanges) {
  EXPECT_EQ(keyString({3, 0xFFFFFF}), "0x00000003ffffff");
  // 59193 is 0xE739, padded to six digits as "00e739".
  EXPECT_EQ(keyString({0x12AB, 59193}), "0x000012ab00e739");
  EXPECT_EQ(rangeString({1, 2}, {3, 4}), "0x00000001000002-0x00000003000004");
  EXPECT_EQ(rangeString({1, 2}, {3, 4}).size(), 33u);
  EXPECT_EQ(parseKeyString("0x000012AB00E739"), (VisitKey{0x12AB, 59193}));
  // The "0X" prefix passes because the first two characters are not checked.
  EXPECT_EQ(parseKeyString("0X000012ab00e739"), (VisitKey{0x12AB, 59193}));
  // Fourteen characters is too short for a key; in the next case 'g' is not a hexadecimal digit.
  EXPECT_FALSE(parseKeyString("0x000012ab00e7"));
  EXPECT_FALSE(parseKeyString("0x000012ag00e739"));
}

TEST(KeyStringTest, RequestsOfEveryShape) {
  struct Case {
    std::string text;
    std::vector<KeyRange> expected;
    KeyRequestError error;
  };
  const VisitKey a{1, 10}, b{1, 20}, c{2, 5}, d{2, 9}, e{7, 1};
  const Case cases[] = {
      {keyString(a), {{a, a}}, KeyRequestError::kNone},
      {keyString(a) + "," + keyString(c), {{a, a}, {c, c}}, KeyRequestError::kNone},
      {rangeString(a, c), {{a, c}}, KeyRequestError::kNone},
      // A list of ranges is sorted and overlapping ranges are joined.
      {rangeString(c, e) + "," + rangeString(a, b) + "," + rangeString(b, d),
       {{a, e}},
       KeyRequestError::kNone},
      {rangeString(c, d) + "," + rangeString(a, b), {{a, b}, {c, d}}, KeyRequestError::kNone},
      // Reading a range list stops at the first item without "-".
      {rangeString(c, d) + "," + keyString(a) + "," + rangeString(a, b),
       {{c, d}},
       KeyRequestError::kNone},
      {"0x0000zz", {}, KeyRequestError::kMalformed},
      {keyString(a) + ",0xnothex", {}, KeyRequestError::kMalformed},
      {keyString(a) + "-0x12", {}, KeyRequestError::kMalformed},
  };
  for (const auto& cs : cases) {
    KeyRequestError error = KeyRequestError::kNone;
    EXPECT_EQ(parseKeyRequest(cs.text, &error), cs.expected) << cs.text;
    EXPECT_EQ(error, cs.error) << cs.text;
  }
}

// One hundred keys take 1699 characters and pass; the 101st key raises the computed count to 101
// and empties the result.
TEST(KeyStringTest, AListHoldsAtMostOneHundredKeys) {
  auto list = [](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) {
      if (i > 0) text += ",";
      text += keyString({static_cast<std::uint32_t>(i + 1), 8});
    }
    return text;
  };
  KeyRequestError error = KeyRequestError::kNone;
  const auto hundred = parseKeyRequest(list(100), &error);
  EXPECT_EQ(error, KeyRequestError::kNone);
  ASSERT_EQ(hundred.size(), 100u);
  // Key i carries patient i + 1, so the last of the hundred is patient 100.
  EXPECT_EQ(hundred[99].low, (VisitKey{100, 8}));
  EXPECT_TRUE(parseKeyRequest(list(101), &error).empty());
  EXPECT_EQ(error, KeyRequestError::kTooManyKeys);
}

TEST(VisitKeyTest, IndexKeyIsBigEndianInTheFieldLengths) {
  RecordLayout l;
  // The default layout, 4 and 3, gives a 7-byte key.
  EXPECT_EQ(indexKey({0x01020304, 0x0A0B0C}, l), std::string("\x01\x02\x03\x04\x0A\x0B\x0C", 7));
  l.didnumLength = 2;
  l.dvisitLength = 2;
  EXPECT_EQ(indexKey({0x0304, 0x0B0C}, l), std::string("\x03\x04\x0B\x0C", 4));
}

}  // namespace
}  // namespace qor::record

namespace qor::record {
namespace {

// Entries of every length are kept whole: short ones and one longer than any stack buffer.
TEST(TraceTest, EntriesOfEveryLengthAreKeptWhole) {
  // The log is cleared before and after, so entries from other tests neither count here nor leak
  // out.
  clearTrace();
  const std::string longText(2000, 'x');
  trace("Short", "day total %d of %s", 300, "DEAL.DBF");
  trace("Long", "%s|%d", longText.c_str(), 7);
  trace("Empty", "%s", "");
  const std::vector<TraceEntry> entries = traceEntries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].title, "Short");
  EXPECT_EQ(entries[0].text, "day total 300 of DEAL.DBF");
  EXPECT_EQ(entries[1].text, longText + "|7");
  EXPECT_EQ(entries[2].text, "");
  clearTrace();
}

}  // namespace
}  // namespace qor::record
