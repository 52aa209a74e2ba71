/*
 * Reads a TAB-separated patient file into a map keyed by patient number, and makes up a patient
 * for any number the map lacks. loadFile reads the whole file and hands the text to loadText.
 * loadText checks every field of every line, builds a fresh map and swaps it in only after all
 * lines pass, so a failed load leaves the earlier book untouched. find looks a number up and
 * otherwise calls madeUp, which derives each field from the digits of the number, so the same
 * number always gives the same patient.
 */
#include "peers/chart_program/patient_book.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/text/text.h"

namespace qor::chart {
namespace {

// Splits at every TAB and keeps empty fields: "a\t\tb" gives three fields, and a line with no TAB
// gives one.
std::vector<std::string_view> splitTabs(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    std::size_t tab = line.find('\t', start);
    if (tab == std::string_view::npos) {
      fields.push_back(line.substr(start));
      return fields;
    }
    fields.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
}

// Accepts only text that is wholly digits, with an optional leading minus. Empty text, spaces, a
// plus sign, trailing characters or a value outside int range all fail.
bool parseInt(std::string_view text, int& value) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

bool validDate(int year, int month, int day) {
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Years outside 1850 to 2200 fail. The table allows 29 days in February, and the leap test below
  // removes 29 February in non-leap years, so 1900 fails and 2000 passes.
  if (year < 1850 || year > 2200 || month < 1 || month > 12 || day < 1) return false;
  if (day > kDays[month - 1]) return false;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return !(month == 2 && day == 29 && !leap);
}

}  // namespace

bool PatientBook::loadFile(const std::string& path, std::string& error) {
  // Opened in binary mode so every CR reaches loadText, which strips it itself.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open the patient file " + path;
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return loadText(text.str(), path, error);
}

bool PatientBook::loadText(std::string_view text, const std::string& origin, std::string& error) {
  std::map<std::int32_t, Patient> read;
  std::size_t lineNo = 0;
  std::size_t start = 0;
  // Using <= lets a last line without a newline be read. The break once end reaches the end of the
  // text stops the loop, and empty text stops on the first pass.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // Counted before blank and comment lines are skipped, so line numbers in errors match the
    // file.
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') {
      if (end == text.size()) break;
      continue;
    }
    auto fail = [&](const std::string& what) {
      error = origin + " line " + std::to_string(lineNo) + ": " + what;
      return false;
    };
    std::vector<std::string_view> f = splitTabs(line);
    // The first eight fields are required; telephone and memo are an optional ninth and tenth.
    if (f.size() < 8 || f.size() > 10) {
      return fail("expected 8 to 10 TAB-separated fields, found " + std::to_string(f.size()));
    }
    Patient p;
    int number = 0;
    if (!parseInt(f[0], number) || number <= 0) {
      return fail("the patient number '" + std::string(f[0]) + "' is not a positive number");
    }
    p.number = number;
    p.name = f[1];
    p.kana = f[2];
    p.initials = f[3];
    if (!parseInt(f[4], p.sex) || (p.sex != 0 && p.sex != 1)) {
      return fail("the sex '" + std::string(f[4]) + "' is neither 0 nor 1");
    }
    std::string_view birth = f[5];
    // The birth date must be exactly YYYY/MM/DD, with slashes at offsets 4 and 7. For example,
    // "1971/12/26" passes, while "1971/2/6" fails on its length.
    if (birth.size() != 10 || birth[4] != '/' || birth[7] != '/' ||
        !parseInt(birth.substr(0, 4), p.birthYear) || !parseInt(birth.substr(5, 2), p.birthMonth) ||
        !parseInt(birth.substr(8, 2), p.birthDay) ||
        !validDate(p.birthYear, p.birthMonth, p.birthDay)) {
      return fail("the birth date '" + std::string(birth) + "' is not a date YYYY/MM/DD");
    }
    p.postalCode = f[6];
    p.address = f[7];
    if (f.size() > 8) p.telephone = f[8];
    if (f.size() > 9) p.memo = f[9];
    // A repeated number fails the whole load rather than replacing the earlier line.
    if (!read.emplace(p.number, p).second) {
      return fail("the patient number " + std::to_string(p.number) + " occurs twice");
    }
    if (end == text.size()) break;
  }
  patients_ = std::move(read);
  return true;
}

// Returns a copy. Numbers missing from the book, zero and negatives included, go to madeUp.
Patient PatientBook::find(std::int32_t number) const {
  auto it = patients_.find(number);
  return it != patients_.end() ? it->second : madeUp(number);
}

Patient PatientBook::madeUp(std::int32_t number) {
  // Family and given names with their readings, chosen by the digits of the number.
  struct Name {
    const char* kanji;
    const char* kana;
    char initial;
  };
  static const Name kFamily[] = {
      {"佐藤", "サトウ", 'S'}, {"鈴木", "スズキ", 'S'}, {"高橋", "タカハシ", 'T'},
      {"田中", "タナカ", 'T'}, {"伊藤", "イトウ", 'I'}, {"渡辺", "ワタナベ", 'W'},
      {"山本", "ヤマモト", 'Y'}, {"中村", "ナカムラ", 'N'}, {"小林", "コバヤシ", 'K'},
      {"加藤", "カトウ", 'K'}};
  static const Name kMale[] = {{"太郎", "タロウ", 'T'}, {"健一", "ケンイチ", 'K'},
                               {"誠", "マコト", 'M'}, {"浩二", "コウジ", 'K'},
                               {"大輔", "ダイスケ", 'D'}};
  static const Name kFemale[] = {{"花子", "ハナコ", 'H'}, {"恵子", "ケイコ", 'K'},
                                 {"陽子", "ヨウコ", 'Y'}, {"美穂", "ミホ", 'M'},
                                 {"直美", "ナオミ", 'N'}};
  static const char* kTowns[] = {"東京都千代田区丸の内１－２－３", "大阪府大阪市北区梅田２－４－６",
                                 "愛知県名古屋市中区栄３－５－７", "福岡県福岡市博多区博多駅前４－６－８"};
  // Negative numbers wrap to large unsigned values, so they also give a fixed patient. Worked
  // example for 1001: sex 0, kFamily[1], kMale[100 % 5 = 0], born 1971 (1930 + 41), month 12 (143
  // % 12 = 11, plus 1), day 26 (333 % 28 = 25, plus 1), postal code "201-1001", telephone
  // "03-0000-1001", address kTowns[1].
  const std::uint32_t n = static_cast<std::uint32_t>(number);
  Patient p;
  p.number = number;
  // Odd numbers give sex 0 and even numbers give sex 1, and the given name is taken from the
  // matching table.
  p.sex = n % 2 == 0 ? 1 : 0;
  const Name& family = kFamily[n % 10];
  const Name& given = p.sex == 0 ? kMale[(n / 10) % 5] : kFemale[(n / 10) % 5];
  p.name = text::utf8ToSjis(std::string(family.kanji) + "　" + given.kanji);
  p.kana = text::utf8ToSjis(std::string(family.kana) + " " + given.kana);
  p.initials = {family.initial, given.initial};
  p.birthYear = 1930 + static_cast<int>(n % 80);
  p.birthMonth = 1 + static_cast<int>((n / 7) % 12);
  // Days stop at 28, so every month gives a valid date.
  p.birthDay = 1 + static_cast<int>((n / 3) % 28);
  char postal[16];
  // 100 + n % 900 keeps the first group at three digits, from 100 to 999.
  std::snprintf(postal, sizeof postal, "%03u-%04u", 100 + n % 900, n % 10000);
  p.postalCode = postal;
  p.address = text::utf8ToSjis(kTowns[n % 4]);
  char tel[24];
  std::snprintf(tel, sizeof tel, "03-%04u-%04u", (n / 10000) % 10000, n % 10000);
  p.telephone = tel;
  return p;
}

}  // namespace qor::chart
