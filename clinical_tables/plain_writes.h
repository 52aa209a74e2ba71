// Writes to plain tables: the INSERT statement, the UPDATE statement, and the two rowset
// writes (a changed row and a new row) that a consumer applies with IRowsetUpdate::Update.
//
// Every write opens the table with all the index files of the table's section in
// "oledb.ini" (Ndx1, Ndx2, ...), so that the table server keeps each of them current. The
// section is the table's base name: the part of its routing name before the extension
// ("W" for W.DBF, whether the statement wrote W.DBF or W__DBF); the raw-table names read
// their family's section and write their base file through the family's fixed index
// (dealreal.dbf writes deal.dbf through DNUM.ndx and the indexes of [Deal]).
//
// Values are written in the field's stored form, by its type letter:
//   I  a decimal integer that fits the field       C  the text, blank-padded
//   F  a 4-byte float or an 8-byte double          B  "0x" and hexadecimal digit pairs
//   N  numeric text, right-aligned, with the       Y  compressed double-byte text
//      field's decimal count                       P  packed decimal digits
// A value that does not suit its field (a non-number for I, F or N, a C text longer than
// the field, a B value that is not "0x" and pairs of hexadecimal digits) fails the whole
// write before anything is sent, with the field named in the message, so a failed write
// leaves the record as it was. Fields of other letters are never written.
//
// System fields. "RecordID" (the record number), "ADDTIME", "DBHNDL" and "UPDTIME" are kept
// by the table server or the provider: an INSERT leaves them out of the record it appends,
// and a full rewrite refuses assignments to the last three with DB_E_SCHEMAVIOLATION.
// Names are compared without regard to case throughout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "link/conversation.h"
#include "link/messages.h"
#include "platform/automation/hresult.h"
#include "sql/config.h"
#include "sql/statement.h"

namespace qor::tables {

// Where a write goes: the table file, the index it must be opened with first (a raw-table
// name's fixed index, else empty) and the section of "oledb.ini" that lists its indexes.
struct WriteTarget {
  std::string table;
  std::string fixedIndex;
  std::string section;
  bool rawTable = false;
};

// A table file name split at its last '.' into the base name and the extension ("W.DBF"
// gives "W" and "DBF"; a name without a dot is all base name). '.' is never the trail byte
// of a double-byte character, so a plain search is safe.
struct SplitName {
  std::string_view base;
  std::string_view extension;
};
SplitName splitFileName(std::string_view name);

// The target of a write on `routingName` ("W.DBF", "dealreal.dbf", "W").
WriteTarget writeTargetOf(std::string_view routingName);

// True for the four system fields (case-insensitive).
bool isSystemField(std::string_view name);

// How the value texts of an assignment list are written.
enum class ValueForm {
  // As in a statement: C, Y, B and P values must be in double quotes, I, F and N values
  // may be; the quotes are removed.
  kStatement,
  // As a rowset hands them over: the text is the value, quotes included.
  kRowset,
};

// What a write reports besides its HRESULT.
struct WriteReport {
  std::size_t records = 0;     // records appended or changed
  std::uint32_t recno = 0;     // the record number of an append
  std::string message;         // why a write failed, for the client (empty on success)
};

// The value of one assignment in the stored form of `field`. False, with `message` set,
// when the value is not written the way `form` asks or does not suit the field. Fields of
// letters other than I, F, N, C, B, Y and P give an empty `stored` and true (not written).
bool storedValue(const link::FieldDescriptor& field, std::string_view value, ValueForm form,
                 std::string* stored, std::string* message);

// INSERT on a plain table. An assignment list whose first entry has no column name takes
// its names from the table's fields of letters I, C, B, Y, F, N and P, in field order.
// Every named column must be a field of the table; fields not named are left to the
// server's defaults; system fields are never written. S_OK with the record appended;
// DB_E_CANNOTRESTART without a link window; DB_E_NOTABLE when the table cannot be opened
// for the check; E_FAIL for a column the table lacks, a value that does not suit its field,
// an index that cannot be opened, or a write the server refuses.
HRESULT insertPlain(const sql::Configuration& config, link::HWND window,
                    std::string_view routingName, const std::vector<sql::Assignment>& assignments,
                    ValueForm form, WriteReport* report);

// The assignments written into existing records `recnos` (the changed-row write, and an
// UPDATE for each record that satisfies its WHERE clause). "RecordID" assignments are
// skipped. When no assigned column is a key field of a configured index, only the assigned
// fields are overwritten; otherwise each record is read in full, the assignments applied
// and the whole record written back, which refuses ADDTIME, DBHNDL and UPDTIME with
// DB_E_SCHEMAVIOLATION. Every value is converted before the first record is written.
// S_OK; DB_E_CANNOTRESTART without a link window; E_FAIL when the table, an index or a key
// cannot be read, a column is not a field, a value does not suit, or a write is refused
// (records written before a refused write stay written; `report->records` counts them).
HRESULT changePlainRecords(const sql::Configuration& config, link::HWND window,
                           std::string_view routingName, const std::vector<std::uint32_t>& recnos,
                           const std::vector<sql::Assignment>& assignments, ValueForm form,
                           WriteReport* report);

// A new rowset row: the assignment list may name "RecordID" (ignored), every other column
// must be a field of the table; then as insertPlain.
HRESULT insertPlainRow(const sql::Configuration& config, link::HWND window,
                       std::string_view routingName,
                       const std::vector<sql::Assignment>& assignments, WriteReport* report);

}  // namespace qor::tables
