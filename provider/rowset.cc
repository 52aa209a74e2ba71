/*
 * Joins the generic rowset base to an ExecutionEngine. execute runs a command and attaches the
 * engine-backed source only when the command succeeds. EngineSource converts the engine's column
 * descriptions into rowset columns. checkChange screens an edit before it is accepted. writeChange
 * turns a pending insert or change into column-name and value-text assignments, hands them to the
 * engine's write methods, and on failure sets COM error info.
 */
#include "provider/rowset.h"

#include "clinical_tables/routing.h"
#include "platform/automation/com.h"
#include "provider/data_source.h"
#include "platform/text/text.h"
#include "sql/dispatch.h"

namespace qor::provider {

using namespace oledb;

// The name is converted from Shift-JIS to UTF-16, and the column ID names the column by that same
// text. The buffer size equals the column size, so the offsets match the buffers fillRowBuffer
// lays out.
RowsetColumn rowsetColumn(const ColumnDescription& column) {
  RowsetColumn out;
  out.info.name = text::sjisToUtf16(column.name);
  out.info.iOrdinal = column.ordinal;
  out.info.dwFlags = column.flags;
  out.info.ulColumnSize = column.size;
  out.info.wType = column.type;
  out.info.bPrecision = column.precision;
  out.info.bScale = column.scale;
  out.info.columnid.eKind = DBKIND_NAME;
  out.info.columnid.name = out.info.name;
  out.offset = column.offset;
  out.bufferSize = column.size;
  return out;
}

// The list is rebuilt from the engine on each call, so it follows the latest execution's columns.
std::vector<RowsetColumn> ProviderRowset::EngineSource::columns() const {
  std::vector<RowsetColumn> out;
  for (const ColumnDescription& column : engine_.columns()) out.push_back(rowsetColumn(column));
  return out;
}

ProviderRowset::ProviderRowset(PropertyStore properties)
    : RowsetBase(kRowsetAll, std::move(properties)) {}

HRESULT ProviderRowset::execute(const std::u16string& commandText, bool bookmarks) {
  // Detaching first means a failing command, such as a parse error, leaves the rowset without a
  // source instead of showing the previous result's rows.
  open(nullptr);
  const HRESULT hr = engine_.execute(commandText, bookmarks);
  if (succeeded(hr)) open(&source_);
  return hr;
}

namespace {

// The clinical row and tag tables, whose rows no client edits.
bool refusesChanges(const sql::FromEntry& entry) {
  // Only entries with a dbf extension can be refused. For example, "DealRow" with extension "DBF"
  // is refused, while a dealrow entry with another extension is not.
  if (!text::equalsNoCase(entry.extension, "dbf")) return false;
  for (const char* name : {"tagdic", "hdeal", "tagdicrow", "dealrow", "setmenurow", "mkensarow"}) {
    if (text::equalsNoCase(entry.name, name)) return true;
  }
  return false;
}

bool isFixedColumn(const sql::FromEntry& entry, const std::string& column) {
  // For DEAL.dbf only tagString is fixed, and the four system columns below are not checked.
  if (text::equalsNoCase(entry.name, "DEAL") && text::equalsNoCase(entry.extension, "dbf")) {
    return text::equalsNoCase(column, "tagString");
  }
  for (const char* name : {"RecordID", "ADDTIME", "DBHNDL", "UPDTIME"}) {
    if (text::equalsNoCase(column, name)) return true;
  }
  return false;
}

}  // namespace

HRESULT ProviderRowset::checkChange(ChangeKind kind, HROW, std::vector<BoundValue>& values) {
  const sql::ParsedStatement& st = engine_.statement();
  if (st.kind == sql::StatementKind::Join || st.from.empty()) return DB_E_NOTSUPPORTED;
  if (refusesChanges(st.from[0])) return DB_E_NOTSUPPORTED;
  // Insertions pass once the table checks succeed, with no column screening.
  if (kind != ChangeKind::kChange) return S_OK;
  for (const BoundValue& value : values) {
    // An ordinal naming no result column gives an empty name, and that matches no fixed column.
    if (isFixedColumn(st.from[0], engine_.columnName(value.ordinal))) {
      return DB_E_UNSUPPORTEDCONVERSION;
    }
  }
  return S_OK;
}

HRESULT ProviderRowset::writeChange(const PendingChange& change) {
  const sql::ParsedStatement& st = engine_.statement();
  if (change.kind == ChangeKind::kDelete || st.from.empty()) return DB_E_NOTSUPPORTED;
  // The pending values as an assignment list: column names and values as text.
  std::vector<sql::Assignment> assignments;
  for (const BoundValue& value : change.values) {
    const std::string column = engine_.columnName(value.ordinal);
    // Values for ordinals with no named result column, such as the bookmark, are left out of the
    // write.
    if (column.empty()) continue;
    assignments.push_back({column, boundValueText(value)});
  }
  const HRESULT hr = change.kind == ChangeKind::kInsert
                         ? engine_.writeNewRow(assignments)
                         : engine_.writeChangedRow(change.sourceRow, assignments);
  if (failed(hr)) {
    // The client hears why, as it does for a failing command.
    com::ErrorInfo info;
    info.code = hr;
    info.iid = IRowsetUpdate::kIid;
    info.source = kProgId16;
    // The engine's failure text includes the step label when one is known.
    info.description = text::sjisToUtf16(engine_.failureText());
    com::setErrorInfo(std::move(info));
  }
  return hr;
}

}  // namespace qor::provider
