#include "clinical_tables/routing.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "clinical_tables/index_choice.h"
#include "clinical_tables/plain_writes.h"
#include "platform/text/text.h"
#include "sql/join.h"

namespace qor::tables {

bool isExpandedFamilyName(const std::string& routingName) {
  for (const char* name : {"DEAL.DBF", "SETMENU.DBF", "TAGDIC.DBF", "HDEAL.DBF", "MKENSA.DBF"}) {
    if (text::equalsNoCase(routingName, name)) return true;
  }
  return false;
}

HRESULT PlainRouting::route(sql::ExecutionContext& context, const std::string& routingName) {
  sql::ParsedStatement& st = *context.statement;
  switch (st.kind) {
    case sql::StatementKind::Desc: {
      const WriteTarget target = writeTargetOf(routingName);
      context.tableFile = target.rawTable ? target.table : std::string();
      if (target.rawTable) context.currentIndex = target.fixedIndex;
      return sql::describePlainTable(context);
    }
    case sql::StatementKind::BareTable:
    case sql::StatementKind::Select:
    case sql::StatementKind::SelectWhere:
      return select(context, routingName);
    case sql::StatementKind::Insert: {
      recordsWritten_ = 0;
      writeMessage_.clear();
      // The clinical families take inserts through the record object, not as plain records.
      for (const char* name : {"DEAL.DBF", "SETMENU.DBF", "TAGDIC.DBF"}) {
        if (text::equalsNoCase(routingName, name)) {
          context.failure = "INSERT into " + routingName + " is not supported";
          return DB_E_NOTSUPPORTED;
        }
      }
      WriteReport report;
      const HRESULT hr = insertPlain(config_, context.window, routingName, st.assignments,
                                     ValueForm::kStatement, &report);
      recordsWritten_ = report.records;
      writeMessage_ = report.message;
      if (failed(hr)) context.failure = report.message;
      st.assignments.clear();
      return hr;
    }
    case sql::StatementKind::Update:
      return update(context, routingName);
    case sql::StatementKind::Join:
      return sql::joinTables(context, *this);
    default:
      context.failure = "this statement is not supported on " + routingName;
      return DB_E_NOTSUPPORTED;
  }
}

HRESULT PlainRouting::select(sql::ExecutionContext& context, const std::string& routingName) {
  sql::ParsedStatement& st = *context.statement;
  const WriteTarget target = writeTargetOf(routingName);
  // The index choice reads the entry's section (a raw-table name its family's) and opens
  // the file that is really read.
  if (failed(chooseIndex(config_, context.window, st, context.currentEntry, target.table))) {
    const std::string section = sql::indexSectionName(splitFileName(target.table).base);
    std::string files;
    for (const std::string& file : sql::readIndexList(config_, section)) {
      files += (files.empty() ? "" : ", ") + file;
    }
    context.failure = sql::cannotOpenText(target.table, files) + "; the index files are those of [" +
                      section + "] in " + config_.path();
    return E_FAIL;
  }
  sql::FromEntry& entry = st.from[context.currentEntry];
  if (target.rawTable) {
    // A raw-table name reads its base file through the family's fixed index, whatever the
    // choice took; the planner must then work with that index's own key fields.
    std::vector<ConfiguredIndex> fixed;
    if (failed(readIndexKeys(context.window, target.table, {target.fixedIndex}, &fixed)) ||
        fixed.empty()) {
      context.failure = sql::cannotOpenText(target.table, target.fixedIndex);
      return E_FAIL;
    }
    entry.indexName = sql::cutText(target.fixedIndex, sql::kMaxIndexName);
    for (std::size_t i = 0; i < entry.keyFields.size(); ++i) {
      entry.keyFields[i] = i < fixed[0].keyFields.size()
                               ? sql::cutText(fixed[0].keyFields[i], sql::kMaxKeyFieldName)
                               : std::string();
    }
    context.tableFile = target.table;
    context.currentIndex = target.fixedIndex;
  } else {
    context.tableFile.clear();
    context.currentIndex = entry.indexName;
  }
  return sql::scanPlainTable(context);
}

HRESULT PlainRouting::update(sql::ExecutionContext& context, const std::string& routingName) {
  sql::ParsedStatement& st = *context.statement;
  recordsWritten_ = 0;
  writeMessage_.clear();
  // Updates of the clinical families (and of their raw-table names) belong to the record
  // object; they are not written as plain records.
  if (isExpandedFamilyName(routingName) || writeTargetOf(routingName).rawTable) {
    context.failure = "UPDATE of " + routingName + " is not supported";
    return DB_E_NOTSUPPORTED;
  }
  std::vector<sql::Assignment> assignments = std::move(st.assignments);
  st.assignments.clear();

  // The records that satisfy the WHERE clause, found by the same scan a SELECT runs. An
  // UPDATE keeps its table name unsplit ("W.DBF"); the read splits it as a SELECT of W__DBF
  // would, so that the index choice reads the table's own section [W].
  sql::FromEntry& entry = st.from[context.currentEntry];
  if (const SplitName split = splitFileName(entry.name);
      entry.extension.empty() && !split.base.empty() && !split.extension.empty()) {
    entry.extension = std::string(split.extension);
    entry.name = std::string(split.base);
  }
  // Its conditions name no table: they all belong to the one being updated.
  for (sql::Condition& condition : st.conditions) {
    if (!condition.table.empty()) continue;
    condition.table = entry.name;
    condition.extension = entry.extension;
    condition.tableIndex = static_cast<int>(context.currentEntry);
  }
  entry.conditionCount = static_cast<int>(st.conditions.size());
  st.kind = st.conditions.empty() ? sql::StatementKind::Select : sql::StatementKind::SelectWhere;
  const HRESULT scanned = select(context, routingName);
  st.kind = sql::StatementKind::Update;
  if (failed(scanned)) return scanned;
  std::vector<std::uint32_t> recnos;
  for (std::size_t row = 1; row <= context.rowIndex.count; ++row) {
    const std::string& cell = context.rows.cell(context.rowIndex.first[row], 0);
    recnos.push_back(static_cast<std::uint32_t>(std::strtoul(cell.c_str(), nullptr, 10)));
  }
  // The statement returns no rows.
  context.rows.reset(context.columnWidths);
  context.rows.addRow();
  context.rowIndex = sql::buildRowIndex(context.rows.rowCount());

  WriteReport report;
  const HRESULT hr = changePlainRecords(config_, context.window, routingName, recnos, assignments,
                                        ValueForm::kStatement, &report);
  recordsWritten_ = report.records;
  writeMessage_ = report.message;
  if (failed(hr)) context.failure = report.message;
  return hr;
}

}  // namespace qor::tables
