/*
 * Produces result rows for SQL statements on the clinical families by driving a record object.
 * buildKeyList turns didnum and dvisit conditions into hex key ranges, openVisits opens the table
 * and reads those keys, and one producer per kind walks elements (deal and examination), counted
 * tag pool entries, or raw packet bytes. Each element's values go into Value records, are tested
 * by rowPasses and copied by appendRow into the ExecutionContext's row store. The context also
 * carries the column lists, long texts, step label and failure text. setResultColumns must run
 * before appendRow, and finishRows, finishEmpty or fail gives the store its final shape.
 */
#include "clinical_tables/clinical_rows.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "clinical_tables/index_choice.h"
#include "clinical_tables/record_object_client.h"
#include "link/field_codec.h"
#include "link/table_ops.h"
#include "platform/automation/com.h"
#include "platform/text/text.h"
#include "platform/winmsg/winmsg.h"
#include "sql/condition_eval.h"
#include "sql/conditions.h"

namespace qor::tables {
namespace {

using sql::ExecutionContext;
using sql::ParsedStatement;
using sql::StatementKind;

// ---- key list ----------------------------------------------------------------------------

constexpr std::uint32_t kMaxVisit = 0xFFFFFF;

// Only a pair of double quotes enclosing the whole value is removed: "12" in quotes becomes 12,
// while a value with only a leading quote keeps it.
std::string stripQuotes(const std::string& value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

// Parses the unquoted value in base 10. Text that does not start with a number gives 0, and
// trailing characters are ignored, so 12a reads as 12.
long long decimalOf(const std::string& value) {
  return std::strtoll(stripQuotes(value).c_str(), nullptr, 10);
}

// Out-of-range numbers are clamped, not wrapped: -5 becomes 0, and 5000000000 becomes 0xFFFFFFFF.
std::uint32_t patientOf(long long v) {
  return static_cast<std::uint32_t>(std::clamp<long long>(v, 0, 0xFFFFFFFFll));
}
// A visit must fit in six hex digits, so anything above 0xFFFFFF is clamped to it.
std::uint32_t visitOf(long long v) {
  return static_cast<std::uint32_t>(std::clamp<long long>(v, 0, kMaxVisit));
}

// One range; an open patient or visit bound is written as the lowest or highest value.
std::string rangeText(std::optional<std::uint32_t> p1, std::optional<std::uint32_t> v1,
                      std::optional<std::uint32_t> p2, std::optional<std::uint32_t> v2) {
  // Each end is 0x followed by eight hex digits of patient and six of visit. For example, p1 = p2
  // = 5 with open visits gives 0x00000005000000-0x00000005FFFFFF.
  char buffer[64];
  std::string from = "0x";
  std::snprintf(buffer, sizeof buffer, "%08x", p1.value_or(0));
  from += buffer;
  std::snprintf(buffer, sizeof buffer, "%06x", v1.value_or(0));
  from += buffer;
  std::string to = "0x";
  if (p2) {
    std::snprintf(buffer, sizeof buffer, "%08x", *p2);
    to += buffer;
  } else {
    to += "FFFFFFFF";
  }
  if (v2) {
    std::snprintf(buffer, sizeof buffer, "%06x", *v2);
    to += buffer;
  } else {
    to += "FFFFFF";
  }
  return from + "-" + to;
}

// Collects ranges in order and caps their number at kMaxKeyRanges. The caller turns a refused add
// into DB_E_ERRORSINCOMMAND.
class KeyListBuilder {
 public:
  // False when the 100th range was asked for.
  bool add(std::string range) {
    if (ranges_.size() >= kMaxKeyRanges) return false;
    ranges_.push_back(std::move(range));
    return true;
  }
  bool empty() const { return ranges_.empty(); }
  std::string text() const {
    std::string out;
    for (const auto& r : ranges_) out += (out.empty() ? "" : ",") + r;
    return out;
  }

 private:
  std::vector<std::string> ranges_;
};

// Any other operator (=, <>, LIKE) adds neither bound.
bool isLower(const std::string& op) { return op == ">" || op == ">="; }
bool isUpper(const std::string& op) { return op == "<" || op == "<="; }

}  // namespace

// Each condition group of the entry adds its own ranges, and the ranges of all groups are joined
// with commas. When no group adds any range, kWholeKeyRange is used. On failure, why carries the
// reason and keys is untouched.
HRESULT buildKeyList(const ParsedStatement& st, std::size_t entry, std::string* keys,
                     std::string* why) {
  KeyListBuilder list;
  const auto tooMany = [&] {
    *why = "the WHERE clause names more than " + std::to_string(kMaxKeyRanges) +
           " visit ranges of " + routingName(st.from[entry]);
    return DB_E_ERRORSINCOMMAND;
  };
  for (const auto& group : conditionGroups(st, entry)) {
    std::vector<std::uint32_t> pEq, vEq;
    std::optional<std::uint32_t> pLow, pHigh, vLow, vHigh;
    std::size_t patientConditions = 0;
    const sql::Condition* onlyPatient = nullptr;
    // Only didnum and dvisit conditions shape the keys; conditions on other columns are left to
    // rowPasses.
    for (std::size_t at : group) {
      const sql::Condition& c = st.conditions[at];
      const bool patient = text::equalsNoCase(c.column, "didnum");
      const bool visit = text::equalsNoCase(c.column, "dvisit");
      if (!patient && !visit) continue;
      const long long v = decimalOf(c.value);
      if (patient) {
        ++patientConditions;
        onlyPatient = &c;
        const std::uint32_t p = patientOf(v);
        if (c.op == "=") pEq.push_back(p);
        // Among several lower bounds the smallest is kept, and among upper bounds the largest, so
        // didnum >= 3 together with didnum >= 7 keeps 3. Strict and non-strict bounds are treated
        // alike here; rowPasses applies the exact operator later.
        if (isLower(c.op)) pLow = pLow ? std::min(*pLow, p) : p;
        if (isUpper(c.op)) pHigh = pHigh ? std::max(*pHigh, p) : p;
      } else {
        const std::uint32_t d = visitOf(v);
        if (c.op == "=") vEq.push_back(d);
        if (isLower(c.op)) vLow = vLow ? std::min(*vLow, d) : d;
        if (isUpper(c.op)) vHigh = vHigh ? std::max(*vHigh, d) : d;
      }
    }
    // A group without a didnum condition adds no range, whatever its dvisit conditions.
    if (patientConditions == 0) continue;
    if (patientConditions == 1) {
      // With a single one-sided didnum bound, the visit conditions are ignored and the range is
      // open on the other side; didnum <> n adds nothing.
      if (onlyPatient->op != "=") {
        if (pLow) {
          if (!list.add(rangeText(pLow, std::nullopt, std::nullopt, std::nullopt))) return tooMany();
        } else if (pHigh) {
          if (!list.add(rangeText(std::nullopt, std::nullopt, pHigh, std::nullopt))) return tooMany();
        }
        continue;
      }
      // The one didnum condition is =, so pEq holds exactly one patient.
      const std::uint32_t p = pEq.front();
      bool ok = true;
      // With no visit bounds, each dvisit equality gives a one-visit range, or the whole patient
      // when there is none. For example, didnum = 5 with dvisit = 9 gives
      // 0x00000005000009-0x00000005000009.
      if (!vLow && !vHigh) {
        if (vEq.empty()) ok = list.add(rangeText(p, std::nullopt, p, std::nullopt));
        for (std::uint32_t v : vEq) ok = ok && list.add(rangeText(p, v, p, v));
      } else if (vLow && vHigh) {
        // With both visit bounds, the group adds one range between them; dvisit equalities in the
        // same group are not added.
        ok = list.add(rangeText(p, vLow, p, vHigh));
      } else {
        // One-sided visit range for the patient, plus one range per dvisit equality.
        ok = vLow ? list.add(rangeText(p, vLow, p, std::nullopt))
                  : list.add(rangeText(p, std::nullopt, p, vHigh));
        for (std::uint32_t v : vEq) ok = ok && list.add(rangeText(p, v, p, v));
      }
      if (!ok) return tooMany();
      continue;
    }
    // Two or more patient conditions: the visit conditions are not used.
    bool ok = true;
    // Only equalities: one whole-patient range per listed patient, duplicates included.
    if (!pLow && !pHigh) {
      for (std::uint32_t p : pEq) ok = ok && list.add(rangeText(p, std::nullopt, p, std::nullopt));
    } else if (pLow && pHigh) {
      // Both bounds give the span from the lowest lower bound to the highest upper bound, plus
      // whole-patient ranges for any equalities.
      ok = list.add(rangeText(pLow, std::nullopt, pHigh, std::nullopt));
      for (std::uint32_t p : pEq) ok = ok && list.add(rangeText(p, std::nullopt, p, std::nullopt));
    } else if (!pEq.empty()) {
      *why = "a one-sided didnum range together with didnum equalities in one AND group is not "
             "supported on " + routingName(st.from[entry]);
      return DB_E_NOTSUPPORTED;
    }
    // A group with only one-sided bounds and no equalities reaches here without adding a range.
    if (!ok) return tooMany();
  }
  *keys = list.empty() ? std::string(kWholeKeyRange) : list.text();
  return S_OK;
}

namespace {

// ---- result columns ----------------------------------------------------------------------

struct ResultColumn {
  const ColumnDefinition* definition = nullptr;
  bool visible = false;
  bool hidden() const { return !visible; }
};

bool names(std::string_view a, std::string_view b) { return text::equalsNoCase(a, b); }

bool ofEntry(const std::string& table, const sql::FromEntry& entry) {
  return text::equalsNoCase(table, entry.name);
}

// Builds the result columns in output order. With select *, every named slot is included, and the
// row number is hidden when asked. Otherwise the selected columns of this entry come first, in
// select order and visible, followed by every other named slot as a hidden column. Hidden columns
// are still read and stored, so WHERE and ORDER BY can reach any column of the set.
std::vector<ResultColumn> resultColumns(const ParsedStatement& st, std::size_t entry,
                                        ColumnSet set, bool hideRowNumber) {
  std::vector<ResultColumn> out;
  const auto slots = columnSlots(set);
  std::vector<const sql::ColumnRef*> mine;
  for (const auto& c : st.select) {
    if (ofEntry(c.table, st.from[entry])) mine.push_back(&c);
  }
  if (st.select.empty()) {
    for (const auto& d : slots) {
      if (d.name.empty()) continue;
      out.push_back({&d, !(hideRowNumber && d.name == kRowNumberColumn)});
    }
    // The hidden row number is the last definition, so visible columns stay in front.
    return out;
  }
  // A selected name that is not in the set is dropped here; checkFields reports it afterwards.
  // Selecting a column twice gives two visible entries.
  for (const auto* c : mine) {
    if (const ColumnDefinition* d = findColumn(set, c->column)) out.push_back({d, true});
  }
  for (const auto& d : slots) {
    if (d.name.empty()) continue;
    const bool selected = std::any_of(mine.begin(), mine.end(), [&](const sql::ColumnRef* c) {
      return names(c->column, d.name);
    });
    if (!selected) out.push_back({&d, false});
  }
  return out;
}

// Returns the row-store capacity of one cell, terminator included. For example, kShort width 7
// gives 8, kDouble width 20 gives 25, and kLongText width 7 gives 11, because that cell holds a
// decimal index.
std::size_t cellCapacityOf(const ColumnDefinition& d) {
  // Long-text cells hold an index into the long-text list.
  if (d.type == ColumnType::kLongText) return std::max<std::size_t>(d.width, 10) + 1;
  if (d.type == ColumnType::kDouble) return std::max<std::size_t>(d.width, 24) + 1;
  return d.width + 1;
}

void setResultColumns(ExecutionContext& context, const std::vector<ResultColumn>& columns) {
  context.columnNames.clear();
  context.columnTypes.clear();
  context.columnWidths.clear();
  context.fetch = {};
  context.fields.clear();
  int visible = 0;
  for (const auto& c : columns) {
    // Every column, hidden or not, gets a name, type and width. Long-text widths start at width +
    // 1 and are raised later by finishRows to fit the longest text.
    context.columnNames.emplace_back(c.definition->name);
    context.columnTypes.push_back(static_cast<int>(c.definition->type));
    context.columnWidths.push_back(c.definition->type == ColumnType::kLongText
                                       ? c.definition->width + 1
                                       : cellCapacityOf(*c.definition));
    if (c.visible) ++visible;
  }
  context.visibleColumns = visible;
  std::vector<std::size_t> capacities;
  for (const auto& c : columns) capacities.push_back(cellCapacityOf(*c.definition));
  // The store is emptied with the capacities above, and long texts and the row index are cleared,
  // so nothing of an earlier result remains.
  context.rows.reset(capacities, 10);
  context.longTexts.clear();
  context.rowIndex = {};
}

// No rows: the store holds its empty row 0 and the trailing row.
void finishEmpty(ExecutionContext& context) {
  // Every cell gets capacity 2, and one row is added after the reset, giving the shape described
  // above.
  context.rows.reset(std::vector<std::size_t>(context.columnNames.size(), 2), 10);
  context.rows.addRow();
  context.rowIndex = sql::buildRowIndex(context.rows.rowCount());
}

// ---- field checks ------------------------------------------------------------------------

bool isNumericOperator(const std::string& op) {
  // These are the operators a numeric or double column accepts; LIKE is refused for them.
  return op == "=" || op == ">=" || op == "<=" || op == ">" || op == "<" || op == "<>";
}

// One entry per WHERE condition, at the same index. Conditions skipped in a join keep a null
// definition.
struct PreparedValue {
  const ColumnDefinition* definition = nullptr;
  std::string value;  // quotes removed
};

// The checks of the select list, WHERE and ORDER BY against the column set. In a join the
// items of the other table are skipped.
HRESULT checkFields(const ExecutionContext& context, ColumnSet set,
                    std::vector<PreparedValue>* prepared, std::string* why) {
  // Fills prepared as a side effect. On error, why names the column and table, and nothing has
  // been fetched yet.
  const ParsedStatement& st = *context.statement;
  const sql::FromEntry& entry = st.from[context.currentEntry];
  const bool join = st.kind == StatementKind::Join;
  const std::string table = routingName(entry);
  for (const auto& c : st.select) {
    // In a join, select items of the other table are left to that table's producer; in a
    // single-table statement a foreign table name is an error.
    if (!ofEntry(c.table, entry)) {
      if (join) continue;
      *why = "no column " + c.table + "." + c.column + ": " + c.table + " is not " + table;
      return DB_E_BADCOLUMNID;
    }
    if (findColumn(set, c.column) == nullptr) {
      *why = "no column " + c.column + " in " + table;
      return DB_E_BADCOLUMNID;
    }
  }
  prepared->assign(st.conditions.size(), {});
  for (std::size_t i = 0; i < st.conditions.size(); ++i) {
    const sql::Condition& c = st.conditions[i];
    // A join checks only the conditions bound to the current entry.
    if (join && static_cast<std::size_t>(c.tableIndex) != context.currentEntry) continue;
    const ColumnDefinition* d = findColumn(set, c.column);
    // A qualified condition must name this entry's table, even when the column exists.
    if (d == nullptr || (!c.table.empty() && !ofEntry(c.table, entry))) {
      *why = "no column " + c.column + " in " + table + " (WHERE)";
      return DB_E_BADCOLUMNID;
    }
    PreparedValue& p = (*prepared)[i];
    p.definition = d;
    if (d->type == ColumnType::kText) {
      // Text values must be in double quotes: a quoted abc passes, a bare abc fails.
      const bool quoted = c.value.size() >= 2 && c.value.front() == '"' && c.value.back() == '"';
      if (!quoted) {
        *why = "the value of " + c.column + " in " + table + " must be in double quotes: " + c.value;
        return DB_E_BADCOLUMNID;
      }
      if (c.op != "=" && c.op != "LIKE") {
        *why = "the text column " + c.column + " of " + table + " takes = or LIKE, not " + c.op;
        return DB_E_BADCOLUMNID;
      }
      // Stored without the quotes.
      p.value = c.value.substr(1, c.value.size() - 2);
    } else {
      if (!isNumericOperator(c.op)) {
        *why = "the column " + c.column + " of " + table + " takes =, >=, <=, >, < or <>, not " + c.op;
        return DB_E_BADCOLUMNID;
      }
      // Quotes are optional for numbers: a quoted or a bare 12 both give 12.
      p.value = stripQuotes(c.value);
    }
  }
  // ORDER BY gets the same table and column checks as the select list; finishRows sorts by its
  // first item only.
  for (const auto& c : st.orderBy) {
    if (!ofEntry(c.table, entry)) {
      if (join) continue;
      *why = "no column " + c.table + "." + c.column + " to order by: " + c.table + " is not " + table;
      return DB_E_BADCOLUMNID;
    }
    if (findColumn(set, c.column) == nullptr) {
      *why = "no column " + c.column + " in " + table + " to order by";
      return DB_E_BADCOLUMNID;
    }
  }
  return S_OK;
}

// ---- element values ----------------------------------------------------------------------

struct Value {
  std::string text;   // integers in decimal, texts (long texts too) in Shift-JIS
  double real = 0.0;  // doubles
  std::int32_t integer = 0;
};

std::string formatDouble(double v) {
  if (v >= 9999999.0) v = 999.9;
  if (v <= -9999999.0) v = -999.9;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%f", v);
  return buffer;
}

// Tests the whole WHERE clause on one row's values: each condition against the value of the
// result column of its field, by that column's type; conditions of other tables (a join)
// count as true here and are decided on the combined row.
bool rowPasses(ParsedStatement& st, std::size_t entry, const std::vector<ResultColumn>& columns,
               const std::vector<Value>& values, const std::vector<PreparedValue>& prepared) {
  // Without a WHERE clause, every element passes.
  if (st.conditions.empty()) return true;
  for (std::size_t i = 0; i < st.conditions.size(); ++i) {
    sql::Condition& c = st.conditions[i];
    // Conditions of another entry, or without a prepared definition, are set to true, so the
    // formula decides only this table's tests.
    if (static_cast<std::size_t>(c.tableIndex) != entry || prepared[i].definition == nullptr) {
      c.result = 1;
      continue;
    }
    // Finds the condition's column among the result columns by definition or by name;
    // resultColumns puts every named slot there, hidden or not.
    std::size_t at = columns.size();
    for (std::size_t k = 0; k < columns.size(); ++k) {
      if (columns[k].definition == prepared[i].definition ||
          names(columns[k].definition->name, prepared[i].definition->name)) {
        at = k;
        break;
      }
    }
    bool result = false;
    if (at < columns.size()) {
      const Value& v = values[at];
      const std::string& want = prepared[i].value;
      switch (columns[at].definition->type) {
        case ColumnType::kShort:
        case ColumnType::kLong:
          // Short and long values are compared by compareByType with code 5, the code of kLong. A
          // comparison that cannot be made leaves the condition false.
          if (auto cmp = sql::compareByType(5, v.text, want)) result = sql::applyOperator(c.op, *cmp);
          break;
        case ColumnType::kDouble: {
          // Doubles are compared with the parsed condition value; a non-numeric value reads as 0.
          const double w = std::strtod(want.c_str(), nullptr);
          const int cmp = v.real < w ? -1 : (v.real > w ? 1 : 0);
          result = sql::applyOperator(c.op, cmp);
          break;
        }
        default:
          // LIKE with * uses pattern matching. LIKE without * is compared as =, so tagRefKey LIKE
          // "ab" matches ab only.
          if (c.op == "LIKE" && want.find('*') != std::string::npos) {
            result = sql::likeMatches(v.text, want);
          } else if (auto cmp = sql::compareByType(0, v.text, want)) {
            result = sql::applyOperator(c.op == "LIKE" ? "=" : c.op, *cmp);
          }
          break;
      }
    }
    // Each condition keeps its own result for the formula evaluated below.
    c.result = result ? 1 : 0;
  }
  return sql::evaluateStatementFormula(st);
}

// Other statement kinds walk the elements without collecting rows.
bool appendsRows(StatementKind kind) {
  return kind == StatementKind::Select || kind == StatementKind::SelectWhere ||
         kind == StatementKind::RowChange || kind == StatementKind::Join;
}

// Column k's value lands in cell k of a new row; rows keep the order of the calls.
void appendRow(ExecutionContext& context, const std::vector<ResultColumn>& columns,
               const std::vector<Value>& values) {
  const std::size_t row = context.rows.addRow();
  for (std::size_t k = 0; k < columns.size(); ++k) {
    const ColumnDefinition& d = *columns[k].definition;
    switch (d.type) {
      case ColumnType::kLongText:
        // The cell keeps the text's index in longTexts, for example 2 for the third long text
        // appended, and the text itself goes to the list.
        context.rows.setCell(row, k, std::to_string(context.longTexts.size()));
        context.longTexts.push_back(values[k].text);
        break;
      case ColumnType::kDouble:
        context.rows.setCell(row, k, formatDouble(values[k].real));
        break;
      default:
        context.rows.setCell(row, k, values[k].text);
        break;
    }
  }
}

// Sorts by the first ORDER BY column, raises the long-text widths and numbers the rows.
void finishRows(ExecutionContext& context, const std::vector<ResultColumn>& columns) {
  context.stepLabel = "AddToRowsetForDeal";
  const ParsedStatement& st = *context.statement;
  // Row 0 is not a result, so results counts rows 1 to rowCount - 1.
  std::size_t results = context.rows.rowCount() - 1;
  // LIMIT counts the rows that passed, from 1, in the order they were produced (before
  // sorting), as a plain scan counts its records. An inner join counts its combined rows
  // itself, and writes look at every element.
  const bool select = st.kind == StatementKind::Select || st.kind == StatementKind::SelectWhere ||
                      st.kind == StatementKind::BareTable;
  // Applies only when a LIMIT bound was given; a negative value means no bound.
  if (select && (st.limitFirst >= 0 || st.limitSecond >= 0)) {
    std::size_t kept = 0;
    // Passing rows are moved down to positions 1..kept in their original order. For example, a
    // limit keeping rows 3 and 4 moves them to 1 and 2; the rest are then dropped from the end.
    for (std::size_t r = 1; r <= results; ++r) {
      if (!sql::withinLimit(st, r)) continue;
      ++kept;
      if (kept != r) context.rows.swapRows(kept, r);
    }
    while (context.rows.rowCount() - 1 > kept) context.rows.dropLastRow();
    results = kept;
  }
  // The trailing row goes after the results and is left out of sorting, which covers only rows 1
  // to results.
  context.rows.addRow();
  if (results > 0 && !st.orderBy.empty()) {
    for (std::size_t k = 0; k < columns.size(); ++k) {
      if (names(columns[k].definition->name, st.orderBy[0].column)) {
        // Sorts by the first ORDER BY column only, using its column type and the statement's
        // direction. A name that is not among the result columns leaves the order unchanged.
        sql::sortRows(context.rows, results, {{k, context.columnTypes[k]}}, st.sortDirection);
        break;
      }
    }
  }
  for (std::size_t k = 0; k < columns.size(); ++k) {
    if (columns[k].definition->type != ColumnType::kLongText) continue;
    for (std::size_t r = 1; r <= results; ++r) {
      // Long-text cells are parsed back to their index, and the column width grows to the longest
      // text + 1; a 40-byte text makes the width at least 41.
      const auto i = static_cast<std::size_t>(std::strtoul(context.rows.cell(r, k).c_str(), nullptr, 10));
      if (i < context.longTexts.size()) {
        context.columnWidths[k] = std::max(context.columnWidths[k], context.longTexts[i].size() + 1);
      }
    }
  }
  // The row index covers every row, including row 0 and the trailing row.
  context.rowIndex = sql::buildRowIndex(context.rows.rowCount());
}

// Failure: nothing appended so far is handed over.
HRESULT fail(ExecutionContext& context, HRESULT hr, std::string why) {
  // The store keeps its column count but loses its rows, so the caller sees no partial result.
  context.failure = std::move(why);
  context.rows.reset(std::vector<std::size_t>(context.columnNames.size(), 2), 10);
  context.rowIndex = {};
  context.longTexts.clear();
  return hr;
}

// Moves the record object to its next element; `moved` is false at the end. A failing move
// releases the object and fails the statement with its reason.
HRESULT moveNext(ExecutionContext& context, RecordObjectClient& object, const std::string& table,
                 bool* moved) {
  com::Variant more;
  std::int32_t next = 0;
  // A failing call releases the object before the statement fails. A result that is not an
  // integer, or is not positive, ends the walk.
  if (failed(object.call("movenext", {}, &more))) {
    object.release();
    return fail(context, E_FAIL, table + ": " + object.lastError());
  }
  *moved = more.toInt32(next) && next > 0;
  return S_OK;
}

std::string hexByte(std::int64_t v) {
  char buffer[8];
  // Only the low byte is printed, as two lowercase hex digits: 0x1AB gives ab, and -1 gives ff.
  std::snprintf(buffer, sizeof buffer, "%02x", static_cast<unsigned>(v) & 0xFF);
  return buffer;
}


// These errors mean the record object's class is unknown. The examination, tag and packet
// producers answer them with an empty result instead of failing.
bool notRegistered(HRESULT hr) {
  return hr == com::CO_E_CLASSSTRING || hr == com::REGDB_E_CLASSNOTREG;
}

// The opening sequence: dbfName, CreateRowset, ReadFromDB and, for element walks, expandDO
// and MoveTop.
HRESULT openVisits(ExecutionContext& context, RecordObjectClient& object, int family,
                   const std::string& keys, bool walk) {
  const std::string table = routingName(context.statement->from[context.currentEntry]);
  HRESULT hr = object.put("dbfName", com::Variant(static_cast<std::int32_t>(family)), {},
                          "SETDEALDBFNAME");
  if (failed(hr)) return fail(context, hr, table + ": " + object.lastError());
  // An index chosen for the statement overrides the family default from defaultIndexOf.
  const std::string index = context.currentIndex.empty() ? defaultIndexOf(family) : context.currentIndex;
  com::Variant result;
  hr = object.call("CreateRowset", {com::Variant(text::sjisToUtf16(index))}, &result,
                   "CREATEDEALROWSET");
  std::int32_t status = 0;
  if (failed(hr)) return fail(context, E_FAIL, table + ": " + object.lastError());
  // A negative status means the table could not be opened with that index; the object is released
  // first.
  if (result.toInt32(status) && status < 0) {
    object.release();
    return fail(context, E_FAIL,
                table + ": the record object cannot open the table with index " + index);
  }
  // keys is the list from buildKeyList or kTagMasterKey, passed as UTF-16.
  hr = object.call("ReadFromDB", {com::Variant(text::sjisToUtf16(keys))}, &result, "READDEALDB");
  if (failed(hr)) {
    object.release();
    return fail(context, E_FAIL, table + ": " + object.lastError());
  }
  // The result is the number of visits (held at 32,767 for more) or -1; only -1 is a failure,
  // and the rows come from walking the visits, not from the number.
  if (result.toInt32(status) && status == -1) {
    // The record object's own description, if it gives one, is appended to the message.
    com::Variant description;
    std::u16string words;
    object.get("GetDescription", &description);
    description.toString(words);
    object.release();
    return fail(context, E_FAIL, table + ": the record object cannot read the visits " + keys +
                                     (words.empty() ? "" : ": " + text::utf16ToSjis(words)));
  }
  // Tag reads use the pool after ReadFromDB and need no element walk.
  if (!walk) return S_OK;
  // Element walks set expandDO to 2 and start at the first element.
  hr = object.put("expandDO", com::Variant::i2(2), {}, "SETEXPENDDO");
  if (failed(hr)) return fail(context, hr, table + ": " + object.lastError());
  hr = object.call("MoveTop", {}, nullptr, "MOVEDEALTOP");
  if (failed(hr)) {
    object.release();
    return fail(context, E_FAIL, table + ": " + object.lastError());
  }
  return S_OK;
}

// Converts one fetched Variant into the Value member its column type uses. A value that does not
// convert gives DISP_E_TYPEMISMATCH.
HRESULT storeValue(const ColumnDefinition& d, const com::Variant& v, Value* out) {
  switch (d.type) {
    case ColumnType::kShort:
    case ColumnType::kLong: {
      std::int32_t n = 0;
      if (!v.toInt32(n)) return com::DISP_E_TYPEMISMATCH;
      out->integer = n;
      // Integers keep both forms: the number for comparisons and dependent columns, the decimal
      // text for the cell.
      out->text = std::to_string(n);
      return S_OK;
    }
    case ColumnType::kDouble: {
      double r = 0;
      if (!v.toDouble(r)) return com::DISP_E_TYPEMISMATCH;
      // Doubles are rounded through single precision, so 0.1 is stored as 0.100000001490116…,
      // which formatDouble prints as 0.100000.
      out->real = static_cast<double>(static_cast<float>(r));
      return S_OK;
    }
    case ColumnType::kLongText:
    case ColumnType::kText:
    case ColumnType::kPacket: {
      std::u16string w;
      if (!v.toString(w)) return com::DISP_E_TYPEMISMATCH;
      out->text = text::utf16ToSjis(w);
      // Text and packet values are cut to 254 after conversion to Shift-JIS; long texts keep their
      // full length.
      if (d.type != ColumnType::kLongText) out->text = sql::cutText(out->text, 254);
      return S_OK;
    }
  }
  return S_OK;
}

// The values of the current element (deal and examination sets). The handle count, the
// packet kind and `ncode` are the element's own, whatever the order of the columns, so the
// columns that depend on them are read after all others.
class ElementReader {
 public:
  ElementReader(RecordObjectClient& object, const std::vector<ResultColumn>& columns,
                const std::vector<NomikataEntry>* nomikata)
      : object_(object), columns_(columns), nomikata_(nomikata) {}

  // rowNumber fills the row-number column. The caller passes the count of rows appended so far, so
  // the first appended row gets 0.
  HRESULT read(std::vector<Value>* values, std::int32_t rowNumber) {
    values->assign(columns_.size(), {});
    std::int32_t handles = 0, kind = 0, code = 0;
    for (std::size_t k = 0; k < columns_.size(); ++k) {
      const ColumnDefinition& d = *columns_[k].definition;
      // Deferred columns wait for the second pass, which needs values collected in this one.
      if (deferred(d.name)) continue;
      Value& v = (*values)[k];
      if (d.name == kRowNumberColumn) {
        v.integer = rowNumber;
        v.text = std::to_string(rowNumber);
        continue;
      }
      com::Variant result;
      HRESULT hr;
      // The four date-part columns are read through Get methods; every other column is read as a
      // property of the same name.
      if (const char* method = dateMethod(d.name)) {
        hr = object_.call(method, {}, &result);
      } else {
        hr = object_.get(d.name, &result);
      }
      if (failed(hr)) return hr;
      if (hr = storeValue(d, result, &v); failed(hr)) return hr;
      // Remembered for the deferred columns. resultColumns includes every named slot, so for the
      // deal set these are always read.
      if (names(d.name, "byoukiHandleCount")) handles = v.integer;
      if (names(d.name, "id3")) kind = v.integer;
      if (names(d.name, "ncode")) code = v.integer;
    }
    for (std::size_t k = 0; k < columns_.size(); ++k) {
      const ColumnDefinition& d = *columns_[k].definition;
      if (!deferred(d.name)) continue;
      Value& v = (*values)[k];
      if (names(d.name, "nomistring")) {
        // nomistring is read only when id3 is 198; otherwise it stays empty.
        if (kind != 198) continue;
        std::string format;
        // The code is matched in decimal against the cache identifiers, which loadNomikataCache
        // normalises the same way. Without a match the format stays empty.
        const std::string id = std::to_string(code);
        if (nomikata_ != nullptr) {
          for (const auto& e : *nomikata_) {
            if (e.identifier == id) {
              format = e.text;
              break;
            }
          }
        }
        com::Variant result;
        if (HRESULT hr = object_.read("nomistring", {com::Variant(text::sjisToUtf16(format))}, &result);
            failed(hr)) {
          return hr;
        }
        if (HRESULT hr = storeValue(d, result, &v); failed(hr)) return hr;
        continue;
      }
      const int n = d.name.back() - '0';  // byoukiHandle1 .. byoukiHandle6
      // Handles 1 to 5 default to 0 and are read only when the count reaches their number; with a
      // count of 3, handles 4 and 5 stay 0.
      if (n <= 5) {
        v.integer = 0;
        v.text = "0";
        if (handles < n) continue;
        com::Variant result;
        if (HRESULT hr = object_.read("byoukiHandle", {com::Variant::i2(static_cast<std::int16_t>(n))}, &result);
            failed(hr)) {
          return hr;
        }
        if (HRESULT hr = storeValue(d, result, &v); failed(hr)) return hr;
        continue;
      }
      // byoukiHandle6: the handles from argument 5 to count - 2, joined by ",".
      std::string list;
      // With a count of 8, arguments 5 and 6 are read and joined, for example 12,34. A count below
      // 7 leaves the list empty.
      for (std::int32_t a = 5; handles >= 6 && a <= handles - 2; ++a) {
        com::Variant result;
        std::int32_t h = 0;
        if (HRESULT hr = object_.read("byoukiHandle", {com::Variant::i2(static_cast<std::int16_t>(a))}, &result);
            failed(hr)) {
          return hr;
        }
        result.toInt32(h);
        list += (list.empty() ? "" : ",") + std::to_string(h);
      }
      // The joined list is cut to 254 characters, like the other texts.
      v.text = sql::cutText(list, 254);
    }
    return S_OK;
  }

 private:
  // True for nomistring and for byoukiHandle1 to byoukiHandle6 in any case. A 13-character name
  // whose last digit is outside 1 to 6 is read normally.
  static bool deferred(std::string_view name) {
    return names(name, "nomistring") ||
           (name.size() == 13 && text::equalsNoCase(name.substr(0, 12), "byoukiHandle") &&
            name[12] >= '1' && name[12] <= '6');
  }
  // Maps the date-part columns to their getters, comparing names without case.
  static const char* dateMethod(std::string_view name) {
    if (names(name, "dvisityear")) return "GetdvisitYear";
    if (names(name, "dvisitmonth")) return "GetdvisitMonth";
    if (names(name, "dvisitDay")) return "GetdvisitDay";
    if (names(name, "dvisitTimes")) return "GetdvisitTimes";
    return nullptr;
  }

  RecordObjectClient& object_;
  const std::vector<ResultColumn>& columns_;
  const std::vector<NomikataEntry>* nomikata_;
};

// Deal and examination rows share everything but the column set, the nomikata cache and
// the filter's shortcut.
HRESULT produceElementRows(ExecutionContext& context, const std::string& routingName, int family) {
  // Runs the shared walk for the deal and examination families: create the object, build the keys,
  // open with an element walk, then read, filter, append and move for each element, and finish.
  // Family 5 selects the examination set.
  ParsedStatement& st = *context.statement;
  const bool examination = family == 5;
  const ColumnSet set = examination ? ColumnSet::kExamination : ColumnSet::kDeal;
  const std::size_t entry = context.currentEntry;
  // The routingName parameter hides the function of the same name, hence the qualified call.
  const std::string table = tables::routingName(st.from[entry]);

  context.stepLabel = "GETVISTOREOBJECT";
  RecordObjectClient object(&context.stepLabel);
  if (const HRESULT hr = object.create(); failed(hr)) {
    // Only the examination family answers an unregistered object with an empty result; the deal
    // family fails.
    if (examination && notRegistered(hr)) {
      setResultColumns(context, resultColumns(st, entry, set, true));
      finishEmpty(context);
      return S_OK;
    }
    return fail(context, E_FAIL, table + ": " + object.lastError());
  }
  std::string keys;
  context.stepLabel = "READDEALDB";
  // A key-list error returns at once, with the reason written straight into context.failure.
  if (const HRESULT hr = buildKeyList(st, entry, &keys, &context.failure); failed(hr)) return hr;
  if (const HRESULT hr = openVisits(context, object, family, keys, true); failed(hr)) return hr;

  std::vector<NomikataEntry> nomikata;
  if (!examination) {
    // The deal cache is loaded for every non-join statement, and for a join only when this entry
    // selects nomistring.
    bool wanted = st.kind != StatementKind::Join;
    for (const auto& c : st.select) {
      if (ofEntry(c.table, st.from[entry]) && names(c.column, "nomistring")) wanted = true;
    }
    if (wanted) {
      if (const HRESULT hr = loadNomikataCache(context, &nomikata); failed(hr)) return hr;
    }
  }

  context.stepLabel = "InitDealStruct";
  context.stepLabel = "InitDealField";
  // The row number is hidden from select *.
  const std::vector<ResultColumn> columns = resultColumns(st, entry, set, true);
  setResultColumns(context, columns);
  context.stepLabel = "CheckDealField";
  std::vector<PreparedValue> prepared;
  if (const HRESULT hr = checkFields(context, set, &prepared, &context.failure); failed(hr)) {
    return hr;
  }

  context.stepLabel = "GETDEALPROPERTIES";
  ElementReader reader(object, columns, &nomikata);
  // A plain Select on Deal.dbf or SetMenu.dbf appends every element without calling rowPasses.
  const bool keepAll = st.kind == StatementKind::Select &&
                       (names(routingName, "Deal.dbf") || names(routingName, "SetMenu.dbf"));
  const bool append = appendsRows(st.kind);
  std::vector<Value> values;
  std::int32_t appended = 0;
  for (;;) {
    context.stepLabel = "GETDEALPROPERTIES";
    // The first element is read before any move, because openVisits ended with MoveTop. The
    // message numbers elements from 1.
    if (failed(reader.read(&values, appended))) {
      return fail(context, E_FAIL, table + ": reading element " + std::to_string(appended + 1) +
                                       " failed: " + object.lastError());
    }
    // appended counts the rows kept, not the elements read.
    if (append && (keepAll || rowPasses(st, entry, columns, values, prepared))) {
      appendRow(context, columns, values);
      ++appended;
    }
    bool moved = false;
    // Every element is moved past whether or not it was appended, until movenext reports no more.
    if (const HRESULT hr = moveNext(context, object, table, &moved); failed(hr)) return hr;
    if (!moved) break;
  }
  finishRows(context, columns);
  object.release();
  return S_OK;
}

}  // namespace

// Returns the index file for each family; family 1 and any unknown number use kDefaultRecordIndex.
std::string defaultIndexOf(int family) {
  switch (family) {
    case 2: return "SNUM.NDX";
    case 3: return "TNUM.NDX";
    case 4: return "HNUM.NDX";
    case 5: return "MKENSA.NDX";
    default: return kDefaultRecordIndex;
  }
}

// Entry point for the deal families; the family number also tells openVisits which table to open.
HRESULT produceDealRows(ExecutionContext& context, const std::string& routingName, int family) {
  return produceElementRows(context, routingName, family);
}

HRESULT produceExaminationRows(ExecutionContext& context, const std::string& routingName) {
  return produceElementRows(context, routingName, 5);
}

// Tag rows come from a pool that is counted after ReadFromDB and read by index rather than by
// walking elements.
HRESULT produceTagRows(ExecutionContext& context, const std::string& /*routingName*/, int family) {
  ParsedStatement& st = *context.statement;
  const std::size_t entry = context.currentEntry;
  const std::string table = routingName(st.from[entry]);
  // Tag columns never hide a row number, since the tag set has none.
  const std::vector<ResultColumn> columns = resultColumns(st, entry, ColumnSet::kTag, false);

  context.stepLabel = "GETVISTOREOBJECT";
  RecordObjectClient object(&context.stepLabel);
  if (const HRESULT hr = object.create(); failed(hr)) {
    if (notRegistered(hr)) {
      setResultColumns(context, columns);
      finishEmpty(context);
      return S_OK;
    }
    return fail(context, E_FAIL, table + ": " + object.lastError());
  }
  // TAGDIC (family 3) always reads kTagMasterKey; HDEAL builds its keys from didnum and dvisit
  // like the other families.
  std::string keys = kTagMasterKey;
  if (family != 3) {
    context.stepLabel = "READDEALDB";
    if (const HRESULT hr = buildKeyList(st, entry, &keys, &context.failure); failed(hr)) return hr;
  }
  if (const HRESULT hr = openVisits(context, object, family, keys, false); failed(hr)) return hr;
  com::Variant countValue;
  std::int32_t count = 0;
  // A failing count call, or a count that is not an integer, fails the statement.
  if (failed(object.call("GetTagCountFromPool", {}, &countValue, "GETDEALPROPERTIES")) ||
      !countValue.toInt32(count)) {
    const std::string why = object.lastError();
    object.release();
    return fail(context, E_FAIL, table + ": counting the tag records failed: " + why);
  }
  setResultColumns(context, columns);
  context.stepLabel = "CheckDealField";
  std::vector<PreparedValue> prepared;
  if (const HRESULT hr = checkFields(context, ColumnSet::kTag, &prepared, &context.failure);
      failed(hr)) {
    return hr;
  }
  const bool append = appendsRows(st.kind);
  std::vector<Value> values;
  // A count of 0 or less produces no rows, but finishRows still adds the trailing row.
  for (std::int32_t i = 0; i < count; ++i) {
    context.stepLabel = "GETDEALPROPERTIES";
    values.assign(columns.size(), {});
    std::vector<std::uint8_t> key;
    bool haveKey = false;
    // The pool index is passed as a 16-bit value.
    const com::Variant index = com::Variant::i2(static_cast<std::int16_t>(i));
    for (std::size_t k = 0; k < columns.size(); ++k) {
      const ColumnDefinition& d = *columns[k].definition;
      // The eight byte columns are filled after this loop from the key, because shozoku_key may
      // come later in column order.
      if (d.name.starts_with("shozoku_key") && d.name.size() == 12) continue;  // from the key
      const char* method = d.name == "tag_no"      ? "GetTagData_tagno_FromPool"
                           : d.name == "tag_data"  ? "GetTagStrFromPool"
                           : d.name == "data_len"  ? "GetTagData_data_len_FromPool"
                           : d.name == "data_type" ? "GetTagData_datatype_FromPool"
                           : d.name == "key_len"   ? "GetTagData_key_len_FromPool"
                                                   : "GetTagData_shozoku_key_FromPool";
      com::Variant result;
      HRESULT hr = object.call(method, {index}, &result);
      // The key arrives as a byte array; any other type leaves it empty. It is then padded or cut
      // to exactly 8 bytes, so the text is always 0x plus 16 hex digits, for example
      // 0x0000000000000000 when nothing came back.
      if (succeeded(hr) && d.name == "shozoku_key") {
        const com::Variant& r = result.deref();
        if (r.type() == (com::VT_ARRAY | com::VT_UI1)) {
          key = r.bytes();
        }
        key.resize(8, 0);
        haveKey = true;
        std::string hex = "0x";
        for (std::uint8_t b : key) hex += hexByte(b);
        values[k].text = hex;
        continue;
      }
      if (succeeded(hr)) hr = storeValue(d, result, &values[k]);
      if (failed(hr)) {
        return fail(context, E_FAIL, table + ": reading tag record " + std::to_string(i) +
                                         " failed: " + object.lastError());
      }
    }
    for (std::size_t k = 0; k < columns.size(); ++k) {
      const ColumnDefinition& d = *columns[k].definition;
      if (!(d.name.starts_with("shozoku_key") && d.name.size() == 12)) continue;
      // The last character of the name picks the byte: shozoku_key3 takes key[3].
      const std::size_t byte = static_cast<std::size_t>(d.name[11] - '0');
      // When shozoku_key was not fetched, every byte column reads 0.
      const int v = haveKey && byte < key.size() ? key[byte] : 0;
      values[k].integer = v;
      values[k].text = std::to_string(v);
    }
    // Every tag row is tested by rowPasses; no statement kind skips the filter here.
    if (append && rowPasses(st, entry, columns, values, prepared)) appendRow(context, columns, values);
  }
  finishRows(context, columns);
  object.release();
  return S_OK;
}

// Produces one visible column, Packet, holding each element's raw bytes in hex. No WHERE test is
// applied, so every element walked becomes a row when the kind appends rows.
HRESULT producePacketRows(ExecutionContext& context, int family) {
  ParsedStatement& st = *context.statement;
  const std::string table = routingName(st.from[context.currentEntry]);
  static constexpr ColumnDefinition kPacketColumn{"Packet", ColumnType::kPacket, 40};
  const std::vector<ResultColumn> columns{{&kPacketColumn, true}};
  const bool examination = family == 5;

  context.stepLabel = "GETVISTOREOBJECT";
  RecordObjectClient object(&context.stepLabel);
  if (const HRESULT hr = object.create(); failed(hr)) {
    if (notRegistered(hr)) {
      setResultColumns(context, columns);
      finishEmpty(context);
      return S_OK;
    }
    return fail(context, E_FAIL, table + ": " + object.lastError());
  }
  std::string keys;
  context.stepLabel = "READDEALDB";
  if (const HRESULT hr = buildKeyList(st, context.currentEntry, &keys, &context.failure); failed(hr)) {
    return hr;
  }
  if (const HRESULT hr = openVisits(context, object, family, keys, true); failed(hr)) return hr;
  setResultColumns(context, columns);
  // Examination elements give 6 bytes and the others 15; 15 bytes make a cell of 0x plus 30 hex
  // digits.
  const int bytes = examination ? 6 : 15;
  const char* member = examination ? "MkmeisaiByte" : "dcontByte";
  std::vector<Value> values(1);
  for (;;) {
    context.stepLabel = "GETDEALPROPERTIES";
    std::string cell = "0x";
    // Each byte is read by its index; a value that does not convert counts as 0.
    for (int b = 0; b < bytes; ++b) {
      com::Variant result;
      std::int32_t v = 0;
      const HRESULT hr = object.read(member, {com::Variant::i2(static_cast<std::int16_t>(b))}, &result);
      if (failed(hr)) return fail(context, hr, table + ": " + object.lastError());
      result.toInt32(v);
      cell += hexByte(v);
    }
    values[0].text = cell;
    if (appendsRows(st.kind)) appendRow(context, columns, values);
    bool moved = false;
    if (const HRESULT hr = moveNext(context, object, table, &moved); failed(hr)) return hr;
    if (!moved) break;
  }
  finishRows(context, columns);
  object.release();
  return S_OK;
}

// Answers a schema query for a family table with one row per column: its name, type letter and
// length. Names it does not know return false and leave the context untouched.
bool describeFamily(ExecutionContext& context, const std::string& routingName) {
  std::optional<ColumnSet> set;
  int packetLength = 0;
  if (names(routingName, "Deal.dbf") || names(routingName, "SetMenu.dbf")) set = ColumnSet::kDeal;
  if (names(routingName, "Tagdic.dbf") || names(routingName, "HDeal.dbf")) set = ColumnSet::kTag;
  if (names(routingName, "MKensa.dbf")) set = ColumnSet::kExamination;
  if (names(routingName, "Dealrow.dbf") || names(routingName, "SetMenurow.dbf") ||
      names(routingName, "Tagdicrow.dbf")) {
    packetLength = 32;
  }
  if (names(routingName, "Mkensarow.dbf")) packetLength = 64;
  // Names match without case; the row tables describe a single packet column.
  if (!set && packetLength == 0) return false;
  context.columnNames = {"FieldName", "FieldType", "FieldLength"};
  context.columnTypes = {link::kTypeText, link::kTypeText, link::kTypeInt32};
  // Widths of the three description columns; the same widths serve as the store's cell capacities.
  context.columnWidths = {21, 3, 6};
  context.visibleColumns = 3;
  context.rows.reset(context.columnWidths);
  const auto add = [&](std::string_view name, const char* type, std::size_t length) {
    const std::size_t row = context.rows.addRow();
    context.rows.setCell(row, 0, name);
    context.rows.setCell(row, 1, type);
    context.rows.setCell(row, 2, std::to_string(length));
  };
  if (set) {
    for (const ColumnDefinition& d : columnSlots(*set)) {
      // Empty slots and the row-number column are left out.
      if (d.name.empty() || d.name == kRowNumberColumn) continue;
      switch (d.type) {
        case ColumnType::kShort:
          add(d.name, "I", 2);
          break;
        case ColumnType::kLong:
          add(d.name, "I", 3);
          break;
        case ColumnType::kDouble:
          add(d.name, "F", 3);
          break;
        default:
          // Text and long-text columns are listed as C with their definition width, for example
          // tagRefKey as C 80.
          add(d.name, "C", d.width);
          break;
      }
    }
  } else {
    add("Packet", "B", static_cast<std::size_t>(packetLength));
  }
  context.rows.addRow();
  context.rowIndex = sql::buildRowIndex(context.rows.rowCount());
  return true;
}

// Fills the cache of text and identifier pairs from nomikata.dbf over the table link of
// context.window. ElementReader uses it to pick the format passed to nomistring.
HRESULT loadNomikataCache(ExecutionContext& context, std::vector<NomikataEntry>* cache) {
  context.stepLabel = "GetNomiCache";
  cache->clear();
  // A missing or closed window fails with DB_E_CANNOTRESTART before any table call.
  if (context.window == 0 || !winmsg::isWindow(context.window)) {
    context.failure = "the link to the table server is gone";
    return DB_E_CANNOTRESTART;
  }
  link::TableHandle handle;
  std::vector<std::uint16_t> numbers;
  // Without the table there is nothing to format dosage texts with: the cache stays empty
  // and `nomistring` is asked with an empty format.
  if (link::openTable(context.window, "nomikata.dbf", {"no_id.ndx"}, &handle, &numbers) !=
      link::kLinkOk) {
    return S_OK;
  }
  const auto close = [&] { link::closeTable(context.window, &handle); };
  std::vector<link::FieldDescriptor> fields;
  if (link::fieldList(context.window, handle, &fields) != link::kLinkOk) {
    close();
    context.stepLabel = "inSaveBack";
    context.failure = "the fields of nomikata.dbf cannot be read";
    return E_FAIL;
  }
  const auto named = [&](const char* name) -> const link::FieldDescriptor* {
    for (const auto& f : fields) {
      if (text::equalsNoCase(f.name, name)) return &f;
    }
    return nullptr;
  };
  const link::FieldDescriptor* nameField = named("NO_NAME");
  const link::FieldDescriptor* idField = named("NO_ID");
  if (nameField == nullptr || idField == nullptr) {
    close();
    context.stepLabel = "inSaveBack";
    context.failure = "nomikata.dbf lacks the field NO_NAME or NO_ID";
    return E_FAIL;
  }
  link::ReadRecordsRequest r;
  // Reads by the first index number that the open returned, or by 1 when none came back.
  r.index = numbers.empty() ? 1 : numbers[0];
  r.keyArea.assign(link::kKeyAreaSize, '\0');
  r.maxRecords = sql::kRecordsPerKeyRead;
  r.fields = {*nameField, *idField};
  // Reads at most 2000 batches of kRecordsPerKeyRead records; a shorter batch ends the loop
  // earlier.
  for (int batch = 0; batch < 2000; ++batch) {
    link::ReadRecordsReply reply;
    if (link::readRecords(context.window, handle, r, &reply) != link::kLinkOk) {
      close();
      context.stepLabel = "inSaveBack";
      context.failure = "the records of nomikata.dbf cannot be read";
      return E_FAIL;
    }
    for (const auto& record : reply.records) {
      // Each record holds NO_NAME then NO_ID back to back, and a record shorter than both lengths
      // together fails the load.
      if (record.data.size() < static_cast<std::size_t>(nameField->length) + idField->length) {
        close();
        context.stepLabel = "inSaveBack";
        context.failure = "a record of nomikata.dbf cannot be decoded";
        return E_FAIL;
      }
      std::string name = link::storedToText(nameField->type, record.data.substr(0, nameField->length));
      while (!name.empty() && name.back() == ' ') name.pop_back();
      std::string id = link::storedToText(idField->type, record.data.substr(nameField->length, idField->length));
      const auto first = id.find_first_not_of(' ');
      // The identifier is trimmed on both sides, and strtol then normalises it below, so " 012 "
      // becomes 12 and matches std::to_string of an element's ncode.
      id = first == std::string::npos ? std::string() : id.substr(first);
      while (!id.empty() && id.back() == ' ') id.pop_back();
      // Names are cut to 70 characters.
      cache->push_back({sql::cutText(name, 70), std::to_string(std::strtol(id.c_str(), nullptr, 10))});
    }
    if (reply.records.size() < r.maxRecords) break;
    // The next batch continues after the last record number of this one.
    r.continuation = reply.records.back().recno;
  }
  close();
  return S_OK;
}

}  // namespace qor::tables
