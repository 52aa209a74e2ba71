/*
 * Runs a two-table inner join by reading each table separately and combining the rows in memory.
 * joinTables first checks the statement, then builds a one-table statement for each side with
 * sideStatement and dispatches it through the routing into that Side's own context. It decides
 * which columns of each side are shown or hidden, using describeClinicalSide for producer sides
 * and buildFetchList for scans. Every WHERE condition is prepared against its own side's fields.
 * Each row of the first side is then paired with each row of the second on the join columns, and
 * the whole WHERE clause is tested on every pair. Passing rows are stored, limited and sorted, in
 * the caller's context.
 */
#include "sql/join.h"

#include <algorithm>
#include <cctype>

#include "link/field_codec.h"
#include "platform/text/text.h"
#include "sql/condition_eval.h"
#include "sql/conditions.h"

namespace qor::sql {
namespace {

bool namedDbf(const FromEntry& e, std::initializer_list<const char*> names) {
  // The extension must be DBF in any case, and the name must be one of the given names, also
  // compared without regard to case.
  if (!text::equalsNoCase(e.extension, "DBF")) return false;
  return std::any_of(names.begin(), names.end(),
                     [&](const char* n) { return text::equalsNoCase(e.name, n); });
}

bool pairNames(const JoinPair& p, const FromEntry& e) {
  // Only table names are compared here; extensions play no part.
  return text::equalsNoCase(p.leftTable, e.name) || text::equalsNoCase(p.rightTable, e.name);
}

// One table of the join, read on its own.
struct Side {
  ParsedStatement statement;
  ExecutionContext context;
  std::vector<std::string> visible;  // column names the result shows
  std::vector<std::string> hidden;   // column names only WHERE and ORDER BY need

  // The clinical rows have no record-number column in front.
  bool clinical() const { return context.visibleColumns >= 0; }

  // Returns a position in the side's columnNames, which is also the cell index in its RowStore, or
  // -1 when nothing matches. On a scan side the search starts at 1, passing over the record-number
  // column.
  int column(const std::string& name) const {
    for (std::size_t c = clinical() ? 0 : 1; c < context.columnNames.size(); ++c) {
      if (text::equalsNoCase(context.columnNames[c], name)) return static_cast<int>(c);
    }
    return -1;
  }
};

// The statement that reads FROM entry `entry` alone: its select items, the join columns, and
// its own conditions when the WHERE clause is a plain AND (then a combined row can only pass
// when they hold); under OR every record is read and the whole clause decides later.
ParsedStatement sideStatement(const ParsedStatement& st, std::size_t entry) {
  ParsedStatement side;
  side.from = {st.from[entry]};
  const FromEntry& e = st.from[entry];
  // "select *" reads every field of both tables; otherwise the side reads what it needs.
  const bool everything = st.select.empty();
  for (const auto& c : st.select) {
    if (text::equalsNoCase(c.table, e.name)) side.select.push_back(c);
  }
  for (const auto& p : st.joinPairs) {
    if (text::equalsNoCase(p.leftTable, e.name)) side.select.push_back({e.name, e.extension, p.leftColumn});
    if (text::equalsNoCase(p.rightTable, e.name)) side.select.push_back({e.name, e.extension, p.rightColumn});
  }
  for (const auto& c : st.orderBy) {
    if (text::equalsNoCase(c.table, e.name)) side.select.push_back(c);
  }
  // Clearing comes after the lists were built, so a select * side reads every field; the
  // everything check below also keeps condition columns from being added.
  if (everything) side.select.clear();
  // A formula with no '+' counts as a plain AND. The side's formula is rebuilt as Q0*Q1... over
  // its own conditions, renumbered from 0. Example: AND over a.x, b.y and a.z gives side 0 the
  // formula "Q0*Q1" over a.x and a.z.
  const bool onlyAnd = st.formula.find('+') == std::string::npos;
  for (const auto& c : st.conditions) {
    // tableIndex is the FROM entry a condition belongs to; the other side's conditions are
    // skipped.
    const bool mine = static_cast<std::size_t>(c.tableIndex) == entry;
    if (!mine) continue;
    if (!everything) side.select.push_back({e.name, e.extension, c.column});
    if (onlyAnd) {
      side.formula += side.conditions.empty() ? "" : "*";
      side.formula += "Q" + std::to_string(side.conditions.size());
      side.conditions.push_back(c);
      side.conditions.back().table = e.name;
      side.conditions.back().tableIndex = 0;
    }
  }
  // The kind and the entry's conditionCount follow the conditions kept; a side left with none is a
  // plain select.
  side.kind = side.conditions.empty() ? StatementKind::Select : StatementKind::SelectWhere;
  side.from[0].conditionCount = static_cast<int>(side.conditions.size());
  return side;
}

// A clinical table's side: its result columns stand for fields (so that the WHERE clause
// can be tested on combined rows by their types), the columns the statement lists for it
// are visible (all its visible columns for select *), the others hidden.
void describeClinicalSide(const ParsedStatement& st, std::size_t entry, Side& side) {
  ExecutionContext& c = side.context;
  c.fields.clear();
  for (std::size_t k = 0; k < c.columnNames.size(); ++k) {
    // int16 becomes I 2, int32 becomes I 4 and float becomes F 8. Any other type becomes a C field
    // of the column's width, capped at 254.
    switch (c.columnTypes[k]) {
      case link::kTypeInt16:
        c.fields.push_back(link::FieldDescriptor::of(c.columnNames[k], 'I', 2));
        break;
      case link::kTypeInt32:
        c.fields.push_back(link::FieldDescriptor::of(c.columnNames[k], 'I', 4));
        break;
      case link::kTypeFloat:
        c.fields.push_back(link::FieldDescriptor::of(c.columnNames[k], 'F', 8));
        break;
      default:
        c.fields.push_back(link::FieldDescriptor::of(
            c.columnNames[k], 'C', static_cast<std::uint16_t>(std::min<std::size_t>(c.columnWidths[k], 254))));
        break;
    }
  }
  std::vector<bool> shown(c.columnNames.size(), false);
  if (st.select.empty()) {
    for (std::size_t k = 0; k < c.columnNames.size(); ++k) {
      // For select *, the first visibleColumns columns are shown.
      shown[k] = k < static_cast<std::size_t>(c.visibleColumns);
      if (shown[k]) side.visible.push_back(c.columnNames[k]);
    }
  } else {
    for (const auto& item : st.select) {
      if (!text::equalsNoCase(item.table, st.from[entry].name)) continue;
      const int k = side.column(item.column);
      if (k < 0) continue;
      shown[static_cast<std::size_t>(k)] = true;
      side.visible.push_back(c.columnNames[static_cast<std::size_t>(k)]);
    }
  }
  for (std::size_t k = 0; k < c.columnNames.size(); ++k) {
    // Every column not shown becomes hidden, so all of a clinical side's columns reach the
    // combined row.
    if (!shown[k]) side.hidden.push_back(c.columnNames[k]);
  }
}

}  // namespace

HRESULT checkJoin(const ParsedStatement& st, std::string* why) {
  std::string unused;
  if (why == nullptr) why = &unused;
  for (const auto& e : st.from) {
    // These tables are refused in either position, before any pair check.
    if (namedDbf(e, {"Tagdic", "HDeal", "Tagdicrow", "dealrow", "setmenurow", "mkensarow",
                     "hdealrow"})) {
      *why = tableFileName(e) + " cannot take part in a join";
      return DB_E_NOTSUPPORTED;
    }
    // Each table must be named by at least one join pair, on either its left or its right.
    if (std::none_of(st.joinPairs.begin(), st.joinPairs.end(),
                     [&](const JoinPair& p) { return pairNames(p, e); })) {
      *why = "no join pair names " + tableFileName(e);
      return DB_E_NOTSUPPORTED;
    }
  }
  if (!st.from.empty() && namedDbf(st.from[0], {"DEAL", "setmenu", "mkensa"})) {
    const auto didnum = std::count_if(st.conditions.begin(), st.conditions.end(), [](const Condition& c) {
      return text::equalsNoCase(c.column, "didnum");
    });
    bool groupsByOr = false;
    // An OR connector at a change of group counts as OR between groups. Example: "(a = 1) or (b =
    // 2)" sets it, while an OR inside one group does not.
    for (std::size_t i = 1; i < st.conditions.size(); ++i) {
      if (st.conditions[i].group != st.conditions[i - 1].group &&
          st.conditions[i].connector == Connector::Or) {
        groupsByOr = true;
      }
    }
    // Zero or two didnum conditions are refused alike; exactly one is needed.
    if (didnum != 1 || groupsByOr) {
      *why = "a join on " + tableFileName(st.from[0]) +
             " needs exactly one condition on didnum and no OR between parenthesised groups";
      return DB_E_NOTSUPPORTED;
    }
  }
  return S_OK;
}

HRESULT joinTables(ExecutionContext& context, Routing& routing) {
  ParsedStatement& st = *context.statement;
  if (st.from.size() != 2) {
    context.failure = "a join takes exactly two tables";
    return DB_E_NOTSUPPORTED;
  }
  // Both checks write their reason into context.failure, and the first failure returns.
  if (const HRESULT hr = checkJoin(st, &context.failure); failed(hr)) return hr;
  if (const HRESULT hr = checkQualifiers(st, &context.failure); failed(hr)) return hr;

  // Read each table once.
  Side sides[2];
  for (std::size_t e = 0; e < 2; ++e) {
    Side& side = sides[e];
    side.statement = sideStatement(st, e);
    side.context.statement = &side.statement;
    side.context.window = context.window;
    // dispatch resets the side's currentEntry and routes by its only FROM entry. A side that fails
    // passes on its reason in words.
    const HRESULT hr = dispatch(side.context, routing);
    if (failed(hr)) {
      context.failure = side.context.failure;
      // What is wrong with the statement itself passes to the client; a table that cannot be
      // read is a failure of the join.
      switch (hr) {
        case DB_E_CANNOTRESTART:
        case DB_E_BADCOLUMNID:
        case DB_E_ERRORSINCOMMAND:
          return hr;
        default:
          return E_FAIL;
      }
    }
    if (side.clinical()) {
      describeClinicalSide(st, e, side);
      continue;
    }
    // A scan side's fetch list is built from the whole statement for entry e, over the fields that
    // scan reported.
    const FetchList wanted = buildFetchList(st, e, side.context.fields);
    side.visible.assign(wanted.names.begin(), wanted.names.begin() + static_cast<std::ptrdiff_t>(wanted.visible));
    side.hidden.assign(wanted.names.begin() + static_cast<std::ptrdiff_t>(wanted.visible), wanted.names.end());
  }

  // Result columns and the combined field list the WHERE clause is tested on.
  context.columnNames = {"RecordID"};
  context.columnTypes = {link::kTypeInt32};
  context.columnWidths = {kRecordNumberCells};
  // source[c] gives the side and side column behind result column c + 1.
  std::vector<std::pair<int, int>> source;  // (side, column of that side) per result column
  auto addColumns = [&](int s, const std::vector<std::string>& names) {
    for (const auto& n : names) {
      const int c = sides[s].column(n);
      if (c < 0) continue;
      context.columnNames.push_back(sides[s].context.columnNames[static_cast<std::size_t>(c)]);
      context.columnTypes.push_back(sides[s].context.columnTypes[static_cast<std::size_t>(c)]);
      context.columnWidths.push_back(sides[s].context.columnWidths[static_cast<std::size_t>(c)]);
      source.emplace_back(s, c);
    }
  };
  addColumns(0, sides[0].visible);
  addColumns(1, sides[1].visible);
  context.fetch.names.assign(context.columnNames.begin() + 1, context.columnNames.end());
  // visible is fixed after both sides' visible columns are added. Hidden columns follow, and names
  // is assigned again to cover them all.
  context.fetch.visible = context.fetch.names.size();
  addColumns(0, sides[0].hidden);
  addColumns(1, sides[1].hidden);
  context.fetch.names.assign(context.columnNames.begin() + 1, context.columnNames.end());
  // The reset must follow the last addColumns, so the store has a width for every result column.
  context.rows.reset(context.columnWidths);

  // Each condition reads the column of its own table.
  PreparedConditions prepared;
  prepared.conditions.resize(st.conditions.size());
  std::vector<std::string> values(st.conditions.size());
  for (std::size_t i = 0; i < st.conditions.size(); ++i) {
    const Condition& c = st.conditions[i];
    // Any tableIndex other than 1 is read from side 0.
    const auto s = static_cast<std::size_t>(c.tableIndex == 1 ? 1 : 0);
    ParsedStatement one;
    one.kind = StatementKind::SelectWhere;
    one.from = {st.from[s]};
    one.conditions = {c};
    one.conditions[0].tableIndex = 0;
    PreparedConditions p;
    // Each condition is checked alone, in a one-condition statement over its own side's fields. A
    // failure returns at once, with the reason in context.failure.
    if (const HRESULT hr = checkConditions(one, sides[s].context.fields, &p, &context.failure);
        failed(hr)) {
      return hr;
    }
    prepared.conditions[i] = p.conditions[0];
    // field becomes i, so testRecord reads values[i], the value collected for condition i below,
    // instead of a position in a field list.
    prepared.conditions[i].field = static_cast<int>(i);
  }

  // The join columns of each pair, on each side.
  struct PairColumns {
    int left = -1;
    int right = -1;
    int type = 0;
  };
  std::vector<PairColumns> pairs;
  for (const auto& p : st.joinPairs) {
    // leftSide is the side whose table the pair's left name matches; any other name is taken as
    // side 1.
    const int leftSide = text::equalsNoCase(p.leftTable, st.from[0].name) ? 0 : 1;
    PairColumns pc;
    pc.left = sides[leftSide].column(p.leftColumn);
    pc.right = sides[1 - leftSide].column(p.rightColumn);
    if (pc.left < 0 || pc.right < 0) {
      const bool leftMissing = sides[leftSide].column(p.leftColumn) < 0;
      context.failure = "no column " + (leftMissing ? p.leftColumn : p.rightColumn) + " in " +
                        tableFileName(st.from[leftMissing ? static_cast<std::size_t>(leftSide)
                                                          : static_cast<std::size_t>(1 - leftSide)]) +
                        " (join pair)";
      return DB_E_BADCOLUMNID;
    }
    // After the swap, left is always a side-0 column and right a side-1 column, which is the order
    // the loop reads them in.
    if (leftSide == 1) std::swap(pc.left, pc.right);
    // Both cells are compared by the type of side 0's column.
    pc.type = sides[0].context.columnTypes[static_cast<std::size_t>(pc.left)];
    pairs.push_back(pc);
  }

  // Nested loop over the rows read; the whole WHERE clause on each combined row.
  const RowStore& a = sides[0].context.rows;
  const RowStore& b = sides[1].context.rows;
  const RowIndex& ai = sides[0].context.rowIndex;
  const RowIndex& bi = sides[1].context.rowIndex;
  std::size_t passed = 0;
  bool done = false;
  // rowIndex positions run from 1 to count, and first[i] gives the stored row for position i.
  for (std::size_t i = 1; i <= ai.count && !done; ++i) {
    const std::size_t ra = ai.first[i];
    for (std::size_t j = 1; j <= bi.count && !done; ++j) {
      const std::size_t rb = bi.first[j];
      const bool equal = std::all_of(pairs.begin(), pairs.end(), [&](const PairColumns& pc) {
        const auto c = compareByType(pc.type, a.cell(ra, static_cast<std::size_t>(pc.left)),
                                     b.cell(rb, static_cast<std::size_t>(pc.right)));
        // A comparison that yields no value counts as unequal, so that pair of rows is dropped.
        return c.has_value() && *c == 0;
      });
      if (!equal) continue;
      for (std::size_t k = 0; k < st.conditions.size(); ++k) {
        const Condition& c = st.conditions[k];
        const Side& s = sides[c.tableIndex == 1 ? 1 : 0];
        const int col = s.column(c.column);
        // A condition whose column the side lacks is tested against empty text.
        values[k] = col < 0 ? std::string() : s.context.rows.cell(c.tableIndex == 1 ? rb : ra,
                                                                 static_cast<std::size_t>(col));
      }
      // testRecord also sets the result flags on st's conditions for this pair.
      if (!testRecord(st, prepared, values)) continue;
      ++passed;
      // A passing pair outside the limit is counted but not stored; limitReached decides when both
      // loops stop.
      if (!withinLimit(st, passed)) {
        done = limitReached(st, passed);
        continue;
      }
      const std::size_t row = context.rows.addRow();
      // The first table's record number (its row number when it is a clinical table).
      context.rows.setCell(row, 0, sides[0].clinical() ? std::to_string(i) : a.cell(ra, 0));
      for (std::size_t c = 0; c < source.size(); ++c) {
        const auto& [s, col] = source[c];
        context.rows.setCell(row, c + 1, (s == 0 ? a : b).cell(s == 0 ? ra : rb, static_cast<std::size_t>(col)));
      }
      done = limitReached(st, passed);
    }
  }
  // results is taken before the extra row is appended, and sortRows orders that many rows.
  const std::size_t results = context.rows.rowCount() - 1;
  context.rows.addRow();
  if (!st.orderBy.empty()) {
    std::vector<SortKey> keys;
    for (const auto& o : st.orderBy) {
      // An ORDER BY item matches the first result column with the same column name whose source
      // table has the same name. An item that matches nothing adds no key.
      for (std::size_t c = 1; c < context.columnNames.size(); ++c) {
        const auto& [s, col] = source[c - 1];
        if (text::equalsNoCase(context.columnNames[c], o.column) &&
            text::equalsNoCase(st.from[static_cast<std::size_t>(s)].name, o.table)) {
          keys.push_back({c, context.columnTypes[c]});
          break;
        }
      }
    }
    sortRows(context.rows, results, keys, st.sortDirection);
  }
  // The row index is rebuilt over the final row count, so readers see the combined rows under the
  // join's result name.
  context.rowIndex = buildRowIndex(context.rows.rowCount());
  context.resultName = kJoinTableName;
  return S_OK;
}

}  // namespace qor::sql
