#include "clinical_tables/routing.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "clinical_tables/clinical_rows.h"
#include "clinical_tables/clinical_writes.h"
#include "clinical_tables/index_choice.h"
#include "clinical_tables/plain_writes.h"
#include "platform/text/text.h"
#include "sql/join.h"

namespace qor::tables {

bool isExpandedFamilyName(const std::string& routingName) {
  return expandedFamilyOf(routingName) != 0;
}

int expandedFamilyOf(const std::string& routingName) {
  const char* names[] = {"DEAL.DBF", "SETMENU.DBF", "TAGDIC.DBF", "HDEAL.DBF", "MKENSA.DBF"};
  for (int family = 1; family <= 5; ++family) {
    if (text::equalsNoCase(routingName, names[family - 1])) return family;
  }
  return 0;
}

int rowFamilyOf(const std::string& routingName) {
  // Only the names as written in upper case are row tables; "dealrow.dbf" is a plain table.
  if (routingName == "DEALROW.DBF") return 1;
  if (routingName == "SETMENUROW.DBF") return 2;
  if (routingName == "TAGDICROW.DBF") return 3;
  if (routingName == "MKENSAROW.DBF") return 5;
  return 0;
}

HRESULT PlainRouting::route(sql::ExecutionContext& context, const std::string& routingName) {
  sql::ParsedStatement& st = *context.statement;
  switch (st.kind) {
    case sql::StatementKind::Desc: {
      if (describeFamily(context, routingName)) return S_OK;
      const WriteTarget target = writeTargetOf(routingName);
      context.tableFile = target.rawTable ? target.table : std::string();
      if (target.rawTable) context.currentIndex = target.fixedIndex;
      return sql::describePlainTable(context);
    }
    case sql::StatementKind::BareTable:
    case sql::StatementKind::Select:
    case sql::StatementKind::SelectWhere:
      return select(context, routingName);
    case sql::StatementKind::RowChange: {
      // A rowset's changed or new row of an expanded clinical table goes back through the
      // record object; other tables write their rows themselves.
      const int family = expandedFamilyOf(routingName);
      if (family != 0) return writeClinical(context, routingName, family);
      context.failure = "this statement is not supported on " + routingName;
      return DB_E_NOTSUPPORTED;
    }
    case sql::StatementKind::Insert: {
      recordsWritten_ = 0;
      writeMessage_.clear();
      // The clinical families take inserts through the record object, not as plain records.
      if (const int family = expandedFamilyOf(routingName); family >= 1 && family <= 3) {
        const HRESULT hr = writeClinical(context, routingName, family, &recordsWritten_);
        st.assignments.clear();
        return hr;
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
  if (!target.rawTable) {
    if (const int family = expandedFamilyOf(routingName); family != 0) {
      context.tableFile.clear();
      context.currentIndex = entry.indexName;
      switch (family) {
        case 1:
        case 2:
          return produceDealRows(context, routingName, family);
        case 3:
        case 4:
          return produceTagRows(context, routingName, family);
        default:
          return produceExaminationRows(context, routingName);
      }
    }
    const bool upperCase = std::none_of(context.writtenTable.begin(), context.writtenTable.end(),
                                        [](char c) { return c >= 'a' && c <= 'z'; });
    if (const int family = rowFamilyOf(routingName); family != 0 && upperCase) {
      context.tableFile.clear();
      context.currentIndex = entry.indexName;
      context.keepCode = true;
      return producePacketRows(context, family);
    }
  }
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
  const WriteTarget target = writeTargetOf(routingName);
  const int family = expandedFamilyOf(target.rawTable ? target.table : routingName);
  if (family != 0) {
    if (family == 4 || family == 5) {
      context.failure = "UPDATE of " + routingName +
                        " is not supported: its visits are changed through the record object "
                        "only for DEAL, SETMENU and TAGDIC";
      return DB_E_NOTSUPPORTED;
    }
    if (failed(chooseIndex(config_, context.window, st, context.currentEntry, target.table))) {
      context.failure = sql::cannotOpenText(target.table, "") +
                        "; the index files are those of its section in " + config_.path();
      return E_FAIL;
    }
    context.currentIndex = target.rawTable ? std::string() : st.from[context.currentEntry].indexName;
    return writeClinical(context, routingName, family, &recordsWritten_);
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
