// The new-patient record line and the log entry: the bytes as they go to the files.
#include "tray/patient_record.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "platform/text/text.h"
#include "tray/system_message.h"
#include "tray/tray_log.h"

namespace qor::tray {
namespace {

std::string sjis(const char* utf8) { return text::utf8ToSjis(utf8); }

TEST(PatientRecordTest, FieldsInOrderInShiftJis) {
  PatientValues v;
  v.pidnum = 10001;
  v.kana = sjis("ヤマダ タロウ");
  v.name = sjis("山田　太郎");
  v.birth[0] = 1958;
  v.birth[1] = 4;
  v.birth[2] = 12;
  v.address = sjis("東京都千代田区丸の内１－１－１");
  v.sex = 0;
  v.tel = "03-1234-5678";
  EXPECT_EQ(buildRecord(v),
            sjis("10001,ヤマダ タロウ,山田　太郎,1958/4/12,東京都千代田区丸の内１－１－１,男性,"
                 "03-1234-5678,,\r\n"));
}

TEST(PatientRecordTest, SexIsMaleOnlyForZero) {
  struct Case {
    std::int32_t sex;
    const char* text;
  };
  for (const Case c : {Case{0, "男性"}, Case{1, "女性"}, Case{2, "女性"}, Case{-1, "女性"}}) {
    PatientValues v;
    v.sex = c.sex;
    EXPECT_EQ(buildRecord(v), sjis((std::string("0,,,0/0/0,,") + c.text + ",,,\r\n").c_str()))
        << c.sex;
  }
}

// A long record keeps its whole text and its line end: nothing is cut at any buffer size.
TEST(PatientRecordTest, LongAndCommaValuesAreKeptWhole) {
  PatientValues v;
  v.pidnum = -5;
  v.name = "A,B";
  std::string address;
  for (int i = 0; i < 700; ++i) address += sjis("町");
  v.address = address;
  const std::string line = buildRecord(v);
  EXPECT_GT(line.size(), 1400u);
  EXPECT_EQ(line.substr(0, 12), "-5,,\"A,B\",0/");
  EXPECT_NE(line.find(address), std::string::npos);
  EXPECT_EQ(line.substr(line.size() - 4), ",,\r\n");
}

// Splits one record line the way a CSV reader does (quoted fields, doubled quotes).
std::vector<std::string> readCsvLine(const std::string& line, std::size_t* lineEnd) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  std::size_t i = 0;
  for (; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        fields.back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        fields.back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else if (c == '\r' || c == '\n') {
      break;
    } else {
      fields.back() += c;
    }
  }
  *lineEnd = i;
  return fields;
}

// A text value holding a comma, a double quote, CR or LF is quoted, so that it stays one
// field of one line; a value without them is written byte for byte as it is. Each text
// field is tried, with Shift-JIS text around the special bytes.
TEST(PatientRecordTest, ValuesThatCouldSplitTheRecordAreQuoted) {
  const std::string kanji = sjis("山田");
  struct Case {
    std::string value;
    std::string written;
  };
  const std::vector<Case> cases = {
      {kanji, kanji},
      {"a b;c'd", "a b;c'd"},
      {"A,B", "\"A,B\""},
      {kanji + ",", "\"" + kanji + ",\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"\"", "\"\"\"\""},
      {"line\r\n2,,,", "\"line\r\n2,,,\""},
      {"cr\rOnly", "\"cr\rOnly\""},
      {kanji + "\n" + kanji, "\"" + kanji + "\n" + kanji + "\""},
  };
  using Member = std::string PatientValues::*;
  const std::vector<std::pair<Member, int>> fieldsOf = {
      {&PatientValues::kana, 1}, {&PatientValues::name, 2},
      {&PatientValues::address, 4}, {&PatientValues::tel, 6}};
  for (const auto& [member, column] : fieldsOf) {
    for (const Case& c : cases) {
      SCOPED_TRACE("column " + std::to_string(column) + ": " + c.value);
      PatientValues v;
      v.pidnum = 7;
      v.*member = c.value;
      const std::string line = buildRecord(v);
      std::vector<std::string> expected = {"7", "", "", "0/0/0", "", sjis("男性"), "", "", ""};
      std::string plain;
      for (std::size_t i = 0; i < expected.size(); ++i) {
        plain += (i ? "," : "") + (static_cast<int>(i) == column ? c.written : expected[i]);
      }
      EXPECT_EQ(line, plain + "\r\n");
      std::size_t end = 0;
      expected[static_cast<std::size_t>(column)] = c.value;
      EXPECT_EQ(readCsvLine(line, &end), expected);
      EXPECT_EQ(end, line.size() - 2);
    }
  }
}

TEST(TrayLogTest, EntryIsDateTimeTabMessageCrCrLf) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 8;
  t.tm_sec = 9;
  t.tm_isdst = -1;
  const std::time_t when = std::mktime(&t);
  EXPECT_EQ(TrayLog::entry(when, "write /x/y.csv"), "01/05/26 07:08:09\twrite /x/y.csv\r\r\n");
}

TEST(SystemMessageTest, KnownAndUnknownCodes) {
  EXPECT_EQ(systemMessageText(5), "Access is denied.");
  EXPECT_EQ(systemMessageText(123456), "Unknown error (123456).");
}

}  // namespace
}  // namespace qor::tray
