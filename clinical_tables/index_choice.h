// The index choice: which of a table's configured index files a statement reads through.
//
// For every table that a select, an update or a bare table name reads, the provider looks up
// the table's index files in "oledb.ini" (keys Ndx1, Ndx2, ... of the table's section, see
// sql/config.h), asks the table server for each index's key expression and picks one index
// from the WHERE conditions or, without them, from the ORDER BY list. The pick is written
// into the statement: the FROM entry's index name and key-field list, sometimes the scan flag
// and, for an exact match, the order of the WHERE conditions. The scan then reads the table
// through that index (the FROM entry's index name is the statement's current index).
//
// The work is split in two:
//  - the decision (decideIndex / applyIndexDecision / chooseIndexFromList) is pure: it takes
//    the statement and the configured indexes with their key fields and touches nothing else;
//  - chooseIndex reads the configuration and the key expressions over the link, then applies
//    the decision.
//
// Rules of the decision, for FROM entry e of a statement and indexes 1 ... N:
//  - With WHERE conditions on the entry (its condition count is not 0):
//    1. Exact match: index i qualifies when every field of its key (upper-cased) is the
//       column of some WHERE condition of the entry. It is taken only when every condition
//       of the statement uses "=" and is joined by AND; otherwise the scan flag is set and the
//       index is passed over. Taking it moves the entry's conditions on the key fields to the
//       front, in key order. The last index that qualifies wins.
//    2. Fallback, when nothing was taken: each index scores the number of its leading key
//       fields that are indexable fields (see conditionGroups / indexableFields); the highest
//       score wins, ties going to the later index (so all-zero scores take index N).
//  - Without WHERE conditions on the entry: index i qualifies when every field of its key is
//    an ORDER BY column (upper-cased); the last qualifying index wins; with none, index N is
//    taken and the scan flag is set.
//  - An index whose key has no fields never qualifies by the exact or ORDER BY rules (it can
//    still win the fallback or be index N).
//  - With no configured index nothing changes.
// Writing the pick stores the index file name cut to sql::kChosenIndexNameMax bytes and the
// key fields (at most sql::kKeyFieldSlots, each cut to sql::kMaxKeyFieldName bytes; the other
// slots are emptied).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "link/conversation.h"
#include "platform/automation/hresult.h"
#include "sql/config.h"
#include "sql/statement.h"

namespace qor::tables {

// Most indexable fields that count in the fallback score.
inline constexpr std::size_t kMaxIndexableFields = 10;

// One configured index of a table: the file name from its NdxI key and the field names of
// its key expression, in key order.
struct ConfiguredIndex {
  std::string fileName;
  std::vector<std::string> keyFields;
};

// What the choice decided for one FROM entry.
struct IndexDecision {
  int chosen = 0;            // 1-based position in the index list; 0: nothing chosen
  bool setScanFlag = false;  // the statement's scan flag is to be set
  // The new order of the statement's WHERE conditions (positions in the current list);
  // empty when the conditions keep their order.
  std::vector<std::size_t> conditionOrder;
};

// The routing name of a FROM entry: its name, followed by "." and the extension when it has
// one ("BYOUMEI.DBF"); the bare name otherwise.
std::string routingName(const sql::FromEntry& entry);

// True when a WHERE condition names FROM entry `entry`: same table name and extension,
// compared without regard to case.
bool conditionNamesEntry(const sql::Condition& condition, const sql::FromEntry& entry);

// The entry's WHERE conditions brought into OR-of-AND groups: each group lists positions in
// statement.conditions (a condition can appear in several groups); the statement means the
// OR of the groups, each group the AND of its conditions. Parenthesised runs are multiplied
// out level by level from the deepest: "p and (a or b)" gives {p a}, {p b};
// "(a or b) and f" at the start gives {a f}, {b f}; other runs keep their conditions in place.
// Empty when the entry has no conditions.
std::vector<std::vector<std::size_t>> conditionGroups(const sql::ParsedStatement& statement,
                                                      std::size_t entry);

// The fields usable for an index on the entry, upper-cased, without repeats, at most
// kMaxIndexableFields, in the order of the first group: the fields that some condition of
// every group names. For an inner join every condition's field of the entry counts.
std::vector<std::string> indexableFields(const sql::ParsedStatement& statement,
                                         std::size_t entry);

// The pure decision for FROM entry `entry` (must be a valid position) over `indexes`.
IndexDecision decideIndex(const sql::ParsedStatement& statement, std::size_t entry,
                          const std::vector<ConfiguredIndex>& indexes);

// Writes a decision into the statement (index name, key fields, scan flag, condition order).
// A decision with nothing chosen changes nothing.
void applyIndexDecision(sql::ParsedStatement& statement, std::size_t entry,
                        const std::vector<ConfiguredIndex>& indexes,
                        const IndexDecision& decision);

// decideIndex followed by applyIndexDecision; returns the decision.
IndexDecision chooseIndexFromList(sql::ParsedStatement& statement, std::size_t entry,
                                  const std::vector<ConfiguredIndex>& indexes);

// Opens `table` on the server of `window` with `files` as its index files, reads every
// index's key expression, splits it at blanks and closes the table again (also on failure).
// The server takes a limited number of index files per open, so longer lists are read over
// several opens. S_OK with `indexes` filled in list order, or E_FAIL when the table cannot
// be opened with the files or a key cannot be read.
HRESULT readIndexKeys(link::HWND window, std::string_view table,
                      const std::vector<std::string>& files, std::vector<ConfiguredIndex>* indexes);

// The index choice for FROM entry `entry` of a statement being routed:
//  - reads the index list of the entry's section (its table name without extension; the
//    raw-table names read their family's section) from `config`;
//  - no Ndx1: S_OK, nothing changes (the entry keeps its own index name);
//  - else opens `table` (the routing name after any raw-table rewriting, for example
//    "deal.dbf" for DEALREAL.DBF) over the link window `window` with all listed files, reads
//    their keys and applies the decision above.
// S_OK on success (also when nothing was configured); E_FAIL when the table cannot be opened
// with the configured files or a key cannot be read, with the statement unchanged. An
// `entry` outside the statement's FROM list gives E_INVALIDARG.
HRESULT chooseIndex(const sql::Configuration& config, link::HWND window,
                    sql::ParsedStatement& statement, std::size_t entry, std::string_view table);

}  // namespace qor::tables
