/*
 * Checks the decoding library case by case: raw values in text form are parsed into bytes, decoded
 * into Shift-JIS text by the date, time, number and family-list decoders, dispatched by table and
 * field name, and 32-bit times are split into calendar fields and rebuilt. Most tests are tables
 * of cases run in a loop, and each failure prints its input. The time tests share a fixture that
 * sets the TZ variable per test and restores it afterwards, so their expectations hold in any
 * machine zone.
 */
#include "coding_utils/decoders.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "platform/text/text.h"

namespace qor::coding {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Shift-JIS bytes of a UTF-8 literal, for readable expectations.
std::string sjis(const char* utf8) { return text::utf8ToSjis(utf8); }

// Text starting with "0x" is read as hexadecimal pairs. Other text is read as a decimal number
// whose bytes come low byte first, up to and including the first zero byte. For example, 258 is
// 0x102, which gives 0x02, 0x01 and then the zero byte.
TEST(RawValueTest, HexadecimalPairsOrDecimalBytes) {
  struct Case {
    const char* text;
    Bytes bytes;
  };
  // Leading spaces are skipped and decimal reading stops at the first non-digit, so "  7x" reads
  // as 7 and "abc" reads as 0. The value -1 shows as four 0xFF bytes before the zero byte.
  const Case cases[] = {
      {"0x680407", {0x68, 0x04, 0x07}},
      {"0xABcd", {0xAB, 0xCD}},
      {"0x12zz34", {0x12}},        // reading stops at a pair that is not hexadecimal
      {"0x123", {0x12}},           // an odd last digit is no pair
      {"0x", {}},
      {"", {}},
      {"0", {0x00}},
      {"200", {0xC8, 0x00}},
      {"258", {0x02, 0x01, 0x00}},
      {"256", {0x00}},             // bytes up to the first zero byte from the low end
      {"16909060", {0x04, 0x03, 0x02, 0x01, 0x00}},
      {"-1", {0xFF, 0xFF, 0xFF, 0xFF, 0x00}},
      {"  7x", {0x07, 0x00}},
      {"abc", {0x00}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseRawValue(c.text), c.bytes) << '"' << c.text << '"';
}

// Each decoder called with a value and a format, compared with the expected Shift-JIS text.
struct DecoderCase {
  // Every decoder takes the raw value and then the format pattern, so one table can mix all of
  // them.
  std::string (*decoder)(std::string_view, std::string_view);
  const char* value;
  std::string format;
  std::string expected;
};

// In these dates the first byte is the year since 1900 (0x68 is 104, giving 2004), then the month
// and the day. Doubled month and day letters pad with zeros and single ones do not. "yy" gives the
// year within the century padded with a space, and a space in the pattern is copied as it stands.
TEST(DecoderTest, DatesTimesAndNumbers) {
  // The hour 0 shows as 12 am and 13 as 1 pm, and two-byte times always have 0 seconds. decodeHex
  // ignores its format. The percentage keeps the low seven bits, so 0x9E (158) and 0x1E both give
  // 30. Decimal 59193 is 0xE739, stored low byte first as 39 E7 00, the same bytes as the first
  // visit case.
  const DecoderCase cases[] = {
      {decodeDate, "0x680407", "", "2004/04/07"},
      {decodeDate, "0x680407", "yy.m.d", " 4.4.7"},
      {decodeDate, "0x680407", "YYYY-MM-DD", "2004-04-07"},   // the pattern is lowered first
      {decodeDate, "0x680407", " m/ d", " 4/ 7"},
      {decodeDate, "0x000000", "", "   0/00/00"},
      {decodeDate, "0x000107", "", "1900/01/07"},               // year 0 only with month 0
      {decodeDate, "0x6804", "", "2004/04/00"},                 // missing bytes read 0
      {decodeDate, "0x680407", sjis("yyyy年mm月dd日"), sjis("2004年04月07日")},
      // Double-byte characters whose second byte looks like a token letter stay whole.
      {decodeDate, "0x680407", sjis("mm士dd仕"), sjis("04士07仕")},
      {decodeDate, "", "", ""},
      {decodeDate, "0x", "", ""},
      {decodeMonth, "0x6804", "", "2004/04"},
      {decodeMonth, "0x6804", "yy/m", " 4/4"},
      {decodeDay, "0x07", "", "07"},
      {decodeDay, "0x1F", "d", "31"},
      {decodeDay, "7", " d", " 7"},
      {decodeTime, "0x0D05", "", "13:05"},
      {decodeTime, "0x0D05", "h:mm (am/pm)", "1:05 pm"},
      {decodeTime, "0x0005", "h:mm(AM/PM)", "12:05am"},
      {decodeTime, "0x0C00", "hh (am/pm)", "12 pm"},
      {decodeTime, "0x0B3B", "h:m (am/pm)", "11:59 am"},
      {decodeTime, "0x0905", " h: m:ss", " 9: 5:00"},
      {decodeTime, "0x0905", "s", "0"},
      {decodeHex, "0x12abCD", "", "12abcd"},
      {decodeHex, "0x0001", "ignored", "0001"},
      {decodeHex, "10", "", "0a00"},
      {decodePercentage, "0x9E", "", "30%"},
      {decodePercentage, "0x1E", "", "30%"},
      {decodePercentage, "0xFF", "", "127%"},
      {decodeVisit, "0x39E700", "", "2004/04/07"},
      {decodeVisit, "0x39E7", "yyyy.m.d", "2004.4.7"},
      {decodeVisit, "0x39E70000AA", "", "2004/04/07"},           // at most four bytes count
      {decodeVisit, "0x000000", "", "1985/01/00"},
      {decodeVisit, "59193", "", "2004/04/07"},
  };
  for (const DecoderCase& c : cases) {
    EXPECT_EQ(c.decoder(c.value, c.format), c.expected)
        << c.value << " with '" << c.format << "'";
  }
}

// In these cases the entry width is the byte count divided by ten: forty bytes give four-byte
// entries and thirty give three-byte ones. Each entry prints its relation name, or "/" and the
// decimal code when there is none, followed by its number.
TEST(DecoderTest, FamilyList) {
  // Tracing the first case: 0x0100012C is relation 1 with number 0x00012C, which is 300.
  // 0x63000200 is relation 99, which has no name, so it prints "/99" followed by 512.
  const DecoderCase cases[] = {
      // Four-byte entries: relation code and a three-byte number; the fourth entry has zero
      // second and third bytes and ends the list although its number is not zero.
      {decodeFamilyList, "0x0100012C" "02010000" "63000200" "03000009" "04000100"
                         "00000000" "00000000" "00000000" "00000000" "00000000",
       "", sjis("世帯主300妻65536/99512")},
      // All ten entries present.
      {decodeFamilyList, "0x010001" "020002" "030003" "040004" "050005" "060006" "070007"
                         "080008" "090009" "160010",
       "yyyy", sjis("世帯主1妻2長男3長女4次男5次女6三男7三女8父9四女以上16")},
      {decodeFamilyList, "0x0100010203", "", ""},  // shorter than ten bytes
      {decodeFamilyList, "", "", ""},
  };
  for (const DecoderCase& c : cases) EXPECT_EQ(c.decoder(c.value, c.format), c.expected) << c.value;
}

// Results are capped at 199 bytes, and a double-byte character that would cross the cap is dropped
// whole rather than cut.
TEST(DecoderTest, ResultsStopAtTheLimitWithoutSplittingCharacters) {
  const std::string longLetters(300, 'x');
  EXPECT_EQ(decodeDate("0x680407", longLetters), std::string(199, 'x'));
  std::string manyYears;
  for (int i = 0; i < 100; ++i) manyYears += "yyyy";
  // A hundred "yyyy" tokens would expand to 400 digits, so only the first 199 are kept.
  const std::string years = decodeDate("0x680407", manyYears);
  EXPECT_EQ(years.size(), 199u);
  EXPECT_EQ(years.substr(0, 12), "200420042004");
  // 150 double-byte characters: 99 of them fit.
  std::string wide;
  for (int i = 0; i < 150; ++i) wide += sjis("年");
  // The 150 two-byte characters are 300 bytes. Ninety-nine of them fill 198 bytes, and the
  // hundredth would reach 200.
  EXPECT_EQ(decodeDate("0x680407", wide), wide.substr(0, 198));
  // 120 bytes give 240 digits.
  std::string value = "0x";
  for (int i = 0; i < 120; ++i) value += "ab";
  // The same cap applies to decodeHex, which keeps the first 199 of the 240 hexadecimal digits
  // that follow "0x".
  EXPECT_EQ(decodeHex(value, ""), std::string(value.substr(2, 199)));
}

// decodeField picks a decoder or a code list by table and field, and case is ignored. An empty
// table name matches on the field alone, so DVISIT decodes under "" but not under COMEH. Only the
// first byte is looked up, so decimal 200 parses to C8 00 and gives "/200".
TEST(DecodeTest, ByTableAndField) {
  struct Case {
    const char* table;
    const char* field;
    const char* value;
    const char* format;
    std::string expected;
  };
  const Case cases[] = {
      {"PERSON", "PSEX", "0x01", "", sjis("女")},
      {"", "PSEX", "0x01", "", sjis("女")},
      {"person", "psex", "0x00", "", sjis("男")},
      {"PERSON", "PSEX", "0x02", "", "/2"},
      {"PERSON", "PBIRTH", "0x680407", "", "2004/04/07"},
      {"DEAL", "PSEX", "0x01", "", ""},                  // no row for the pair
      {"PERSON", "PKIND", "200", "", "/200"},
      {"PERSON", "PKIND", "0x01", "", sjis("政")},
      {"PERSON", "PKIND", "0x1F", "", sjis("共")},
      {"COMEH", "CKIND", "0x0A", "", sjis("結")},
      {"COMEH", "CKIND", "0x33", "", sjis("特")},
      {"COMEH", "CKIND", "0x6E", "", sjis("国")},
      {"COMEH", "CKIND", "0x43", "", sjis("国退")},
      {"COMEH", "CKIND", "0x72", "", sjis("自賠")},
      {"COMEH", "CKIND", "0x48", "", sjis("退")},
      {"PERSON", "PRELATION", "0x16", "", sjis("四女以上")},
      {"PERSON", "PRELATION", "0x17", "", "/23"},
      {"COMEH", "CFIRST", "0x05", "", sjis("開始")},
      {"COMEH", "CFIRST", "0x03", "", "/3"},
      {"KEIKA", "KE_TENKI", "0x03", "", sjis("死亡")},
      {"KEIKA", "KE_TENKI", "0x04", "", "/4"},
      {"KEIKA", "KE_KAISHI", "0x680407", "yy.m.d", " 4.4.7"},
      {"HOKNAME", "HO_SHUURYO", "0x680407", "", "2004/04/07"},
      {"COMEH", "CMONTH", "0x6804", "", "2004/04"},
      {"COMEH", "CDATE", "0x07", "", "07"},
      {"COMEH", "CTIME", "0x0D05", "h:mm (am/pm)", "1:05 pm"},
      {"BYOUMEI", "BY_CODE", "0x120159", "", "120159"},
      {"HOKNAME", "HO_JIKORIT", "0x9E", "", "30%"},
      {"", "DVISIT", "0x39E700", "", "2004/04/07"},
      {"COMEH", "CVISIT", "0x39E700", "yy-mm-dd", " 4-04-07"},
      // Twenty bytes: two-byte entries of a relation and a one-byte number.
      {"ADDRESS", "AFAMILY", "0x0207010500000000000000000000000000000000", "",
       sjis("妻7世帯主5")},
      {"PERSON", "PSEX", "", "", ""},
      {"COMEH", "DVISIT", "0x39E700", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decodeField(c.table, c.field, c.value, c.format), c.expected)
        << c.table << "." << c.field << " " << c.value;
  }
}

// The answer is 1 for a table and field pair that decodeField handles in the cases above and 0
// otherwise, again ignoring case.
TEST(DecodeTest, IsDecodeRequired) {
  struct Case {
    const char* table;
    const char* field;
    std::int32_t expected;
  };
  const Case cases[] = {
      {"PERSON", "PBIRTH", 1}, {"", "cvisit", 1},   {"Keika", "Ke_Tenki", 1},
      {"DEAL", "PSEX", 0},     {"COMEH", "DVISIT", 0}, {"", "", 0},
      {"PERSON", "", 0},       {"", "NOSUCH", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isDecodeRequired(c.table, c.field), c.expected) << c.table << "." << c.field;
  }
}

// Runs the time tests in a fixed zone, restoring the process's zone afterwards.
class TimeTest : public ::testing::Test {
 protected:
  // If TZ is unset, previous_ stays empty, so TearDown unsets it again rather than setting it to
  // empty text.
  void SetUp() override {
    if (const char* tz = ::getenv("TZ")) previous_ = tz;
  }
  // tzset() makes the C library reread TZ. Without it, later local-time conversions would keep
  // using the zone of the last test.
  void TearDown() override {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  static void useZone(const char* zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  std::optional<std::string> previous_;
};

TEST_F(TimeTest, FieldsOfLocalTime) {
  // JST-9 is nine hours ahead of UTC and has no summer time. Time 0 is therefore 09:00 on 1
  // January 1970, a Thursday (wday 4).
  useZone("JST-9");
  struct Case {
    std::int32_t time;
    std::int32_t sec, min, hour, mday, mon, year, wday, yday, isdst;
  };
  // The fields follow struct tm: months count from 0, years from 1900 and the day of the year from
  // 0. 2147483647 is 03:14:07 UTC on 19 January 2038, which is 12:14:07 here.
  const Case cases[] = {
      {0, 0, 0, 9, 1, 0, 70, 4, 0, 0},
      {1081267323, 3, 2, 1, 7, 3, 104, 3, 97, 0},
      {-86400, 0, 0, 9, 31, 11, 69, 3, 364, 0},
      {2147483647, 7, 14, 12, 19, 0, 138, 2, 18, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(timeField(c.time, TimeField::sec), c.sec) << c.time;
    EXPECT_EQ(timeField(c.time, TimeField::min), c.min) << c.time;
    EXPECT_EQ(timeField(c.time, TimeField::hour), c.hour) << c.time;
    EXPECT_EQ(timeField(c.time, TimeField::mday), c.mday) << c.time;
    EXPECT_EQ(timeField(c.time, TimeField::mon), c.mon) << c.time;
    EXPECT_EQ(timeField(c.time, TimeField::year), c.year) << c.time;
    EXPECT_EQ(timeField(c.time, TimeField::wday), c.wday) << c.time;
    EXPECT_EQ(timeField(c.time, TimeField::yday), c.yday) << c.time;
    EXPECT_EQ(timeField(c.time, TimeField::isdst), c.isdst) << c.time;
  }
}

TEST_F(TimeTest, SummerTimeFlag) {
  useZone("EST5EDT,M3.2.0,M11.1.0");
  EXPECT_EQ(timeField(1088640000, TimeField::isdst), 1);  // 2004-06-30 20:00 EDT
  EXPECT_EQ(timeField(1088640000, TimeField::hour), 20);
  EXPECT_EQ(timeField(1073000000, TimeField::isdst), 0);  // 2004-01-01 18:33:20 EST
  EXPECT_EQ(timeField(1073000000, TimeField::hour), 18);
}

// Out-of-range fields roll over into the next unit, and a result outside the 32-bit range comes
// back as -1.
TEST_F(TimeTest, FieldsToTimeNormalisesAndRefusesWhatDoesNotFit) {
  useZone("JST-9");
  EXPECT_EQ(timeFromFields(0, 0, 9, 1, 0, 70, 0), 0);
  // An isdst of -1 is accepted as well as 0 and gives the same time in this zone.
  EXPECT_EQ(timeFromFields(3, 2, 1, 7, 3, 104, -1), 1081267323);
  // 32 January 1970 00:00 JST is 31 days after 1 January less nine hours: 2678400 - 32400 =
  // 2646000.
  EXPECT_EQ(timeFromFields(0, 0, 0, 32, 0, 70, 0), 2646000);  // 32 January is 1 February
  // 23:59:60 on 31 December 1969 JST is midnight on 1 January 1970 JST, which is nine hours before
  // the epoch.
  EXPECT_EQ(timeFromFields(60, 59, 23, 31, 11, 69, 0), -32400);  // seconds roll over too
  EXPECT_EQ(timeFromFields(0, 0, 0, 1, 0, 200, 0), -1);         // the year 2100
  EXPECT_EQ(timeFromFields(0, 0, 0, 1, 0, 1, 0), -1);           // the year 1901
  // A round trip through the fields gives the time back.
  for (std::int32_t t : {0, 1081267323, 2000000000, -86400}) {
    // Fields taken from a time rebuild that same time, and a negative time round-trips as well.
    EXPECT_EQ(timeFromFields(timeField(t, TimeField::sec), timeField(t, TimeField::min),
                             timeField(t, TimeField::hour), timeField(t, TimeField::mday),
                             timeField(t, TimeField::mon), timeField(t, TimeField::year),
                             timeField(t, TimeField::isdst)),
              t);
  }
}

}  // namespace
}  // namespace qor::coding
