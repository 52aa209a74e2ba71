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

bool isTextLetter(char letter) {
  const char t = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  return t == 'C' || t == 'Y' || t == 'P';
}

// Checks one condition; false when it does not suit the table.
bool prepare(const Condition& c, const std::vector<link::FieldDescriptor>& fields,
             PreparedCondition* out) {
  if (!isComparison(c.op) && c.op != "LIKE") return false;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!text::equalsNoCase(fields[i].name, c.column)) continue;
    const link::FieldDescriptor& f = fields[i];
    out->field = static_cast<int>(i);
    out->typeCode = link::typeCodeOf(f.type, f.length);
    if (isTextLetter(f.type)) {
      if (!isQuoted(c.value)) return false;
    } else {
      if (!isComparison(c.op)) return false;
      if (!isQuoted(c.value) && !c.value.empty() && c.value.back() == '"') return false;
      const char t = static_cast<char>(std::toupper(static_cast<unsigned char>(f.type)));
      if (t == 'B' && unquoted(c.value).rfind("0x", 0) != 0) return false;
    }
    out->value = unquoted(c.value);
    return true;
  }
  return false;
}

}  // namespace

HRESULT checkConditions(const ParsedStatement& statement,
                        const std::vector<link::FieldDescriptor>& fields,
                        PreparedConditions* prepared) {
  prepared->conditions.assign(statement.conditions.size(), PreparedCondition{});
  if (statement.kind == StatementKind::RowChange) return S_OK;
  bool ok = true;
  for (std::size_t i = 0; i < statement.conditions.size(); ++i) {
    if (!prepare(statement.conditions[i], fields, &prepared->conditions[i])) {
      prepared->conditions[i].field = -1;
      ok = false;
    }
  }
  if (ok || statement.kind == StatementKind::Join) return S_OK;
  return DB_E_BADCOLUMNID;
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
      if (c.op == "LIKE" && p->value.find('*') != std::string::npos) {
        result = (p->typeCode == 0 || p->typeCode == 1) && likeMatches(value, p->value);
      } else {
        const auto cmp = compareByType(p->typeCode, value, p->value);
        result = cmp.has_value() && applyOperator(c.op == "LIKE" ? "=" : c.op, *cmp);
      }
    }
    c.result = result ? 1 : 0;
  }
  return evaluateStatementFormula(statement);
}

bool evaluateStatementFormula(const ParsedStatement& statement) {
  if (statement.conditions.empty()) return true;
  std::vector<int> results;
  results.reserve(statement.conditions.size());
  for (const auto& c : statement.conditions) results.push_back(c.result);
  return evaluateFormula(statement.formula, results);
}

}  // namespace qor::sql
