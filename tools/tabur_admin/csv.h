// Comma-separated values as people exchange them: fields separated by commas, a field in
// double quotes may hold commas, line breaks and doubled quotes; lines end with LF or CRLF.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qor::admin {

using CsvRow = std::vector<std::string>;

// Parses a whole text. False with `error` (naming the line) on an unterminated quote or text
// after a closing quote. A final line break does not make an empty row.
bool parseCsv(std::string_view text, std::vector<CsvRow>* rows, std::string* error);

// One row as a line (without the line break), quoting the fields that need it.
std::string formatCsvRow(const CsvRow& row);

}  // namespace qor::admin
