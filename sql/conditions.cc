/*
 * Checks each WHERE condition of a parsed statement against a table's field descriptors, then
 * tests records against what was prepared. checkConditions runs once per statement and stores, per
 * condition, the matched field's index and type code and the unquoted value, and it compiles the
 * formula to postfix. testRecord then gives each condition a result for one record's cell texts
 * and evaluates the formula. A condition that failed preparation gets field -1 and so is false for
 * every record.
 */
#include "sql/conditions.h"

#include <cctype>

#include "link/field_codec.h"
#include "platform/text/text.h"
#include "sql/condition_eval.h"

namespace qor::sql {
namespace {

bool isComparison(const std::string& op) {
  return op == "=" || op == "<>" || op == "<" || op == ">" || op == "<=" || op == ">=";
}

bool isQuoted(const std::string& v) { return v.size() >= 2 && v.front() == '"' && v.back() == '"'; }

std::string unquoted(const std::string& v) { return isQuoted(v) ? v.substr(1, v.size() - 2) : v; }

// The letters C, Y and P, in either case, mark text fields: their values must be quoted and they
// alone accept LIKE.
bool isTextLetter(char letter) {
  const char t = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  return t == 'C' || t == 'Y' || t == 'P';
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The table a condition names, as a file name ("T.DBF"): its FROM entry's name when the
// condition belongs to one, else its qualifier as written.
std::string tableOf(const ParsedStatement& st, const Condition& c) {
  std::string name = c.table;
  std::string extension = c.extension;
  // The FROM entry's spelling replaces the qualifier only when the two match ignoring case.
  if (c.tableIndex >= 0 && static_cast<std::size_t>(c.tableIndex) < st.from.size() &&
      text::equalsNoCase(st.from[static_cast<std::size_t>(c.tableIndex)].name, c.table)) {
    name = st.from[static_cast<std::size_t>(c.tableIndex)].name;
    extension = st.from[static_cast<std::size_t>(c.tableIndex)].extension;
  }
  return extension.empty() ? name : name + "." + extension;
}

// Checks one condition: S_OK, DB_E_BADCOLUMNID when it does not suit the table, or
// DB_E_ERRORSINCOMMAND when its binary value is not hexadecimal digit pairs; `why` says
// which and why.
HRESULT prepare(const ParsedStatement& st, const Condition& c,
                const std::vector<link::FieldDescriptor>& fields, PreparedCondition* out,
                std::string* why) {
  const std::string where = " in the condition on " + c.column;
  // The operator is checked before the column lookup, so an unknown operator is reported even for
  // a column the table lacks.
  if (!isComparison(c.op) && c.op != "LIKE") {
    *why = "unknown operator " + c.op + where;
    return DB_E_BADCOLUMNID;
  }
  // The first field whose name matches ignoring case wins; `out` is filled before validation, so
  // after a failure it may already hold that field's index and type code.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!text::equalsNoCase(fields[i].name, c.column)) continue;
    const link::FieldDescriptor& f = fields[i];
    out->field = static_cast<int>(i);
    out->typeCode = link::typeCodeOf(f.type, f.length);
    const char t = static_cast<char>(std::toupper(static_cast<unsigned char>(f.type)));
    if (isTextLetter(f.type)) {
      if (!isQuoted(c.value)) {
        *why = "the value for " + f.name + " must be written in double quotes (" + c.value + ")";
        return DB_E_BADCOLUMNID;
      }
    } else {
      if (!isComparison(c.op)) {
        *why = c.op + " is for text fields; " + f.name + " is of type " + std::string(1, t);
        return DB_E_BADCOLUMNID;
      }
      // An unquoted value ending in a quote, such as 12", is refused; a fully quoted "12" passes
      // and loses its quotes below.
      if (!isQuoted(c.value) && !c.value.empty() && c.value.back() == '"') {
        *why = "the value " + c.value + " for " + f.name + " ends with a stray double quote";
        return DB_E_BADCOLUMNID;
      }
      if (t == 'B') {
        const std::string v = unquoted(c.value);
        // Only a lowercase "0x" prefix is accepted; "0X1F" is refused here.
        if (v.rfind("0x", 0) != 0) {
          *why = "the value " + c.value + " for the binary field " + f.name +
                 " must begin with 0x";
          return DB_E_BADCOLUMNID;
        }
        // Digits that are not hexadecimal, or an odd count of them, would be read as some
        // other bytes.
        const std::string_view digits = std::string_view(v).substr(2);
        // For example "0x0a1" has three digits and fails; a bare "0x" has none and passes.
        bool hex = digits.size() % 2 == 0;
        for (char d : digits) hex = hex && isHexDigit(d);
        if (!hex) {
          *why = "the value " + c.value + " for the binary field " + f.name +
                 " is not 0x and pairs of hexadecimal digits";
          return DB_E_ERRORSINCOMMAND;
        }
      }
    }
    out->value = unquoted(c.value);
    return S_OK;
  }
  *why = "no column " + c.column + " in " + tableOf(st, c);
  return DB_E_BADCOLUMNID;
}

}  // namespace

HRESULT checkConditions(const ParsedStatement& statement,
                        const std::vector<link::FieldDescriptor>& fields,
                        PreparedConditions* prepared, std::string* why) {
  // The formula is compiled and the conditions sized even for RowChange, so testRecord can index
  // prepared conditions by position.
  prepared->conditions.assign(statement.conditions.size(), PreparedCondition{});
  prepared->formula = CompiledFormula::compile(statement.formula, statement.conditions.size());
  if (statement.kind == StatementKind::RowChange) return S_OK;
  HRESULT result = S_OK;
  std::string first;
  for (std::size_t i = 0; i < statement.conditions.size(); ++i) {
    std::string reason;
    const HRESULT hr =
        prepare(statement, statement.conditions[i], fields, &prepared->conditions[i], &reason);
    if (hr == S_OK) continue;
    prepared->conditions[i].field = -1;
    // A malformed value is an error of the command wherever it stands; a column of the
    // other table is expected inside a join.
    if (hr == DB_E_ERRORSINCOMMAND) {
      if (why != nullptr) *why = reason;
      return hr;
    }
    // Only the first failure's reason is kept, but every failing condition still gets field -1.
    if (result == S_OK) {
      result = hr;
      first = std::move(reason);
    }
  }
  // Inside a join a column of the other table is not an error: that condition stays false for this
  // table's records.
  if (result == S_OK || statement.kind == StatementKind::Join) return S_OK;
  if (why != nullptr) *why = std::move(first);
  return result;
}

bool testRecord(ParsedStatement& statement, const PreparedConditions& prepared,
                const std::vector<std::string>& values) {
  for (std::size_t i = 0; i < statement.conditions.size(); ++i) {
    Condition& c = statement.conditions[i];
    const PreparedCondition* p =
        i < prepared.conditions.size() ? &prepared.conditions[i] : nullptr;
    bool result = false;
    if (p != nullptr && p->field >= 0 && static_cast<std::size_t>(p->field) < values.size()) {
      const std::string& value = values[static_cast<std::size_t>(p->field)];
      // LIKE with a "*" matches only for type codes 0 and 1; without a "*" it is an equality test
      // by type.
      if (c.op == "LIKE" && p->value.find('*') != std::string::npos) {
        result = (p->typeCode == 0 || p->typeCode == 1) && likeMatches(value, p->value);
      } else {
        const auto cmp = compareByType(p->typeCode, value, p->value);
        result = cmp.has_value() && applyOperator(c.op == "LIKE" ? "=" : c.op, *cmp);
      }
    }
    c.result = result ? 1 : 0;
  }
  // The formula text is parsed again when it differs from the one compiled, or when nothing was
  // compiled.
  if (!prepared.formula.compiledFrom(statement.formula)) return evaluateStatementFormula(statement);
  // Up to 32 results are copied into a stack array, so most records need no allocation; more go
  // into the vector.
  constexpr std::size_t kInline = 32;
  int inlineResults[kInline];
  std::vector<int> manyResults;
  const std::size_t n = statement.conditions.size();
  int* results = inlineResults;
  if (n > kInline) {
    manyResults.resize(n);
    results = manyResults.data();
  }
  for (std::size_t i = 0; i < n; ++i) results[i] = statement.conditions[i].result;
  return prepared.formula.evaluate(std::span<const int>(results, n));
}

bool evaluateStatementFormula(const ParsedStatement& statement) {
  // No conditions means true whatever the formula says: a formula "Q0" here is true, though
  // evaluateFormula would find it false.
  if (statement.conditions.empty()) return true;
  std::vector<int> results;
  results.reserve(statement.conditions.size());
  for (const auto& c : statement.conditions) results.push_back(c.result);
  return evaluateFormula(statement.formula, results);
}

}  // namespace qor::sql
