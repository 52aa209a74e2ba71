// The plain-table SELECT: open the table through the link, read its records in batches,
// keep the ones that pass the WHERE clause (and LIMIT) as text cells in the row store, sort
// by ORDER BY and number the result rows. Also DESC of a plain table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "link/messages.h"
#include "link/table_ops.h"
#include "platform/automation/hresult.h"
#include "sql/fetch_list.h"
#include "sql/row_store.h"
#include "sql/statement.h"

namespace qor::sql {

// Batch sizes of the reads.
constexpr std::uint16_t kRecordsPerKeyRead = 30;
constexpr std::uint16_t kRecordsPerNumberRead = 15;
// The largest reply a key read asks for when the batch grows. 16 KiB measured best: with
// exchanges through shared memory costing a few microseconds, larger replies save little and
// churn the allocator's heap top (grown and trimmed again for every reply), whose page
// faults cost more than the exchanges saved.
constexpr std::size_t kKeyReadReplyBytes = 16u << 10;

// The execution context of one statement (one per rowset).
struct ExecutionContext {
  ParsedStatement* statement = nullptr;
  std::size_t currentEntry = 0;       // the FROM entry being read
  std::string currentIndex;           // the chosen index file, empty for none
  // The file read instead of the FROM entry's own name (a raw-table name reads its family's
  // base file); empty: the entry's file name.
  std::string tableFile;
  winmsg::HWND window = 0;            // the provider window of the link

  // Filled by the scan.
  std::vector<link::FieldDescriptor> fields;  // the open table's fields
  FetchList fetch;
  std::vector<std::string> columnNames;  // result columns: "RecordID", then the fetch list
  std::vector<int> columnTypes;          // type code per result column
  std::vector<std::size_t> columnWidths; // cell capacity per result column
  RowStore rows;
  RowIndex rowIndex;
  std::vector<std::string> longTexts;    // texts that long-text cells (type 18) refer to by index
  std::string resultName;                // the rowset's name when not the table's ("JoinTable")
  char strategy = 0;                     // the access path taken (A-J)
  // Why the statement failed, in words for the client (Shift-JIS): the table, index, column
  // or value and what was wrong with it. Set by whoever returns the failure; empty when
  // nothing more than the code is known.
  std::string failure;
  std::size_t recordsFetched = 0;        // records the link delivered (for tests and tuning)
  // Records asked for per key read: 0 starts at kRecordsPerKeyRead and doubles with each
  // continuation up to a reply of kKeyReadReplyBytes; any other value is asked every time.
  std::size_t keyReadBatch = 0;
  // The step the statement is in (set at the start of each step of the clinical producers,
  // e.g. "READDEALDB"); a failing statement's description names it. Empty for plain tables.
  std::string stepLabel;
  // How many leading result columns the rowset shows when the producer has no record-number
  // column (the clinical rows); -1: the plain layout ("RecordID" first, then the fetch list).
  int visibleColumns = -1;
  // The first table's name as the client wrote it ("DEALROW__DBF"), when known: the row-table
  // names are recognised only when written in upper case. Empty: not known.
  std::string writtenTable;
  // Set by a handler whose own failure code is to reach the client unchanged (the row
  // tables' byte reads).
  bool keepCode = false;
};

// The file name of FROM entry `entry`: its name, "." and its extension when it has one.
std::string tableFileName(const FromEntry& entry);

// The words for a table (or an index of it) that the server would not open:
// "table T.DBF cannot be opened" and, when known, the data directory the server serves.
std::string cannotOpenText(const std::string& table, const std::string& index);

// Whether a record numbered `passed` (the count of records that passed the WHERE clause so
// far, from 1) is kept under the statement's LIMIT, and whether the scan may stop after it.
bool withinLimit(const ParsedStatement& statement, std::size_t passed);
bool limitReached(const ParsedStatement& statement, std::size_t passed);

// DB_E_BADCOLUMNID with the reason in `why` when a select-list or ORDER BY column names a
// table that is not in the statement; S_OK otherwise.
HRESULT checkQualifiers(const ParsedStatement& statement, std::string* why);

// DB_E_BADCOLUMNID with the reason in `why` when a select-list or ORDER BY column names no
// table of the statement (checkQualifiers), or names FROM entry `entry` and is not among
// `fields`; S_OK otherwise.
HRESULT checkResultColumns(const ParsedStatement& statement, std::size_t entry,
                           const std::vector<link::FieldDescriptor>& fields, std::string* why);

// SELECT (and a bare table name, and the read of an UPDATE) on a plain table, reading what
// the access-path planner chooses from the WHERE clause and the current index's key fields
// (the FROM entry's keyFields). S_OK, or
// DB_E_CANNOTRESTART without a link window, DB_E_BADCOLUMNID for a condition the table
// cannot take and for a select-list or ORDER BY column the table lacks,
// DB_E_ERRORSINCOMMAND for a binary condition value that is not "0x" and pairs of
// hexadecimal digits, E_FAIL when the table or its index cannot be opened or a read fails.
// LIMIT a, b keeps the matches numbered a to a + b - 1 (counted from 1, before sorting):
// "limit 1, 0" keeps none, "limit 0, 2" the first. Every failure leaves its reason in
// context.failure.
HRESULT scanPlainTable(ExecutionContext& context);

// DESC of a plain table: one row per field with FieldName (text, 20), FieldType (text, 2)
// and FieldLength (integer, 5). E_FAIL when the table or its field list cannot be read.
HRESULT describePlainTable(ExecutionContext& context);

}  // namespace qor::sql
