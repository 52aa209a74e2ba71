// The inner join of two tables (statement kind 10): each table is read once through the
// routing (so each gets its own index choice and access path; a clinical table, DEAL.DBF,
// SETMENU.DBF or MKENSA.DBF, its element rows from the record object), the pairs whose join
// columns are equal are combined, and the whole WHERE clause is evaluated on every combined
// row. The result is named "JoinTable".
#pragma once

#include "platform/automation/hresult.h"
#include "sql/dispatch.h"

namespace qor::sql {

inline constexpr const char* kJoinTableName = "JoinTable";

// The checks that come before anything is read: DB_E_NOTSUPPORTED for the row and tag
// tables, for a clinical first table without exactly one condition on didnum or with its
// groups joined by OR, and for a FROM entry that no join pair names; else S_OK. The reason
// goes to `why` when given.
HRESULT checkJoin(const ParsedStatement& statement, std::string* why = nullptr);

// Runs the join. `routing` reads each table (it must handle a SELECT on one plain table).
// Result columns: "RecordID" (of the first table), the visible columns of the first table,
// then those of the second, then the hidden ones (needed by the join pairs, WHERE and ORDER
// BY). With a select list only the listed columns are visible. A column that a table lacks
// (listed, in ORDER BY, in a join pair, or in WHERE qualified with that table) fails the join
// with DB_E_BADCOLUMNID; a table that cannot be read with E_FAIL; the reason goes to
// context.failure.
HRESULT joinTables(ExecutionContext& context, Routing& routing);

}  // namespace qor::sql
