/*
 * Keeps the dosage-unit names as UTF-8 rows and builds a Shift-JIS table from them on first use,
 * in which each entry's code is its row index. unitName searches that table by code and unitNameAt
 * indexes it by position. Both then hand the entry to nameOf, which picks the column from the
 * process-wide mode and cuts the bytes to the caller's buffer size. kensaParent uses no table: it
 * rounds the item code and applies a fixed band list for kind 171.
 */
#include "coding_utils/unit_table.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <vector>

#include "platform/text/text.h"

namespace qor::coding {
namespace {

// The table as written in the source (UTF-8). `second` null: both columns are equal.
// `firstIsSjis`: the first name is given as its Shift-JIS bytes (a user-defined character
// that has no standard code point).
struct UnitSource {
  const char* first;
  const char* second;
  bool firstIsSjis = false;
};

// Row order is code order: row i gets code i, so inserting a row mid-table renumbers every row
// after it. Only rows 1, 6, 17 and 31 have a second column of their own.
constexpr UnitSource kUnitSources[] = {
    {"単位なし", nullptr},          // 0
    {"錠", "T"},                    // 1
    {"g", nullptr},                 // 2
    {"C", nullptr},                 // 3
    {"mg", nullptr},                // 4
    {"μg", nullptr},                // 5
    {"\xF7\x9D", "ml", true},       // 6
    {"mCi", nullptr},               // 7
    {"μCi", nullptr},               // 8
    {"V", nullptr},                 // 9
    {"瓶", nullptr},                // 10
    {"袋", nullptr},                // 11
    {"包", nullptr},                // 12
    {"丸", nullptr},                // 13
    {"枚", nullptr},                // 14
    {"個", nullptr},                // 15
    {"管", nullptr},                // 16
    {"\xF9\x61", "L", true},        // 17
    {"km", nullptr},                // 18
    {"", nullptr},                  // 19
    {"時間", nullptr},              // 20
    {"組", nullptr},                // 21
    {"本", nullptr},                // 22
    {"筒", nullptr},                // 23
    {"回", nullptr},                // 24
    {"椎", nullptr},                // 25
    {"指", nullptr},                // 26
    {"ｷｯﾄ", nullptr},               // 27
    {"ﾃｽﾄ分", nullptr},             // 28
    {"国際単位", nullptr},          // 29
    {"ｶﾞﾗｽ筒", nullptr},            // 30
    {"\xF3\x5C", "cm", true},       // 31
    {"日", nullptr},                // 32
    {"通", nullptr},                // 33
    {"缶", nullptr},                // 34
    {"MBq", nullptr},               // 35
    {"回分", nullptr},              // 36
    {"ｼﾘﾝｼﾞ", nullptr},             // 37
    {"ｾｯﾄ", nullptr},               // 38
    {"器", nullptr},                // 39
    {"容器", nullptr},              // 40
    {"患者当り", nullptr},          // 41
    {"X", nullptr},                 // 42
    {"Y", nullptr},                 // 43
    {"種", nullptr},                // 44
    {"円", nullptr},                // 45
    {"単位", nullptr},              // 46
    {"kg", nullptr},                // 47
    {"ﾌﾞﾘｽﾀｰ", nullptr},            // 48
    {"ft", nullptr},                // 49
    {"c㎡", nullptr},               // 50
    {"分", nullptr},                // 51
    {"箱", nullptr},                // 52
    {"巻", nullptr},                // 53
    {"裂", nullptr},                // 54
    {"方向", nullptr},              // 55
    {"ﾄﾛｰﾁ", nullptr},              // 56
    {"ｱﾝﾌﾟﾙ", nullptr},             // 57
    {"瓶(袋)", nullptr},            // 58
    {"桿錠", nullptr},              // 59
    {"万単位", nullptr},            // 60
    {"滴", nullptr},                // 61
    {"cc", nullptr},                // 62
    {"mLV", nullptr},               // 63
    {"ﾊﾞｲｱﾙ", nullptr},             // 64
    {"m", nullptr},                 // 65
    {"管(瓶)", nullptr},            // 66
    {"GBq", nullptr},               // 67
    {"KBq", nullptr},               // 68
    {"気圧", nullptr},              // 69
    {"手術当り", nullptr},          // 70
    {"mL(g)", nullptr},             // 71
    {"ｼｰﾄ", nullptr},               // 72
};

struct UnitEntry {
  std::int16_t code;
  std::string first;   // Shift-JIS
  std::string second;  // Shift-JIS
};

// Uses the checked conversion when it yields a value, and falls back to the plain utf8ToSjis only
// when it yields none.
std::string toSjis(const char* utf8) {
  if (auto converted = text::utf8ToSjisChecked(utf8)) return *converted;
  return text::utf8ToSjis(utf8);
}

// The table in Shift-JIS, converted once; the code of each entry is its index.
const std::vector<UnitEntry>& unitTable() {
  // A function-local static, so it is built on the first call and, by the C++ rules for such
  // statics, only once even under concurrent first calls.
  static const std::vector<UnitEntry> table = [] {
    std::vector<UnitEntry> entries;
    std::int16_t code = 0;
    for (const UnitSource& source : kUnitSources) {
      UnitEntry entry;
      entry.code = code++;
      // Shift-JIS rows are copied unchanged; passing them through toSjis would read their bytes as
      // UTF-8.
      entry.first = source.firstIsSjis ? std::string(source.first) : toSjis(source.first);
      // A null second column copies the already converted first name, so the mode makes no
      // difference for that row.
      entry.second = source.second ? toSjis(source.second) : entry.first;
      entries.push_back(std::move(entry));
    }
    return entries;
  }();
  return table;
}

// Plain process-wide value; atomic only so that concurrent readers and writers stay defined.
std::atomic<std::int16_t> gUnitMode{0};

// Example: charLen 5 with an 8-byte name gives limit 4 and the first four bytes; charLen 1000000
// with a 2-byte name makes min pick 2, returning the whole name.
std::string nameOf(const UnitEntry& entry, std::int32_t charLen) {
  const std::string& name = unitMode() == 1 ? entry.first : entry.second;
  // This check comes before the cast below so that zero or a negative charLen can't wrap to a huge
  // size_t. A charLen of 1 leaves room only for the terminator.
  if (charLen < 2) return {};
  const std::size_t limit = static_cast<std::size_t>(charLen) - 1;
  return name.substr(0, std::min(limit, name.size()));
}

}  // namespace

// Relaxed order is enough: the mode is a lone value, and no other data is published through it.
std::int16_t unitMode() { return gUnitMode.load(std::memory_order_relaxed); }

void setUnitMode(std::int16_t mode) { gUnitMode.store(mode, std::memory_order_relaxed); }

std::int16_t unitCount() { return static_cast<std::int16_t>(unitTable().size()); }

// A linear search over the entries; since codes equal indexes, codes 0 to 72 are found at their
// own row and any other code gives the empty string.
std::string unitName(std::int32_t code, std::int32_t charLen) {
  for (const UnitEntry& entry : unitTable()) {
    if (entry.code == code) return nameOf(entry, charLen);
  }
  return {};
}

std::string unitNameAt(std::int32_t position, std::int16_t& code, std::int32_t charLen) {
  const std::vector<UnitEntry>& table = unitTable();
  // Negative positions are caught before the cast to size_t. The code is zeroed so the caller
  // doesn't keep a stale value.
  if (position < 0 || static_cast<std::size_t>(position) >= table.size()) {
    code = 0;
    return {};
  }
  const UnitEntry& entry = table[static_cast<std::size_t>(position)];
  code = entry.code;
  return nameOf(entry, charLen);
}

KensaParent kensaParent(std::int16_t id3, std::int32_t ncode) {
  KensaParent parent;
  parent.id3 = static_cast<std::int16_t>(id3 - 100);
  // Rounded down, also for a negative code; computed in 64 bits so no value overflows.
  const std::int64_t code = ncode;
  // C++ % keeps the sign of the dividend, so the +200 and the second % bring the remainder into
  // 0..199. Example: 12345 % 200 is 145, giving 12200. For -1, -1 % 200 is -1 and becomes 199,
  // giving -200.
  std::int64_t rounded = code - ((code % 200) + 200) % 200;
  if (id3 == 171) {
    struct Band {
      std::int32_t low, high, parent;
    };
    // Each band covers one 200-block and no two bands overlap, so at most one matches; the test
    // reads ncode, not the rounded value. Example: 9900 rounds to 9800 but lies in 9800-9999 and
    // becomes 4600.
    static constexpr Band kBands[] = {
        {9600, 9799, 2600},   {9800, 9999, 4600},   {10000, 10199, 5600},
        {10200, 10399, 2600}, {10400, 10599, 2800}, {10600, 10799, 4400},
    };
    for (const Band& band : kBands) {
      if (ncode >= band.low && ncode <= band.high) rounded = band.parent;
    }
  }
  parent.ncode = static_cast<std::int32_t>(rounded);
  return parent;
}

}  // namespace qor::coding
