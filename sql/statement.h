// The parsed statement: everything the SQL engine knows about one command after parsing.
//
// The parser (sql/parser.h) fills it; condition evaluation, the dispatcher, the index choice
// and the writes read it and never look at the command text again. Texts are Shift-JIS byte
// strings exactly as the client wrote them (double-byte characters pass through untouched);
// only FROM entry names and condition operators are upper-cased (ASCII letters only).
//
// Every text field has a fixed width in the stored layout that the rest of the engine was
// designed around (a NUL-terminated field of N bytes holds at most N - 1 bytes of text). The
// fields here are std::string, and the parser refuses any statement whose names or values
// would not fit, so every text below respects its k*Max* length. Code that writes into a
// statement later (index choice, write paths) must keep to the same limits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qor::sql {

// Longest texts the fields can hold (field width minus the terminating NUL).
constexpr std::size_t kMaxTableName = 29;        // FROM entry name, qualifiers (30 bytes)
constexpr std::size_t kMaxExtension = 4;         // extensions after "__" (5 bytes)
constexpr std::size_t kMaxColumnName = 29;       // column names (30 bytes)
constexpr std::size_t kMaxValue = 254;           // values and literals, quotes included (255)
constexpr std::size_t kMaxOperator = 5;          // comparison operator text (6 bytes)
constexpr std::size_t kMaxJoinTable = 19;        // join pair table names (20 bytes)
constexpr std::size_t kMaxJoinLeftColumn = 29;   // join pair left column (30 bytes)
constexpr std::size_t kMaxJoinRightColumn = 31;  // join pair right column (32 bytes)
constexpr std::size_t kMaxIndexName = 19;        // index name chosen for a FROM entry
constexpr std::size_t kKeyFieldSlots = 20;       // key-field list of a FROM entry
constexpr std::size_t kMaxKeyFieldName = 19;     // one key-field name

// What kind of statement was parsed. The numbers are the engine's own and are compared as
// integers in places, so they must not change.
enum class StatementKind : int {
  BareTable = 0,    // a bare table name: all rows of that table
  Select = 1,       // SELECT without WHERE
  SelectWhere = 2,  // SELECT with WHERE
  Insert = 3,
  Update = 4,
  RowChange = 7,    // set later by the rowset write path, never by the parser
  Join = 10,        // SELECT with INNER JOIN, with or without WHERE
  Desc = 20,        // DESC table: describe its fields
};

// A table of the statement, in textual order (one, or two for a join).
struct FromEntry {
  std::string name;       // upper-cased; the part before "__" after resolution
  std::string extension;  // the part after "__" ("DBF" for BYOUMEI__DBF), else empty
  std::string indexName;  // filled by the index choice, empty after parsing
  int reserved = 0;       // not set by the parser
  std::array<std::string, kKeyFieldSlots> keyFields;  // filled by the index choice
  int conditionCount = 0;  // WHERE conditions that name this entry (see the parser)
};

// A select-list or ORDER BY item: table.column, or a column of the first FROM entry.
struct ColumnRef {
  std::string table;      // qualifier (part before "__"), or the first FROM entry's name
  std::string extension;  // qualifier's extension (part after "__")
  std::string column;     // the rest of the word after the first "."
};

// How a WHERE condition is joined to the one before it.
enum class Connector : std::uint8_t {
  Or = 0,   // preceded by OR
  And = 1,  // the first condition, or preceded by AND
};

// One comparison of the WHERE clause.
struct Condition {
  std::string table;      // qualifier or first FROM entry's name; empty in an UPDATE
  std::string reserved;   // always empty
  std::string column;     // column name (the whole word as written in an UPDATE)
  std::string value;      // as written; a quoted literal keeps its two double quotes
  std::string op;         // upper-cased: "=", "<>", "<", ">", "<=", ">=", "LIKE" or any word
  std::string extension;  // qualifier's extension
  Connector connector = Connector::And;
  int group = 0;          // top-level parenthesis groups opened or closed before it
  int depth = 0;          // parentheses open around it
  std::uint8_t result = 0;  // outcome of the last test, written by condition evaluation
  int tableIndex = 0;     // 0-based FROM entry whose name equals the qualifier
};

// One equality of an INNER JOIN's ON clause: leftTable.leftColumn = rightTable.rightColumn.
struct JoinPair {
  std::string leftTable;
  std::string rightTable;
  std::string leftExtension;
  std::string rightExtension;
  std::string leftColumn;
  std::string rightColumn;
  int depth = 0;  // parenthesis depth in the ON clause (the ON clause has none: always 0)
};

// (column, value) of an INSERT or UPDATE, or of a rowset row change.
struct Assignment {
  std::string column;  // empty for an INSERT without a column list
  std::string value;   // as written; a quoted literal keeps its two double quotes
};

struct ParsedStatement {
  StatementKind kind = StatementKind::BareTable;
  std::vector<FromEntry> from;
  std::vector<ColumnRef> select;  // empty: all columns ("*" items are not stored)
  std::vector<Condition> conditions;
  // The WHERE clause over the conditions: "Q<n>" for condition n, "*" for AND, "+" for OR,
  // and the parentheses as written, e.g. "Q0+(Q1*(Q2+Q3))". Empty without WHERE.
  std::string formula;
  std::vector<ColumnRef> orderBy;
  int sortDirection = 1;  // 1 ascending, -1 descending; applies to the whole ORDER BY list
  int limitFirst = -1;    // numbers after LIMIT, -1 when absent
  int limitSecond = -1;
  std::vector<JoinPair> joinPairs;
  bool joinFlag = false;  // the statement has an INNER JOIN
  // True when the last WHERE condition's operator is ">", ">=", "<", "<=", "<>" or LIKE; the
  // index choice may set it later.
  bool scanFlag = false;
  std::vector<Assignment> assignments;
};

}  // namespace qor::sql
