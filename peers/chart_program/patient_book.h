// The chart program stand-in's patients: a small book read from a text file, and made-up
// patients for every number the book does not hold, so that any number can be loaded.
//
// File format (texts in Shift-JIS): one patient per line, eight fields separated by TAB
// characters (a TAB never occurs inside a Shift-JIS character):
//   number  name  kana  initials  sex  birth  postal-code  address  [telephone  [memo]]
// `sex` is 0 (male) or 1 (female), the chart's sex code; `birth` is the Western date as YYYY/MM/DD. Empty lines
// and lines starting with '#' are skipped.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace qor::chart {

struct Patient {
  std::int32_t number = 0;
  std::string name;      // Shift-JIS
  std::string kana;      // Shift-JIS
  std::string initials;  // ASCII letters
  int sex = 0;           // 0 male, 1 female
  int birthYear = 1970;  // Western year
  int birthMonth = 1;
  int birthDay = 1;
  std::string postalCode;
  std::string address;  // Shift-JIS
  std::string telephone;
  std::string memo;  // Shift-JIS
};

class PatientBook {
 public:
  // Reads a book; false with `error` naming the line and field that could not be read
  // (nothing of a failed file is kept).
  bool loadFile(const std::string& path, std::string& error);
  // The same from text already in memory (`origin` names it in errors).
  bool loadText(std::string_view text, const std::string& origin, std::string& error);

  // The patient of that number: the one of the book, or one made up from the number (the
  // same number always gives the same patient).
  Patient find(std::int32_t number) const;
  bool contains(std::int32_t number) const { return patients_.count(number) != 0; }
  std::size_t size() const { return patients_.size(); }

  static Patient madeUp(std::int32_t number);

 private:
  std::map<std::int32_t, Patient> patients_;
};

}  // namespace qor::chart
