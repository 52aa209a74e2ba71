// Writes to the clinical families through the record object: INSERT and UPDATE statements
// on DEAL.DBF, SETMENU.DBF and TAGDIC.DBF, and a rowset's changed and new rows read from a
// clinical table. The packed tables are never written field by field: every change is a
// property put on the element the record object holds, then a store of whole visits.
//
// Before any record-object call the assignment list is checked and every value converted:
//   - an insert names both `didnum` and `dvisit` (the examination table also `id3` or `id`),
//     else DB_E_NOINDEX;
//   - an update or a row change never assigns `didnum` or `dvisit` (an element cannot move
//     to another visit), else E_FAIL;
//   - every assigned column is a column of the family's set (without regard to case), else
//     DB_E_NOTFOUND;
//   - columns the object computes or only reports (the visit date parts, the disease handle
//     columns, the field lengths, the handle count, the examination flag and the parts of a
//     tagged item text, the row number `ad`) cannot be written: E_FAIL;
//   - a value is converted by the column's type: short and long columns take the decimal
//     integer the text starts with (it must fit 16 or 32 bits), double columns the number
//     the text starts with, long-text columns the text itself; a value with no number where
//     one is needed fails with E_FAIL. Text columns are not written (skipped, no error).
// So a refused statement or row change leaves the tables exactly as they were.
//
// Once the record object has opened the table, two more refusals (E_FAIL, nothing stored):
//   - a new element's patient number and visit code must fit the table's key fields (a
//     visit code beyond its 3 bytes would be cut into another visit's), and no element is
//     written at the TagMaster's key (patient 3, the all-ones visit code), whose visit holds
//     the tag pool every visit shares; an UPDATE or a row change that reaches an element
//     there is refused the same way;
//   - every value put on an existing element is read back: an element may keep a value as
//     it was (a stored element's prescription number, a quantity on a prescription's
//     header) or hold it only cut to its own width. A cut value refuses the statement or
//     row change; an element that took none of the values is not counted, and a statement
//     or row change whose every element took none is refused.
//
// A stored change keeps the prescription it changed as superseded (change flag 1) beside its
// replacement (change flag 2), and a prescription deleted whole keeps its elements under
// change flag 3. That history is never changed: an UPDATE passes over it and a row change
// that reaches it is refused, as a change would store it again as a new replacement and
// bring it back into force. The examination table keeps no such history.
//
// Every failure leaves its reason in words in `context.failure` and, in
// `context.stepLabel`, the step it stopped in: "CheckDealField" for the checks of the
// assignments and the WHERE clause, the opening steps of the row producers
// ("GETVISTOREOBJECT" … "MOVEDEALTOP", the key list under "READDEALDB"),
// "GETDEALPROPERTIES" for the walk over the elements, then "APPENDDEALBLANK",
// "SETDEALPROPERTIES", "STOREDEALDB" and "RELEASEDEALROWSET" for the calls only writes make.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "clinical_tables/plain_writes.h"
#include "platform/automation/hresult.h"
#include "sql/scan.h"
#include "sql/statement.h"

namespace qor::tables {

// Runs the context's INSERT or UPDATE (statement kinds 3 and 4) on clinical family `family`
// (1 DEAL, 2 SETMENU, 3 TAGDIC, 4 HDEAL, 5 MKENSA). Returns the handler's own code; the
// reason in words goes to `context.failure`. INSERT and UPDATE on HDEAL and MKENSA are not
// written here (an INSERT on them is a plain insert): DB_E_NOTSUPPORTED, nothing changed.
// When `written` is given it receives the elements written: 1 for an INSERT, for an UPDATE
// the elements in force that matched and took the values (0 when the statement failed).
HRESULT writeClinical(sql::ExecutionContext& context, const std::string& routingName, int family,
                      std::size_t* written = nullptr);

// The paths one by one. `assignments` are (column, value text) pairs; `form` says whether
// the values are written as in a statement (a quoted value loses its quotes) or as a rowset
// hands them over (the text is the value).

// A new element for family 1, 2 or 3: the object reads only the visit the element names
// (for a rowset's new row too, whatever visits the rowset showed), appends a blank element,
// takes the values and stores that visit; no other visit is read or written back. S_OK;
// the check codes above; E_FAIL for a refused key, or when the record object cannot be
// created (its library not registered included) or one of its calls fails.
HRESULT insertThroughRecordObject(sql::ExecutionContext& context, int family,
                                  const std::vector<sql::Assignment>& assignments,
                                  ValueForm form);

// A new examination element (MKENSA, family 5), as insertThroughRecordObject.
HRESULT insertExamination(sql::ExecutionContext& context,
                          const std::vector<sql::Assignment>& assignments, ValueForm form);

// The UPDATE statement of the context on family 1, 2 or 3: reads the visits its WHERE
// clause can reach, walks their own elements (a DO packet's copies are not walked) and
// gives every element in force that satisfies the WHERE clause the assigned values, then
// stores the visits once; `written` counts the elements that took them. S_OK (also when
// nothing matched); check codes; DB_E_BADCOLUMNID for a WHERE condition on a column the
// family lacks; E_FAIL for a refusal (the TagMaster's key, a value cut, no element taking
// the values: nothing stored) or a failing call. A failure after some elements were stored
// leaves them stored.
HRESULT updateThroughRecordObject(sql::ExecutionContext& context, int family,
                                  std::size_t* written = nullptr);

// A changed row of a rowset of deal rows (family 1 or 2) or of examination rows
// (applyExaminationRowChange): the element that produced store row `storeRow` of the
// context (the rowset's statement, result columns and row store) is found again by
// comparing its values with the row's cells, given the assigned values and stored. On
// success the row's cells show the values the element took. E_FAIL when no element equals
// the row (someone changed it since it was read), when the element is history (a
// superseded or deleted prescription's) or at the TagMaster's key, when it takes none of
// the values or would hold one cut, or a call fails.
HRESULT applyRowChange(sql::ExecutionContext& context, int family, std::size_t storeRow,
                       const std::vector<sql::Assignment>& assignments);
HRESULT applyExaminationRowChange(sql::ExecutionContext& context, std::size_t storeRow,
                                  const std::vector<sql::Assignment>& assignments);

// The rowset writes of a rowset read with `routingName` (the routing name of its
// statement's first table). True when the name is one of the clinical expanded names
// (DEAL.DBF, SETMENU.DBF, TAGDIC.DBF, HDEAL.DBF, MKENSA.DBF, without regard to case), whose
// rowset writes go to writeClinicalRowChange and writeClinicalNewRow; every other name
// (the raw-table names included) is written as a plain table.
bool isClinicalRowsetName(const std::string& routingName);

// A changed row: DEAL.DBF and SETMENU.DBF rows through applyRowChange, MKENSA.DBF rows
// through applyExaminationRowChange. Tag rows (TAGDIC.DBF, HDEAL.DBF) and the rows of an
// inner join cannot be traced back to one element: DB_E_NOTSUPPORTED, nothing written.
HRESULT writeClinicalRowChange(sql::ExecutionContext& context, const std::string& routingName,
                               std::size_t storeRow,
                               const std::vector<sql::Assignment>& assignments);

// A new row: DEAL.DBF, SETMENU.DBF and TAGDIC.DBF through insertThroughRecordObject,
// MKENSA.DBF through insertExamination (the key list is the rowset statement's). HDEAL.DBF
// and an inner join have no element form for a new row: DB_E_NOTSUPPORTED.
HRESULT writeClinicalNewRow(sql::ExecutionContext& context, const std::string& routingName,
                            const std::vector<sql::Assignment>& assignments);

}  // namespace qor::tables
