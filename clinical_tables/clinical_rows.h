// The rows of the clinical families: one row per element of the visits a statement reaches
// (DEAL.DBF, SETMENU.DBF, MKENSA.DBF), one per record of the tag pool (TAGDIC.DBF, HDEAL.DBF),
// and the element bytes as hexadecimal text (the row tables DEALROW.DBF, SETMENUROW.DBF,
// TAGDICROW.DBF, MKENSAROW.DBF). Every value comes from the record object, driven by member
// names; the visits read are confined by a key list derived from the conditions on `didnum`
// and `dvisit`, and every row is then tested against the whole WHERE clause.
//
// The producers fill the context's result columns (no record-number column:
// context.visibleColumns says how many leading columns the rowset shows), its row store and
// row index, and on failure leave the reason in context.failure and the step in
// context.stepLabel.
#pragma once

#include <string>
#include <vector>

#include "clinical_tables/clinical_columns.h"
#include "platform/automation/hresult.h"
#include "sql/scan.h"

namespace qor::tables {

inline constexpr std::size_t kMaxKeyRanges = 99;
// The key list of every visit.
inline constexpr const char* kWholeKeyRange = "0x00000000000000-0xFFFFFFFFFFFFFF";
// The TagMaster pseudo visit of the tag dictionary.
inline constexpr const char* kTagMasterKey = "0x00000003FFFFFF";
// The index the record object opens DEAL with when the statement names none (the other
// families open with their own index).
inline constexpr const char* kDefaultRecordIndex = "DNUM.NDX";

// The index the record object opens family `family` with when the statement names none: the
// family's own (only DEAL has DNUM.NDX; another table opened through it would be read through
// the wrong index, and its new records would not reach its own).
std::string defaultIndexOf(int family);

// The key list for FROM entry `entry`: ranges "0x<patient 8><visit 6>-0x<patient 8><visit 6>"
// joined by ",", from the OR-of-AND groups of the entry's conditions on didnum and dvisit;
// the whole range when no group confines the patients. DB_E_ERRORSINCOMMAND when more than
// 99 ranges would be needed, DB_E_NOTSUPPORTED for a group with patient equalities and a
// one-sided patient range; the reason goes to `why`.
HRESULT buildKeyList(const sql::ParsedStatement& statement, std::size_t entry, std::string* keys,
                     std::string* why);

// The element rows of DEAL.DBF (family 1) or SETMENU.DBF (family 2).
HRESULT produceDealRows(sql::ExecutionContext& context, const std::string& routingName,
                        int family);
// The element rows of MKENSA.DBF.
HRESULT produceExaminationRows(sql::ExecutionContext& context, const std::string& routingName);
// The tag pool rows of TAGDIC.DBF (family 3) or HDEAL.DBF (family 4).
HRESULT produceTagRows(sql::ExecutionContext& context, const std::string& routingName, int family);
// The packet rows of DEALROW.DBF, SETMENUROW.DBF, TAGDICROW.DBF (families 1-3) and
// MKENSAROW.DBF (family 5). A failing byte read returns that call's own code.
HRESULT producePacketRows(sql::ExecutionContext& context, int family);

// DESC of a family name (expanded or row name): the column set's rows. False when the name is
// no such family name (the caller describes it as a plain table).
bool describeFamily(sql::ExecutionContext& context, const std::string& routingName);

// The nomikata cache: (text, identifier) pairs of nomikata.dbf through no_id.ndx. A table
// that does not exist gives an empty cache. DB_E_CANNOTRESTART without a link, E_FAIL when
// the table's records cannot be read or decoded.
struct NomikataEntry {
  std::string text;        // NO_NAME, at most 70 bytes (Shift-JIS)
  std::string identifier;  // NO_ID in decimal
};
HRESULT loadNomikataCache(sql::ExecutionContext& context, std::vector<NomikataEntry>* cache);

}  // namespace qor::tables
