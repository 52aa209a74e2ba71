// The access path of a plain-table SELECT: which of the strategies A-J the scan uses and
// exactly which read requests it sends to the table server.
//
// `planAccess` is a pure function of the parsed statement, the table's field list and
// whether an index is open. It classifies the WHERE clause against the FROM entry's key
// fields (k, K1, K2, L1, S and n, and the tests K1-range, K2-equal, wide, K1-equal-groups,
// K1-K2-range, only-K1, all-key-equal, K1-equal, OR-or-K1-range) and picks a strategy:
//
//   A  no WHERE, with an index: the whole index       B  no index: by record numbers
//   C  1-byte K1 range in the range bytes + K2 key    D  1-byte K1 range in the range bytes
//   E  range bytes 0..255, "=" keys, match 1          F  one request per composite "=" key
//   G  the key of K1's first value, match |K1|        H  K1 value, K2 from ">=" to "<="
//   I  the whole index                                J  K1 from its lower to its upper bound
//
// Every fetched record is tested against the whole formula afterwards, so a plan may fetch
// more records than match but never fewer. Where the plain strategy would miss matching
// records the plan is widened (`wholeIndex` or a shorter key) and `widenedBecause` says why:
//   - any OR in the WHERE clause for C, D, G and J: a record can match through a branch
//     that does not carry the bound or the key that is read;
//   - F reads one key per AND-term of the formula rather than every combination of the
//     listed values, for the same reason;
//   - range bounds on integer and numeric keys that are negative (search keys are two's
//     complement, most significant byte first, so negative values sort after the
//     non-negative ones), and an upper bound without a lower bound on a signed key;
//   - values whose search key does not order like the comparison does: Y, P and F keys, a
//     value that does not fit the field, a binary value that is not n bytes once aligned
//     the way the comparison aligns it;
//   - a C value shorter than its field keys only its own bytes (a stored text may end in a
//     NUL where the search key has blanks), so the key stops after that field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/statement.h"

namespace qor::sql {

// One field of the open table: name, type letter, byte length.
struct FieldInfo {
  std::string name;
  char type = 'C';
  std::size_t length = 0;
};

// Where a key read ends early: at the first returned record whose key field `keyField` (0 for
// K1 in J, 1 for K2 in H) lies above `bound`. Compared by that field's type (compareByType
// on the record's text of the field) unless `byKey`, when the record's index key of the
// field is compared byte-wise with `boundKey` (numeric keys truncate fractions, so records
// of one key are not ordered by value).
struct StopRule {
  std::size_t keyField = 0;
  std::string bound;     // the largest "<" / "<=" value on the field, quotes removed
  int typeCode = 0;      // the field's type code
  bool byKey = false;
  std::string boundKey;  // K1's search key of `bound` (used when byKey)
};

// One read-by-key request sequence (repeated with the continuation record number).
struct KeyRead {
  std::string keyArea = std::string(64, '\0');  // always 64 bytes
  std::uint16_t matchLength = 0;
  std::uint8_t rangeLow = 0;
  std::uint8_t rangeHigh = 0;
  std::optional<StopRule> stop;
};

struct AccessPlan {
  char strategy = 'B';
  bool byRecordNumbers = false;  // read records 1..count by number (no index)
  bool wholeIndex = false;       // a read was widened to the whole index
  std::vector<KeyRead> reads;    // key reads in order (empty when byRecordNumbers)
  std::string widenedBecause;    // empty unless the plain strategy was widened
};

// Chooses the access path for FROM entry `fromEntry` of a SELECT. `fields` is the open
// table's field list; `hasIndex` tells whether an index was opened with it (its key fields
// are the entry's keyFields). Without an index every plan reads by record numbers.
AccessPlan planAccess(const ParsedStatement& statement, std::size_t fromEntry,
                      const std::vector<FieldInfo>& fields, bool hasIndex);

// True when a record whose stop field has the text `text` and index key `key` lies beyond the
// stop rule (the read ends before it).
bool beyondStop(const StopRule& rule, std::string_view text, std::string_view key);

// The inputs and tests the decision is made from (exposed for tests and logging).
struct AccessInputs {
  int k = 0;             // non-empty names among the first five key fields
  int l1 = -1;           // K1's byte length when a condition names K1, else -1
  std::size_t s = 0;     // total byte length of the first k key fields
  int n = 0;             // the FROM entry's condition count
  bool k1Range = false;
  bool k2Equal = false;
  bool wide = false;
  bool k1EqualGroups = false;
  bool k1K2Range = false;
  bool onlyK1 = false;
  bool allKeyEqual = false;
  bool k1Equal = false;
  bool orOrK1Range = false;
};
AccessInputs classifyAccess(const ParsedStatement& statement, std::size_t fromEntry,
                            const std::vector<FieldInfo>& fields);

// The condition formula as OR of AND-terms (condition numbers); nullopt when the formula is
// malformed or has more than 256 terms. An empty formula gives one empty term.
std::optional<std::vector<std::vector<int>>> formulaTerms(std::string_view formula);

// For tests and tools: the record numbers (1-based) the table server returns for `plan` on a
// table held in memory. `rows` holds each record's stored field bytes in `fields` order;
// `keyFields` names the index's key fields. Index entries are ordered by (key, record
// number), keys built with link::indexKeyOfStored; reads follow the server's rules and the
// plan's stop rules. A record may appear more than once when reads overlap.
std::vector<std::uint32_t> simulateReads(const std::vector<FieldInfo>& fields,
                                         const std::vector<std::vector<std::string>>& rows,
                                         const std::vector<std::string>& keyFields,
                                         const AccessPlan& plan);

}  // namespace qor::sql
