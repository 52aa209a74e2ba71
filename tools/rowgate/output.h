// How rowgate prints results: an aligned table, CSV or JSON, all in UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "platform/automation/variant.h"
#include "platform/oledb/oledb.h"

namespace qor::rowgate {

enum class Format { kTable, kCsv, kJson };

// The rows of one statement, read whole from its recordset.
struct ResultSet {
  struct Column {
    std::string name;  // UTF-8
    oledb::DBTYPE type = oledb::DBTYPE_EMPTY;
  };
  std::vector<Column> columns;
  std::vector<std::vector<com::Variant>> rows;
};

// What a statement without rows reports: for an INSERT the records inserted, for an UPDATE
// the records changed.
struct StatementOutcome {
  enum class Write { kNone, kInsert, kUpdate };
  Write write = Write::kNone;            // what kind of write the statement was
  std::ptrdiff_t recordsAffected = -1;  // -1 when the provider did not say
};

// The kind of write a statement text is, by its first word (INSERT or UPDATE, any case).
StatementOutcome::Write writeKindOf(std::string_view statement);

// Columns a terminal gives the UTF-8 text: 2 for East Asian wide and fullwidth characters,
// 0 for combining marks and control characters, 1 for the rest (halfwidth katakana too).
std::size_t displayWidth(std::string_view utf8);
// The text as it may go to a terminal: control characters (C0, DEL, C1) are written as
// escapes that can be seen ("\t", "\n", "\r", "\x1b", "\u0085"), and bytes that are not
// UTF-8 as "\xNN", so that a cell can neither move the cursor nor change the terminal.
std::string visibleText(std::string_view utf8);
// Columns one code point takes, as above.
int codePointWidth(char32_t c);

// A value as text: integers in decimal, reals in their shortest exact form, text as UTF-8,
// booleans as true/false, bytes as 0x and hexadecimal digits, empty as "".
std::string cellText(const com::Variant& value);
// True for integer and real values (they are right-aligned and written bare in JSON).
bool isNumber(const com::Variant& value);

// Prints one result set. `table`: a header line, a rule, the rows with columns aligned by
// display width (numbers right-aligned), then "(N rows)"; names and cells pass through
// visibleText. `csv`: a header line and the rows,
// quoted as RFC 4180 asks. `json`: an array with one object per row.
void writeResult(std::ostream& out, Format format, const ResultSet& result);
// Prints what a statement without rows did: "OK", or for a write with a known count
// "1 record inserted" / "N records changed"; in JSON {"status": "OK"} with "inserted": N or
// "changed": N added.
void writeOutcome(std::ostream& out, Format format, const StatementOutcome& outcome);

// One CSV field, quoted when it holds a comma, a quote or a line break.
std::string csvField(std::string_view text);
// A JSON string literal of UTF-8 text, with quotes.
std::string jsonString(std::string_view text);

}  // namespace qor::rowgate
