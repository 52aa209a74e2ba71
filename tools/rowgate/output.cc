/*
 * Formats what rowgate prints: a result set as an aligned table, CSV or JSON, and a statement
 * without rows as OK or a count of records. Values get their text from cellText, and isNumber
 * decides alignment and whether a JSON value is written bare. The table form measures every cell
 * with displayWidth after visibleText has escaped control characters and bad bytes, so that
 * columns line up for wide Japanese text. nextCodePoint is the single UTF-8 decoder behind both
 * the width and the escaping.
 */
#include <algorithm>
#include "tools/rowgate/output.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ostream>

#include "platform/text/text.h"

namespace qor::rowgate {
namespace {

// Reads the code point at `i` and steps past it; malformed bytes count as one U+FFFD.
char32_t nextCodePoint(std::string_view s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 1;
  char32_t c = lead;
  // The lead byte sets the length and its payload bits. A stray continuation byte, or 0xC0/0xC1,
  // takes the U+FFFD branch and advances one byte.
  if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    c = lead & 0x07u;
  } else if (lead >= 0xE0) {
    length = 3;
    c = lead & 0x0Fu;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    c = lead & 0x1Fu;
  } else if (lead >= 0x80) {
    ++i;
    return 0xFFFD;
  }
  // A sequence cut off by the end of the text, or followed by a byte that is not a continuation,
  // also yields U+FFFD. It advances only one byte, so the bytes after it are decoded on their own.
  if (i + length > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0u) != 0x80u) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (byte(i + k) & 0x3Fu);
  }
  i += length;
  return c;
}

bool isNumericType(oledb::DBTYPE type) {
  switch (type) {
    case oledb::DBTYPE_I1:
    case oledb::DBTYPE_I2:
    case oledb::DBTYPE_I4:
    case oledb::DBTYPE_I8:
    case oledb::DBTYPE_UI1:
    case oledb::DBTYPE_UI2:
    case oledb::DBTYPE_UI4:
    case oledb::DBTYPE_UI8:
    case oledb::DBTYPE_R4:
    case oledb::DBTYPE_R8:
      return true;
    default:
      return false;
  }
}

// std::to_chars without a format gives the shortest text that reads back to the same double, e.g.
// 0.1 as "0.1".
std::string realText(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

void pad(std::string& line, std::size_t count) { line.append(count, ' '); }

// Drops the padding after the last column, so lines end without trailing spaces.
void trimRight(std::string& line) {
  while (!line.empty() && line.back() == ' ') line.pop_back();
}

void writeTable(std::ostream& out, const ResultSet& result) {
  const std::size_t columns = result.columns.size();
  std::vector<std::vector<std::string>> cells(result.rows.size());
  std::vector<std::size_t> widths(columns);
  std::vector<bool> numeric(columns);
  for (std::size_t c = 0; c < columns; ++c) {
    widths[c] = displayWidth(visibleText(result.columns[c].name));
    // A column is numeric by its type, or when every value in it is a number.
    bool allNumbers = !result.rows.empty();
    for (const auto& row : result.rows) {
      if (c < row.size() && !row[c].isEmpty() && !isNumber(row[c])) allNumbers = false;
    }
    numeric[c] = isNumericType(result.columns[c].type) || allNumbers;
  }
  for (std::size_t r = 0; r < result.rows.size(); ++r) {
    cells[r].resize(columns);
    // Rows shorter than the column list leave their remaining cells empty.
    for (std::size_t c = 0; c < columns && c < result.rows[r].size(); ++c) {
      cells[r][c] = visibleText(cellText(result.rows[r][c]));
      // Widths are display columns: インフルエンザ is 7 katakana of width 2, so 14.
      widths[c] = std::max(widths[c], displayWidth(cells[r][c]));
    }
  }
  const auto writeLine = [&](const std::vector<std::string>& texts,
                             const std::vector<bool>& rightAligned) {
    std::string line;
    for (std::size_t c = 0; c < columns; ++c) {
      if (c > 0) line += " | ";
      // widths[c] is at least every text's width, so gap cannot go below zero; e.g. 12 in the
      // 8-wide BY_NCODE column gets 6 spaces in front.
      const std::size_t gap = widths[c] - displayWidth(texts[c]);
      if (rightAligned[c]) pad(line, gap);
      line += texts[c];
      if (!rightAligned[c]) pad(line, gap);
    }
    trimRight(line);
    out << line << '\n';
  };
  std::vector<std::string> names(columns);
  for (std::size_t c = 0; c < columns; ++c) names[c] = visibleText(result.columns[c].name);
  // The header aligns by the column's numeric flag, while each row aligns by each cell's own
  // value.
  writeLine(names, numeric);
  std::string rule;
  for (std::size_t c = 0; c < columns; ++c) {
    if (c > 0) rule += "-+-";
    // -+- lines up with the " | " separators: widths 8 and 14 give 8 dashes, -+-, then 14 dashes.
    rule.append(widths[c], '-');
  }
  out << rule << '\n';
  for (std::size_t r = 0; r < result.rows.size(); ++r) {
    std::vector<bool> rightAligned(columns);
    for (std::size_t c = 0; c < columns && c < result.rows[r].size(); ++c) {
      rightAligned[c] = isNumber(result.rows[r][c]);
    }
    writeLine(cells[r], rightAligned);
  }
  const std::size_t count = result.rows.size();
  out << '(' << count << (count == 1 ? " row)" : " rows)") << '\n';
}

// CSV keeps the text as it is, without visibleText; csvField quotes it where needed.
void writeCsv(std::ostream& out, const ResultSet& result) {
  std::string line;
  for (std::size_t c = 0; c < result.columns.size(); ++c) {
    if (c > 0) line += ',';
    line += csvField(result.columns[c].name);
  }
  out << line << '\n';
  for (const auto& row : result.rows) {
    line.clear();
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (c > 0) line += ',';
      line += csvField(cellText(row[c]));
    }
    out << line << '\n';
  }
}

std::string jsonValue(const com::Variant& value) {
  const com::Variant& v = value.deref();
  switch (v.type()) {
    case com::VT_EMPTY:
    case com::VT_NULL:
      return "null";
    case com::VT_BOOL:
      return v.boolean() ? "true" : "false";
    case com::VT_R4:
    case com::VT_R8:
      // JSON has no NaN or infinity, so non-finite reals become null.
      return std::isfinite(v.real()) ? realText(v.real()) : "null";
    default:
      // Integers are written bare; strings, bytes and any other type become quoted strings of
      // their cellText.
      if (isNumber(v)) return cellText(v);
      return jsonString(cellText(v));
  }
}

void writeJson(std::ostream& out, const ResultSet& result) {
  // With no rows the output is an empty array, whatever the columns.
  if (result.rows.empty()) {
    out << "[]\n";
    return;
  }
  // A join may return two columns of one name; the later ones get "_2", "_3", ... so that
  // every key of an object is distinct.
  std::vector<std::string> keys;
  std::vector<std::string> seen;
  for (const auto& column : result.columns) {
    std::string key = column.name;
    // Counts up from 2 until the key is unused, so columns ID, ID, ID become ID, ID_2, ID_3.
    for (int n = 2; std::find(seen.begin(), seen.end(), key) != seen.end(); ++n) {
      key = column.name + "_" + std::to_string(n);
    }
    seen.push_back(key);
    keys.push_back(jsonString(key));
  }
  out << "[\n";
  for (std::size_t r = 0; r < result.rows.size(); ++r) {
    std::string line = "  {";
    const auto& row = result.rows[r];
    for (std::size_t c = 0; c < keys.size() && c < row.size(); ++c) {
      if (c > 0) line += ", ";
      line += keys[c];
      line += ": ";
      line += jsonValue(row[c]);
    }
    // No comma after the last object, as JSON requires.
    line += r + 1 < result.rows.size() ? "}," : "}";
    out << line << '\n';
  }
  out << "]\n";
}

}  // namespace

int codePointWidth(char32_t c) {
  // C0 and C1 controls and DEL take no columns.
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return 0;
  // Combining marks.
  if ((c >= 0x0300 && c <= 0x036F) || (c >= 0x200B && c <= 0x200F) ||
      (c >= 0xFE00 && c <= 0xFE0F) || c == 0x3099 || c == 0x309A) {
    return 0;
  }
  // East Asian wide and fullwidth ranges. Halfwidth katakana (U+FF61-U+FF9F) fall outside
  // them and take one column.
  struct Range {
    char32_t first;
    char32_t last;
  };
  static constexpr Range kWide[] = {
      {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
      {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},
      {0xA000, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},
      {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},
      {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
  };
  // For example, ア U+30A2 lies in 0x3041-0x33FF and takes 2, while halfwidth ｱ U+FF71 lies past
  // 0xFF60 and takes 1.
  for (const Range& range : kWide) {
    if (c >= range.first && c <= range.last) return 2;
  }
  return 1;
}

std::string visibleText(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  char escape[12];
  std::size_t i = 0;
  while (i < utf8.size()) {
    const std::size_t start = i;
    const char32_t c = nextCodePoint(utf8, i);
    // A U+FFFD counts as well-formed only when the text really held its three bytes EF BF BD; then
    // it is kept as written.
    const bool malformed = c == 0xFFFD && !(i - start == 3 && utf8.substr(start, 3) == "\xEF\xBF\xBD");
    if (malformed) {
      // Only the first byte of a bad sequence is escaped, and decoding resumes at the next byte,
      // so a lone 0xC0 becomes \xc0.
      std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(utf8[start]));
      out += escape;
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(c));
      out += escape;
    } else if (c >= 0x80 && c <= 0x9F) {
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
      out += escape;
    } else {
      out.append(utf8.substr(start, i - start));
    }
  }
  return out;
}

std::size_t displayWidth(std::string_view utf8) {
  std::size_t width = 0;
  std::size_t i = 0;
  while (i < utf8.size()) width += static_cast<std::size_t>(codePointWidth(nextCodePoint(utf8, i)));
  return width;
}

bool isNumber(const com::Variant& value) {
  switch (value.deref().type()) {
    case com::VT_I1:
    case com::VT_I2:
    case com::VT_I4:
    case com::VT_I8:
    case com::VT_UI1:
    case com::VT_UI2:
    case com::VT_UI4:
    case com::VT_UI8:
    case com::VT_INT:
    case com::VT_UINT:
    case com::VT_R4:
    case com::VT_R8:
      return true;
    default:
      return false;
  }
}

std::string cellText(const com::Variant& value) {
  const com::Variant& v = value.deref();
  switch (v.type()) {
    case com::VT_EMPTY:
    case com::VT_NULL:
      return {};
    case com::VT_BOOL:
      return v.boolean() ? "true" : "false";
    case com::VT_R4:
    case com::VT_R8:
      return realText(v.real());
    case com::VT_BSTR:
      return text::utf16ToUtf8(v.string());
    // A byte array prints as 0x followed by two lowercase hex digits per byte: bytes 12 AB give
    // 0x12ab, and an empty array gives 0x.
    case com::VT_ARRAY | com::VT_UI1: {
      std::string hex = "0x";
      char digits[4];
      for (std::uint8_t b : v.bytes()) {
        std::snprintf(digits, sizeof digits, "%02x", b);
        hex += digits;
      }
      return hex;
    }
    default:
      if (isNumber(v)) {
        // VT_UI8 goes through std::uint64_t so that it prints unsigned.
        if (v.type() == com::VT_UI8) return std::to_string(static_cast<std::uint64_t>(v.integer()));
        return std::to_string(v.integer());
      }
      std::u16string converted;
      // Any other type is tried through its string conversion; if that fails, the cell is empty.
      if (v.toString(converted)) return text::utf16ToUtf8(converted);
      return {};
  }
}

std::string csvField(std::string_view text) {
  // A field is left unquoted unless it holds a comma, quote, CR or LF. Inside quotes each quote is
  // doubled, so a"b becomes "a""b".
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string jsonString(std::string_view text) {
  std::string s = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        s += "\\\"";
        break;
      case '\\':
        s += "\\\\";
        break;
      case '\n':
        s += "\\n";
        break;
      case '\r':
        s += "\\r";
        break;
      case '\t':
        s += "\\t";
        break;
      case '\b':
        s += "\\b";
        break;
      case '\f':
        s += "\\f";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
          s += escape;
        } else {
          s += c;
        }
    }
  }
  s += '"';
  return s;
}

void writeResult(std::ostream& out, Format format, const ResultSet& result) {
  switch (format) {
    case Format::kTable:
      writeTable(out, result);
      break;
    case Format::kCsv:
      writeCsv(out, result);
      break;
    case Format::kJson:
      writeJson(out, result);
      break;
  }
}

StatementOutcome::Write writeKindOf(std::string_view statement) {
  // Only leading whitespace is skipped and only letters form the word: "  Insert into" gives
  // kInsert, while a statement that opens with a comment gives kNone.
  std::size_t at = 0;
  while (at < statement.size() && std::isspace(static_cast<unsigned char>(statement[at]))) ++at;
  std::string word;
  while (at < statement.size() && std::isalpha(static_cast<unsigned char>(statement[at]))) {
    word += static_cast<char>(std::tolower(static_cast<unsigned char>(statement[at++])));
  }
  if (word == "insert") return StatementOutcome::Write::kInsert;
  if (word == "update") return StatementOutcome::Write::kUpdate;
  return StatementOutcome::Write::kNone;
}

void writeOutcome(std::ostream& out, Format format, const StatementOutcome& outcome) {
  // A count is shown only for a known write whose count the provider gave; an UPDATE reporting -1
  // prints OK.
  const bool counted =
      outcome.write != StatementOutcome::Write::kNone && outcome.recordsAffected >= 0;
  // Any counted write other than INSERT is an UPDATE, whose verb is "changed".
  const char* verb = outcome.write == StatementOutcome::Write::kInsert ? "inserted" : "changed";
  if (format == Format::kJson) {
    out << "{\"status\": \"OK\"";
    if (counted) out << ", \"" << verb << "\": " << outcome.recordsAffected;
    out << "}\n";
  } else if (counted) {
    out << outcome.recordsAffected << (outcome.recordsAffected == 1 ? " record " : " records ")
        << verb << '\n';
  } else {
    out << "OK\n";
  }
}

}  // namespace qor::rowgate
