/*
 * Reads CSV text in one pass and writes rows back. parseCsv walks each character with two flags,
 * one for inside a quoted field and one for just after its closing quote, and hands finished
 * fields and rows to endField and endRow. formatCsvRow quotes only the fields that need it.
 */
#include "tools/tabur_admin/csv.h"

namespace qor::admin {

bool parseCsv(std::string_view text, std::vector<CsvRow>* rows, std::string* error) {
  rows->clear();
  CsvRow row;
  std::string field;
  bool quoted = false;       // inside a quoted field
  bool afterQuote = false;   // a quoted field just closed
  // Set by any character, comma or opening quote, so a row that holds only a comma or an empty
  // quoted field is still kept.
  bool rowHasData = false;
  std::size_t line = 1;
  // The line where the unclosed quote began, which the error at the end names.
  std::size_t quoteLine = 0;

  auto endField = [&] {
    row.push_back(std::move(field));
    field.clear();
    afterQuote = false;
  };
  auto endRow = [&] {
    endField();
    rows->push_back(std::move(row));
    row.clear();
    rowHasData = false;
  };

  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field += '"';
          ++i;
        } else {
          quoted = false;
          afterQuote = true;
        }
      } else {
        // Line breaks inside quotes still count, so later errors name the right line.
        if (c == '\n') ++line;
        field += c;
      }
      continue;
    }
    if (c == ',') {
      endField();
      rowHasData = true;
    } else if (c == '\n' || c == '\r') {
      // CRLF counts as one break; a lone CR also ends a row.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      endRow();
      ++line;
    } else if (afterQuote) {
      *error = "line " + std::to_string(line) + ": text after a closing quote";
      return false;
    } else if (c == '"' && field.empty()) {
      quoted = true;
      quoteLine = line;
      rowHasData = true;
    } else {
      field += c;
      rowHasData = true;
    }
  }
  if (quoted) {
    *error = "line " + std::to_string(quoteLine) + ": quote not closed";
    return false;
  }
  // Keeps a last row that has no line break. After a final break all three are empty, so no empty
  // row is added.
  if (rowHasData || !field.empty() || !row.empty()) endRow();
  return true;
}

std::string formatCsvRow(const CsvRow& row) {
  std::string out;
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i > 0) out += ',';
    const std::string& f = row[i];
    if (f.find_first_of(",\"\r\n") == std::string::npos) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

}  // namespace qor::admin
