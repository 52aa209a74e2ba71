// Fuzzes the SQL statement parser: whatever the text, parsing ends with one of its result
// codes, and an accepted statement keeps every name and value within its field width and
// has a formula that names each condition once, in order.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/shell/shell.h"
#include "sql/parser.h"

namespace {

using namespace qor;
using namespace qor::sql;

void require(bool condition) {
  if (!condition) std::abort();
}

void checkStatement(const ParsedStatement& st) {
  for (const FromEntry& e : st.from) {
    require(e.name.size() <= kMaxTableName && e.extension.size() <= kMaxExtension);
  }
  for (const auto* list : {&st.select, &st.orderBy}) {
    for (const ColumnRef& r : *list) {
      require(r.table.size() <= kMaxTableName && r.extension.size() <= kMaxExtension &&
              r.column.size() <= kMaxColumnName);
    }
  }
  std::string formulaTerms;
  for (std::size_t i = 0; i < st.conditions.size(); ++i) {
    const Condition& c = st.conditions[i];
    require(c.table.size() <= kMaxTableName && c.extension.size() <= kMaxExtension &&
            c.column.size() <= kMaxColumnName && c.value.size() <= kMaxValue &&
            c.op.size() <= kMaxOperator && c.depth >= 0 && c.group >= 0);
    require(c.tableIndex >= 0 && (st.from.empty() || c.tableIndex < static_cast<int>(st.from.size())));
    formulaTerms += "Q" + std::to_string(i);
  }
  std::string stripped;
  for (char ch : st.formula) {
    if (ch != '(' && ch != ')' && ch != '*' && ch != '+') stripped += ch;
  }
  require(stripped == formulaTerms);
  for (const JoinPair& p : st.joinPairs) {
    require(p.leftTable.size() <= kMaxJoinTable && p.rightTable.size() <= kMaxJoinTable &&
            p.leftColumn.size() <= kMaxJoinLeftColumn &&
            p.rightColumn.size() <= kMaxJoinRightColumn);
  }
  for (const Assignment& a : st.assignments) {
    require(a.column.size() <= kMaxColumnName && a.value.size() <= kMaxValue);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // No old-style table folder, and message boxes answered silently.
  setenv("QOR_OLD_DBF_DIR", "/nonexistent/qor-fuzz-old-dbf", 1);
  shell::setMessageBoxSink([](const shell::MessageBoxCall&) { return shell::IDOK; });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ParsedStatement statement;
  const HRESULT hr = parseStatement(text, statement);
  require(hr == S_OK || hr == E_FAIL || hr == DB_E_ERRORSINCOMMAND || hr == DB_E_NOTABLE ||
          hr == DB_E_NOTSUPPORTED);
  if (hr == S_OK) checkStatement(statement);
  return 0;
}
