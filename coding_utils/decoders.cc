/*
 * Turns raw field values of the clinic tables into Shift-JIS display text. A value arrives as
 * text: parseRawValue turns it into bytes, run hands those bytes to one decoder, and limited cuts
 * the result. decodeField picks the decoder through kFieldTable by table and field name. The date
 * and time decoders fill a Values record and let expand write it through a pattern of tokens,
 * while the code decoders look a byte up in tables built once on first use. The last two functions
 * wrap the C library's local-time conversions for 32-bit time values.
 */
#include "coding_utils/decoders.h"

#include <ctime>
#include <limits>
#include <optional>

#include "platform/text/text.h"

namespace qor::coding {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Byte `i` of a raw value; bytes past its end read as 0.
unsigned byteAt(const Bytes& bytes, std::size_t i) { return i < bytes.size() ? bytes[i] : 0u; }

// Gives the value of one hexadecimal digit in either letter case, or -1 for any other character;
// parseRawValue takes -1 as the end of the hex digits.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Tries the checked UTF-8 to Shift-JIS conversion first and, when it gives nothing, takes the
// unchecked conversion's result instead.
std::string toSjis(const char* utf8) {
  if (auto converted = text::utf8ToSjisChecked(utf8)) return *converted;
  return text::utf8ToSjis(utf8);
}

// Cuts a text to kMaxDecodedBytes bytes, never leaving half of a double-byte character.
std::string limited(std::string text) {
  // Walks whole characters from the start so a cut never lands between a lead byte and its trail
  // byte: with a lead byte at 198 of a 200-byte text, 198 plus 2 passes 199, so the text is cut to
  // 198 bytes.
  if (text.size() <= kMaxDecodedBytes) return text;
  std::size_t end = 0;
  while (end < text.size()) {
    // A lead byte in the very last position has no trail byte and is counted as a single byte.
    const std::size_t step =
        text::isLeadByte(static_cast<unsigned char>(text[end])) && end + 1 < text.size() ? 2 : 1;
    if (end + step > kMaxDecodedBytes) break;
    end += step;
  }
  text.resize(end);
  return text;
}

// Decimal digits of `value`, padded on the left to `width` with zeros or blanks.
std::string number(std::uint64_t value, std::size_t width = 0, char pad = ' ') {
  std::string digits = std::to_string(value);
  if (digits.size() < width) digits.insert(0, width - digits.size(), pad);
  return digits;
}

// ---- Patterns -------------------------------------------------------------------------

enum class Slot { year, year2, month, day, hour, minute, second, amPm };

// One pattern token: the letters to match, which value it writes, and the width and pad character
// that number() uses.
struct Token {
  std::string_view text;
  Slot slot;
  std::size_t width;  // 0: as many digits as needed
  char pad;
};

// Matching order matters: the first token that matches at a position wins.
constexpr Token kDateTokens[] = {
    {"yyyy", Slot::year, 4, ' '}, {"yy", Slot::year2, 2, ' '}, {"mm", Slot::month, 2, '0'},
    {"m", Slot::month, 0, ' '},   {" m", Slot::month, 2, ' '}, {"dd", Slot::day, 2, '0'},
    {"d", Slot::day, 0, ' '},     {" d", Slot::day, 2, ' '},
};
// Here mm, m and " m" write minutes; as with the date tokens, the longer spelling comes first so
// that "hh" is not read as two "h" tokens.
constexpr Token kTimeTokens[] = {
    {"hh", Slot::hour, 2, '0'},      {"h", Slot::hour, 0, ' '},   {" h", Slot::hour, 2, ' '},
    {"mm", Slot::minute, 2, '0'},    {"m", Slot::minute, 0, ' '}, {" m", Slot::minute, 2, ' '},
    {"ss", Slot::second, 2, '0'},    {"s", Slot::second, 0, ' '}, {" s", Slot::second, 2, ' '},
    {"(am/pm)", Slot::amPm, 0, ' '},
};

// Lower-cases the ASCII letters of a Shift-JIS pattern, leaving double-byte characters alone.
std::string lowered(std::string_view pattern) {
  // Tokens are matched in lower case, so YYYY works like yyyy; literal ASCII letters in the
  // pattern also come out lower-cased.
  std::string out(pattern);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    // Skips the trail byte, so a trail byte that falls in the A..Z range is not changed.
    if (text::isLeadByte(c)) {
      ++i;
    } else if (c >= 'A' && c <= 'Z') {
      out[i] = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// Holds the calendar fields a decoder fills; any field a decoder leaves unset stays 0 and prints
// as 0 if the pattern asks for it.
struct Values {
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Writes `values` through the pattern: at each position the first matching token in `tokens`
// writes its number, and any other byte is copied. For example, pattern yyyy/m/d with 2024, 3, 5
// gives 2024/3/5, while " m" would give " 3".
template <std::size_t N>
std::string expand(std::string_view format, std::string_view fallback, const Token (&tokens)[N],
                   Values values) {
  const std::string pattern = lowered(format.empty() ? fallback : format);
  unsigned hour = values.hour;
  // With (am/pm) anywhere in the pattern, the hour tokens use a 12-hour clock: 0 becomes 12 and 13
  // becomes 1, while the am/pm text still follows the unchanged hour.
  const bool twelveHour = pattern.find("(am/pm)") != std::string::npos;
  if (twelveHour) {
    hour %= 12;
    if (hour == 0) hour = 12;
  }
  std::string out;
  std::size_t i = 0;
  while (i < pattern.size()) {
    const auto c = static_cast<unsigned char>(pattern[i]);
    if (text::isLeadByte(c) && i + 1 < pattern.size()) {  // a double-byte character, whole
      out.append(pattern, i, 2);
      i += 2;
      continue;
    }
    const Token* match = nullptr;
    for (const Token& token : tokens) {
      if (pattern.compare(i, token.text.size(), token.text) == 0) {
        match = &token;
        break;
      }
    }
    if (match == nullptr) {
      out.push_back(pattern[i++]);
      continue;
    }
    i += match->text.size();
    switch (match->slot) {
      case Slot::year:
        out += number(values.year, match->width, match->pad);
        break;
      case Slot::year2:
        out += number(values.year % 100, match->width, match->pad);
        break;
      case Slot::month:
        out += number(values.month, match->width, match->pad);
        break;
      case Slot::day:
        out += number(values.day, match->width, match->pad);
        break;
      case Slot::hour:
        out += number(hour, match->width, match->pad);
        break;
      case Slot::minute:
        out += number(values.minute, match->width, match->pad);
        break;
      case Slot::second:
        out += number(values.second, match->width, match->pad);
        break;
      case Slot::amPm:
        out += values.hour > 11 ? "pm" : "am";
        break;
    }
    if (out.size() > kMaxDecodedBytes + 2) break;  // the rest would be cut anyway
  }
  return limited(std::move(out));
}

// ---- Code tables ------------------------------------------------------------------------

struct CodeText {
  std::int32_t code;
  const char* text;  // UTF-8
};

struct CodeRange {
  std::int32_t low, high;
  const char* text;
};

using CodeTable = std::vector<std::pair<std::int32_t, std::string>>;  // code, Shift-JIS

// Expands each range to one entry per code, all with the same text converted to Shift-JIS, in the
// order given; lookUp takes the first match, so the order decides ties.
CodeTable makeTable(std::initializer_list<CodeRange> ranges) {
  CodeTable table;
  for (const CodeRange& r : ranges) {
    for (std::int32_t code = r.low; code <= r.high; ++code)
      table.emplace_back(code, toSjis(r.text));
  }
  return table;
}

// Each table is built on its first call and kept for later calls.
const CodeTable& sexTable() {
  static const CodeTable t = makeTable({{0, 0, "男"}, {1, 1, "女"}});
  return t;
}

const CodeTable& insuranceKindTable() {
  static const CodeTable t = makeTable({
      {257, 257, "政"},   {258, 258, "船"},   {259, 259, "日"},   {260, 260, "特"},
      {262, 262, "組"},   {263, 263, "自"},   {287, 292, "共"},   {319, 319, "退"},
      {328, 333, "退"},   {27, 27, "老"},     {110, 110, "国"},   {67, 67, "国退"},
      {778, 779, "結"},   {780, 780, "生"},   {781, 782, "戦"},   {783, 783, "身"},
      {784, 785, "児"},   {786, 787, "原"},   {788, 789, "精"},   {790, 790, "麻"},
      {791, 791, "母"},   {819, 819, "特"},   {820, 820, "小"},   {821, 821, "薄"},
      {112, 112, "労災"}, {113, 113, "労年"}, {114, 114, "自賠"},
  });
  return t;
}

const CodeTable& relationTable() {
  static const CodeTable t = makeTable({
      {1, 1, "世帯主"},     {2, 2, "妻"},         {3, 3, "長男"},   {4, 4, "長女"},
      {5, 5, "次男"},       {6, 6, "次女"},       {7, 7, "三男"},   {8, 8, "三女"},
      {9, 9, "父"},         {10, 10, "母"},       {11, 11, "夫"},   {12, 12, "子供"},
      {13, 13, "孫"},       {14, 14, "他"},       {15, 15, "兄"},   {16, 16, "姉"},
      {17, 17, "弟"},       {18, 18, "妹"},       {19, 19, "祖父"}, {20, 20, "祖母"},
      {21, 21, "四男以上"}, {22, 22, "四女以上"},
  });
  return t;
}

const CodeTable& visitKindTable() {
  static const CodeTable t =
      makeTable({{0, 0, "外来"}, {1, 1, "入院"}, {2, 2, "外泊"}, {4, 5, "開始"}, {8, 9, "退院"}});
  return t;
}

const CodeTable& outcomeTable() {
  // The fourth text is filed under code 3 after the first, so no stored value reaches it.
  static const CodeTable t =
      makeTable({{1, 1, "治癒"}, {2, 2, "中止"}, {3, 3, "死亡"}, {3, 3, "転医"}});
  return t;
}

// The text whose code's low byte is `key` (the first such entry), else "/" and the key.
std::string lookUp(const CodeTable& table, unsigned key) {
  // Only the low byte of each code is compared, so key 2 finds code 258 in the insurance table; a
  // key with no entry, such as 0 there, gives "/0".
  for (const auto& [code, name] : table) {
    if ((static_cast<std::uint32_t>(code) & 0xFFu) == key) return name;
  }
  return "/" + number(key);
}

// ---- Decoders over raw bytes ------------------------------------------------------------

std::string dateOf(const Bytes& b, std::string_view format) {
  Values v;
  // The year byte counts from 1900, and both leading bytes 0 mean an empty date: {124, 3, 5} gives
  // 2024/03/05, while {0, 0, 0} writes year 0.
  v.year = byteAt(b, 0) == 0 && byteAt(b, 1) == 0 ? 0 : byteAt(b, 0) + 1900;
  v.month = byteAt(b, 1);
  v.day = byteAt(b, 2);
  return expand(format, "yyyy/mm/dd", kDateTokens, v);
}

std::string monthOf(const Bytes& b, std::string_view format) {
  Values v;
  v.year = byteAt(b, 0) + 1900;
  v.month = byteAt(b, 1);
  return expand(format, "yyyy/mm", kDateTokens, v);
}

std::string dayOf(const Bytes& b, std::string_view format) {
  Values v;
  v.day = byteAt(b, 0);
  return expand(format, "dd", kDateTokens, v);
}

std::string timeOf(const Bytes& b, std::string_view format) {
  Values v;
  v.hour = byteAt(b, 0);
  v.minute = byteAt(b, 1);
  return expand(format, "hh:mm", kTimeTokens, v);
}

std::string familyListOf(const Bytes& b, std::string_view) {
  // The value holds 10 equal entries of size/10 bytes each, with any remainder left unread; each
  // entry gives its first byte as a relation code and the rest as a big-endian number. For
  // example, 30 bytes with a first entry {3, 1, 2} write the code-3 relation text followed by 258.
  const std::size_t size = b.size() / 10;
  if (size == 0) return {};
  std::string out;
  for (std::size_t entry = 0; entry < 10; ++entry) {
    const std::size_t start = entry * size;
    // An entry whose second and third bytes are both 0 ends the list.
    if (byteAt(b, start + 1) == 0 && byteAt(b, start + 2) == 0) break;
    out += lookUp(relationTable(), byteAt(b, start));
    std::uint32_t value = 0;  // big-endian; a longer number keeps its low 32 bits
    for (std::size_t i = 1; i < size; ++i) value = (value << 8) | byteAt(b, start + i);
    out += number(value);
    if (out.size() > kMaxDecodedBytes + 2) break;
  }
  return limited(std::move(out));
}

std::string hexOf(const Bytes& b, std::string_view) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t byte : b) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0xF]);
    // Stops once past the limit; limited then cuts the text back to kMaxDecodedBytes bytes.
    if (out.size() > kMaxDecodedBytes) break;
  }
  return limited(std::move(out));
}

std::string percentageOf(const Bytes& b, std::string_view) {
  // Only the low 7 bits count: byte 0x85 gives 5%.
  return number(byteAt(b, 0) & 0x7Fu) + "%";
}

std::string visitOf(const Bytes& b, std::string_view format) {
  std::uint32_t code = 0;
  // Reads up to four bytes little-endian. For example, 3080 gives year 1985 + 3080/3072 = 1986,
  // month 3080/256 = 12 and 12 % 12 + 1 = 1, and day 3080 >> 3 = 385 and 385 & 31 = 1.
  for (std::size_t i = 0; i < b.size() && i < 4; ++i) code |= std::uint32_t{b[i]} << (8 * i);
  Values v;
  v.year = code / 3072 + 1985;
  v.month = (code / 256) % 12 + 1;
  v.day = (code >> 3) & 31;
  return expand(format, "yyyy/mm/dd", kDateTokens, v);
}

std::string sexOf(const Bytes& b, std::string_view) { return lookUp(sexTable(), byteAt(b, 0)); }
std::string insuranceKindOf(const Bytes& b, std::string_view) {
  return lookUp(insuranceKindTable(), byteAt(b, 0));
}
std::string relationOf(const Bytes& b, std::string_view) {
  return lookUp(relationTable(), byteAt(b, 0));
}
std::string visitKindOf(const Bytes& b, std::string_view) {
  return lookUp(visitKindTable(), byteAt(b, 0));
}
std::string outcomeOf(const Bytes& b, std::string_view) {
  return lookUp(outcomeTable(), byteAt(b, 0));
}

using Decoder = std::string (*)(const Bytes&, std::string_view);

// Runs a decoder on a value given as text: nothing to decode gives the empty text.
std::string run(Decoder decoder, std::string_view value, std::string_view format) {
  // An empty or unreadable value, such as "0x" with fewer than two digits after it, yields no
  // bytes, and so gives the empty text without running the decoder.
  const Bytes bytes = parseRawValue(value);
  if (bytes.empty()) return {};
  return limited(decoder(bytes, format));
}

// One decodable field: the table and field names that are matched, and the decoder that turns its
// bytes into text.
struct FieldRow {
  std::string_view table;
  std::string_view field;
  Decoder decoder;
};

// Each field name appears once, so an empty table name still finds at most one row.
constexpr FieldRow kFieldTable[] = {
    {"PERSON", "PBIRTH", dateOf},
    {"PERSON", "PSEX", sexOf},
    {"PERSON", "PKIND", insuranceKindOf},
    {"PERSON", "PRELATION", relationOf},
    {"ADDRESS", "AFAMILY", familyListOf},
    {"COMEH", "CMONTH", monthOf},
    {"COMEH", "CDATE", dayOf},
    {"COMEH", "CTIME", timeOf},
    {"COMEH", "CKIND", insuranceKindOf},
    {"COMEH", "CFIRST", visitKindOf},
    {"KEIKA", "KE_KAISHI", dateOf},
    {"KEIKA", "KE_SHURYO", dateOf},
    {"KEIKA", "KE_TENKI", outcomeOf},
    {"BYOUMEI", "BY_CODE", hexOf},
    {"HOKNAME", "HO_JIKORIT", percentageOf},
    {"HOKNAME", "HO_KAISHI", dateOf},
    {"HOKNAME", "HO_SHUURYO", dateOf},
    {"DEAL", "DVISIT", visitOf},
    {"COMEH", "CVISIT", visitOf},
};

const FieldRow* findField(std::string_view table, std::string_view field) {
  for (const FieldRow& row : kFieldTable) {
    if (!text::equalsNoCase(row.field, field)) continue;
    // An empty table name skips the table check, so the first row with a matching field wins.
    if (!table.empty() && !text::equalsNoCase(row.table, table)) continue;
    return &row;
  }
  return nullptr;
}

}  // namespace

std::vector<std::uint8_t> parseRawValue(std::string_view text) {
  Bytes bytes;
  if (text.empty()) return bytes;
  // Only a lower-case x marks hex; "0X12" is read as a decimal, stops at the X, and gives the
  // single byte 0.
  if (text.size() >= 2 && text[0] == '0' && text[1] == 'x') {
    // Reads bytes two digits at a time and drops an odd last digit, so "0x1a2" gives one byte,
    // 0x1a.
    for (std::size_t i = 2; i + 1 < text.size(); i += 2) {
      const int high = hexDigit(text[i]);
      const int low = hexDigit(text[i + 1]);
      if (high < 0 || low < 0) break;
      bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return bytes;
  }
  // A decimal integer as the C library reads one (leading blanks, a sign, digits; anything
  // else ends it), kept as a 32-bit value.
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::uint32_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10u + static_cast<std::uint32_t>(text[i] - '0');
  }
  // A negative number wraps to its two's complement: "-1" gives four 0xFF bytes and the closing 0.
  if (negative) value = 0u - value;
  // For example, 258 is 0x102 and gives {2, 1, 0}; a value whose lowest byte is 0, such as 256,
  // stops at once and gives only {0}.
  for (int shift = 0; shift < 32; shift += 8) {
    const auto byte = static_cast<std::uint8_t>(value >> shift);
    if (byte == 0) break;
    bytes.push_back(byte);
  }
  bytes.push_back(0);
  return bytes;
}

// Each public decoder goes through run, which parses the text, calls the decoder and cuts the
// result.
std::string decodeDate(std::string_view v, std::string_view f) { return run(dateOf, v, f); }
std::string decodeMonth(std::string_view v, std::string_view f) { return run(monthOf, v, f); }
std::string decodeDay(std::string_view v, std::string_view f) { return run(dayOf, v, f); }
std::string decodeTime(std::string_view v, std::string_view f) { return run(timeOf, v, f); }
std::string decodeFamilyList(std::string_view v, std::string_view f) {
  return run(familyListOf, v, f);
}
std::string decodeHex(std::string_view v, std::string_view f) { return run(hexOf, v, f); }
std::string decodePercentage(std::string_view v, std::string_view f) {
  return run(percentageOf, v, f);
}
std::string decodeVisit(std::string_view v, std::string_view f) { return run(visitOf, v, f); }

// Ties the table and field to a decoder through findField; a pair not in the list gives the empty
// text without parsing the value.
std::string decodeField(std::string_view table, std::string_view field, std::string_view value,
                        std::string_view format) {
  const FieldRow* row = findField(table, field);
  return row ? run(row->decoder, value, format) : std::string();
}

// Answers from the same lookup decodeField uses, so the two always agree on which fields are
// known.
std::int32_t isDecodeRequired(std::string_view table, std::string_view field) {
  return findField(table, field) ? 1 : 0;
}

std::int32_t timeField(std::int32_t timeValue, TimeField field) {
  const std::time_t t = timeValue;
  std::tm local{};
  // localtime_r fills a tm owned by the caller, so calls from several threads do not share one
  // result; a failed conversion returns 0 for every field.
  if (::localtime_r(&t, &local) == nullptr) return 0;
  switch (field) {
    case TimeField::sec:
      return local.tm_sec;
    case TimeField::min:
      return local.tm_min;
    case TimeField::hour:
      return local.tm_hour;
    case TimeField::mday:
      return local.tm_mday;
    case TimeField::mon:
      return local.tm_mon;
    case TimeField::year:
      return local.tm_year;
    case TimeField::wday:
      return local.tm_wday;
    case TimeField::yday:
      return local.tm_yday;
    case TimeField::isdst:
      return local.tm_isdst;
  }
  return 0;
}

std::int32_t timeFromFields(std::int32_t sec, std::int32_t min, std::int32_t hour,
                            std::int32_t mday, std::int32_t mon, std::int32_t year,
                            std::int32_t isdst) {
  // Fields not set here, wday and yday among them, start at 0 and mktime ignores them; mktime
  // normalises the rest, so mon 12 with year 100 becomes January with year 101.
  std::tm fields{};
  fields.tm_sec = sec;
  fields.tm_min = min;
  fields.tm_hour = hour;
  fields.tm_mday = mday;
  fields.tm_mon = mon;
  fields.tm_year = year;
  fields.tm_isdst = isdst;
  // mktime's -1 error return is passed on as -1.
  const std::time_t t = std::mktime(&fields);
  if (t == static_cast<std::time_t>(-1)) return -1;
  // A time_t wider than 32 bits can hold times that the int32 result cannot; those also give -1.
  if (t < std::numeric_limits<std::int32_t>::min() ||
      t > std::numeric_limits<std::int32_t>::max()) {
    return -1;
  }
  return static_cast<std::int32_t>(t);
}

}  // namespace qor::coding
