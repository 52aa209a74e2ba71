#include "clinical_tables/routing.h"

#include "clinical_tables/index_choice.h"
#include "sql/join.h"

namespace qor::tables {

HRESULT PlainRouting::route(sql::ExecutionContext& context, const std::string& routingName) {
  sql::ParsedStatement& st = *context.statement;
  switch (st.kind) {
    case sql::StatementKind::Desc:
      return sql::describePlainTable(context);
    case sql::StatementKind::BareTable:
    case sql::StatementKind::Select:
    case sql::StatementKind::SelectWhere:
    case sql::StatementKind::Update: {
      if (failed(chooseIndex(config_, context.window, st, context.currentEntry, routingName))) {
        return E_FAIL;
      }
      context.currentIndex = st.from[context.currentEntry].indexName;
      const HRESULT hr = sql::scanPlainTable(context);
      // An UPDATE reads and filters; its assignments are not kept for later.
      if (st.kind == sql::StatementKind::Update) st.assignments.clear();
      return hr;
    }
    case sql::StatementKind::Join:
      return sql::joinTables(context, *this);
    default:
      return DB_E_NOTSUPPORTED;
  }
}

}  // namespace qor::tables
