/*
 * Builds the list of fields a scan reads for one FROM entry. Builder resolves each requested
 * column against the table's fields, stores it upper-cased and cut, and drops repeats.
 * buildFetchList feeds it the select columns first and marks that count as visible. It then adds
 * the join, WHERE and ORDER BY columns, which stay hidden. cellCapacity gives the text size of a
 * field's cells from its type letter.
 */
#include "sql/fetch_list.h"

#include <algorithm>
#include <cctype>

#include "platform/text/text.h"

namespace qor::sql {
namespace {

bool namesEntry(const std::string& table, const std::string& extension, const FromEntry& e) {
  // An empty extension on either side matches any extension, so "a.id" names the entry a.dbf; the
  // table names must still match without regard to case.
  return text::equalsNoCase(table, e.name) &&
         (extension.empty() || e.extension.empty() || text::equalsNoCase(extension, e.extension));
}

class Builder {
 public:
  explicit Builder(const std::vector<link::FieldDescriptor>& fields) : fields_(fields) {}
  void add(const std::string& column) {
    auto field = std::find_if(fields_.begin(), fields_.end(), [&](const auto& f) {
      return text::equalsNoCase(f.name, column);
    });
    if (field == fields_.end()) return;
    std::string name = text::toUpperSjis(field->name);
    // Repeats are checked after the cut, so two field names sharing their first 19 bytes become
    // one entry.
    if (name.size() > kMaxFetchName) name.resize(kMaxFetchName);
    if (std::find(list_.names.begin(), list_.names.end(), name) == list_.names.end()) {
      list_.names.push_back(std::move(name));
    }
  }
  // This must run after the select columns and before everything else; every name added later is
  // hidden.
  void markVisible() { list_.visible = list_.names.size(); }
  FetchList take() { return std::move(list_); }

 private:
  const std::vector<link::FieldDescriptor>& fields_;
  FetchList list_;
};

}  // namespace

FetchList buildFetchList(const ParsedStatement& statement, std::size_t entry,
                         const std::vector<link::FieldDescriptor>& fields) {
  Builder b(fields);
  const FromEntry& e = statement.from[entry];
  if (statement.select.empty()) {
    for (const auto& f : fields) b.add(f.name);
  } else {
    for (const auto& c : statement.select) {
      if (namesEntry(c.table, c.extension, e)) b.add(c.column);
    }
  }
  b.markVisible();
  // The join columns are read to pair the rows; they are shown only when listed.
  for (const auto& p : statement.joinPairs) {
    if (namesEntry(p.leftTable, p.leftExtension, e)) b.add(p.leftColumn);
    if (namesEntry(p.rightTable, p.rightExtension, e)) b.add(p.rightColumn);
  }
  for (const auto& c : statement.conditions) {
    // A WHERE column without a table name counts for every entry, while the other lists need a
    // matching name.
    if (c.table.empty() || namesEntry(c.table, c.extension, e)) b.add(c.column);
  }
  for (const auto& c : statement.orderBy) {
    if (namesEntry(c.table, c.extension, e)) b.add(c.column);
  }
  return b.take();
}

std::size_t cellCapacity(const link::FieldDescriptor& field) {
  const std::size_t n = field.length;
  // Examples: C 10 gives 11, P 4 gives 10, and B 1 gives 5, which holds "0xff" and the NUL.
  // Lowercase type letters are handled the same, and an unknown letter falls back to length + 1.
  switch (std::toupper(static_cast<unsigned char>(field.type))) {
    case 'C': return n + 1;
    case 'Y': return 2 * n + 1;
    case 'B':
    case 'X':
    case 'M': return 2 * n + 3;
    case 'P': return 2 * n + 2;
    case 'I':
    case 'V':
    case 'H': return 11;
    case 'N': return 20;
    case 'F': return 15;
    default: return n + 1;
  }
}

}  // namespace qor::sql
