// What a plain-table scan reads and returns: the fetch list (the fields to read, visible
// ones first, then the hidden ones that only WHERE and ORDER BY need) and the capacity of
// each result column's cells.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "link/messages.h"
#include "sql/statement.h"

namespace qor::sql {

constexpr std::size_t kMaxFetchName = 19;      // a fetch-list name (upper-cased)
constexpr std::size_t kRecordNumberCells = 10;  // capacity of the record-number column

struct FetchList {
  std::vector<std::string> names;  // upper-cased field names, in order, without repeats
  std::size_t visible = 0;         // the first `visible` names are returned; the rest are hidden
};

// The fetch list of FROM entry `entry` over the table's fields: the select-list columns of
// that entry (every field when the select list is empty), then the join-pair, WHERE and
// ORDER BY columns of that entry not yet listed (hidden). Columns the table lacks are left
// out (the scan's column checks report them).
FetchList buildFetchList(const ParsedStatement& statement, std::size_t entry,
                         const std::vector<link::FieldDescriptor>& fields);

// Cell capacity of a field's text (terminating NUL counted): C length + 1, Y 2 × length + 1,
// B 2 × length + 3, P 2 × length + 2, I 11, N 20, F 15; V and H 11, X and M as B.
std::size_t cellCapacity(const link::FieldDescriptor& field);

}  // namespace qor::sql
