#include "provider/execution.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "clinical_tables/clinical_writes.h"
#include "clinical_tables/plain_writes.h"
#include "clinical_tables/routing.h"
#include "link/conversation.h"
#include "link/field_codec.h"
#include "link/server_settings.h"
#include "platform/shell/shell.h"
#include "platform/text/text.h"
#include "platform/winmsg/winmsg.h"
#include "sql/config.h"
#include "sql/dispatch.h"
#include "sql/parser.h"

namespace qor::provider {

namespace {

// Column type codes beyond the field types: a row number column and a long text that the
// cell names by its index in the statement's long-text list.
constexpr int kTypeRowNumber = 100;
constexpr int kTypeLongText = 18;

// The clinical tables whose rows carry one internal column at the end, left out of SELECT
// without a select list unless the raw table is named.
bool endsWithInternalColumn(const std::string& routingName) {
  for (const char* name : {"DEAL.dbf", "SETMENU.dbf", "MKENSA.DBF"}) {
    if (text::equalsNoCase(routingName, name)) return true;
  }
  return false;
}

bool isRawTableName(const std::string& name) {
  for (const char* raw : {"mkensareal", "dealreal", "setmenureal"}) {
    if (text::equalsNoCase(name, raw)) return true;
  }
  return false;
}

// Why the link to the table server could not be opened, and what to do about it.
std::string unreachableServerText() {
  const std::string text = "cannot reach the table server";
  if (const std::string problem = link::serverStartProblem(); !problem.empty()) {
    return text + ": " + problem;
  }
  const link::DataDirChoice choice = link::chooseDataDir({});
  return text + " (data directory " + choice.dir + "): no server answered";
}

// Makes sure a table server runs before the link is opened. Initialisation started one, but a
// server started on demand ends after a while without a conversation, so one is started again
// when none runs. False when none runs and none can start (no data directory is named, the one
// named cannot be served, or the program is missing): the link would otherwise wait out its
// connect time limit for a server that refused to start.
bool serverRunsOrStarts() {
  if (winmsg::findWindow("", link::serverWindowTitle()) != 0) return true;
  if (!link::serverStartProblem().empty()) return false;
  shell::startProgram(link::kServerProgramProvider, shell::SW_SHOWMINNOACTIVE);
  return true;
}

// The first table of a command as written: the word after FROM (outside quoted texts), else
// the word after UPDATE or DESC, else the whole command when it is one word (a bare table
// name). The parser upper-cases table names; the row tables need the letters as written.
std::string writtenFirstTable(const std::string& sjis) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  for (std::size_t i = 0; i < sjis.size(); ++i) {
    const auto c = static_cast<unsigned char>(sjis[i]);
    if (c == '"') quoted = !quoted;
    const bool part = !quoted && (std::isalnum(c) || c == '_' || c >= 0x80);
    if (part) {
      word += static_cast<char>(c);
      // A double-byte character keeps its trail byte.
      if (c >= 0x80 && text::isLeadByte(c) && i + 1 < sjis.size()) word += sjis[++i];
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  for (const char* keyword : {"from", "update", "desc"}) {
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
      if (text::equalsNoCase(words[i], keyword)) return words[i + 1];
    }
  }
  return words.size() == 1 ? words[0] : std::string();
}

// Reads a decimal integer at the start of a cell, as the C library does (0 when none).
std::int32_t cellInteger(const std::string& cell) {
  return static_cast<std::int32_t>(std::strtol(cell.c_str(), nullptr, 10));
}

}  // namespace

ExecutionEngine::ExecutionEngine() = default;
ExecutionEngine::~ExecutionEngine() = default;

HRESULT ExecutionEngine::execute(const std::u16string& commandText, bool bookmarks) {
  columns_.clear();
  rowBufferSize_ = 0;
  stepLabel_.clear();
  writeMessage_.clear();
  failure_.clear();
  wroteRecords_ = false;
  recordsAffected_ = -1;

  // The configuration file of the directory the process is in now.
  configPath_ = sql::configPath();

  // A NUL would end the text early (an UPDATE would lose its WHERE clause): the command is
  // refused whole.
  if (const std::size_t nul = commandText.find(u'\0'); nul != std::u16string::npos) {
    statement_ = sql::ParsedStatement{};
    failure_ = "the command holds a NUL character (at character " + std::to_string(nul + 1) + ")";
    return DB_E_ERRORSINCOMMAND;
  }
  const HRESULT parsed =
      sql::parseStatement(text::utf16ToSjis(commandText), statement_, &failure_);
  if (failed(parsed)) return parsed;

  if (!serverRunsOrStarts() || !link::openLink(link::kProviderClassName)) {
    failure_ = unreachableServerText();
    return DB_E_NULLACCESSORNOTSUPPORTED;
  }
  context_ = sql::ExecutionContext{};
  context_.statement = &statement_;
  context_.window = link::providerWindow();
  context_.writtenTable = writtenFirstTable(text::utf16ToSjis(commandText));
  tables::PlainRouting routing{sql::Configuration{configPath_}};
  const bool write = statement_.kind == sql::StatementKind::Insert ||
                     statement_.kind == sql::StatementKind::Update;
  const HRESULT result = sql::dispatch(context_, routing);
  stepLabel_ = context_.stepLabel;
  if (failed(result)) failure_ = context_.failure;
  if (write) {
    writeMessage_ = routing.writeMessage();
    if (succeeded(result)) {
      wroteRecords_ = true;
      recordsAffected_ = static_cast<oledb::DBROWCOUNT>(routing.recordsWritten());
    }
  }
  if (succeeded(result)) {
    tableName_ = context_.resultName.empty() && !statement_.from.empty()
                     ? sql::routingNameOf(statement_.from[0])
                     : context_.resultName;
    buildColumns(bookmarks);
  }
  link::closeLink();
  return result;
}

std::size_t ExecutionEngine::rowCount() const { return context_.rowIndex.count; }

std::string ExecutionEngine::columnName(oledb::DBORDINAL ordinal) const {
  for (const ColumnDescription& column : columns_) {
    if (column.ordinal == ordinal && !(column.flags & oledb::DBCOLUMNFLAGS_ISBOOKMARK)) {
      return column.name;
    }
  }
  return {};
}

namespace {

// Runs one rowset write over a link of its own (the execution's link closed when it ended).
// The server the command read from may have ended or died since: one is found or started as
// for a command.
template <typename Write>
HRESULT withLink(Write write) {
  if (!serverRunsOrStarts() || !link::openLink(link::kProviderClassName)) {
    return DB_E_CANNOTRESTART;
  }
  const HRESULT hr = write(link::providerWindow());
  link::closeLink();
  return hr;
}

}  // namespace

HRESULT ExecutionEngine::writeChangedRow(std::size_t row,
                                         const std::vector<sql::Assignment>& assignments) {
  writeMessage_.clear();
  failure_.clear();
  if (row == 0 || row > context_.rowIndex.count || statement_.from.empty()) return E_FAIL;
  const std::size_t storeRow = context_.rowIndex.first[row];
  if (const std::string name = sql::routingNameOf(statement_.from[0]);
      tables::isClinicalRowsetName(name)) {
    // Rows of the clinical families are elements: the record object finds and rewrites them.
    const HRESULT hr = withLink([&](link::HWND window) {
      context_.window = window;
      return tables::writeClinicalRowChange(context_, name, storeRow, assignments);
    });
    if (failed(hr)) {
      writeMessage_ = hr == DB_E_CANNOTRESTART && context_.failure.empty()
                          ? unreachableServerText()
                          : context_.failure;
      stepLabel_ = context_.stepLabel;
    }
    return hr;
  }
  const auto recno =
      static_cast<std::uint32_t>(std::strtoul(context_.rows.cell(storeRow, 0).c_str(), nullptr, 10));
  tables::WriteReport report;
  const sql::Configuration config{configPath_};
  const std::string table = sql::routingNameOf(statement_.from[0]);
  const HRESULT hr = withLink([&](link::HWND window) {
    return tables::changePlainRecords(config, window, table, {recno}, assignments,
                                      tables::ValueForm::kRowset, &report);
  });
  writeMessage_ = report.message;
  if (failed(hr)) return hr;

  // The cached row takes the values as a fresh read would show them.
  for (const sql::Assignment& a : assignments) {
    for (std::size_t c = 1; c < context_.columnNames.size(); ++c) {
      if (!text::equalsNoCase(context_.columnNames[c], a.column)) continue;
      const auto field = std::find_if(context_.fields.begin(), context_.fields.end(),
                                      [&](const link::FieldDescriptor& f) {
                                        return text::equalsNoCase(f.name, a.column);
                                      });
      if (field == context_.fields.end()) break;
      std::string stored;
      std::string ignored;
      if (!tables::storedValue(*field, a.value, tables::ValueForm::kRowset, &stored, &ignored) ||
          stored.empty()) {
        break;
      }
      std::string shown = link::storedToText(field->type, stored);
      const char t = static_cast<char>(std::toupper(static_cast<unsigned char>(field->type)));
      if (t == 'C' || t == 'Y' || t == 'P') {
        while (!shown.empty() && shown.back() == ' ') shown.pop_back();
      }
      context_.rows.setCell(storeRow, c, shown);
      break;
    }
  }
  return S_OK;
}

HRESULT ExecutionEngine::writeNewRow(const std::vector<sql::Assignment>& assignments) {
  writeMessage_.clear();
  failure_.clear();
  if (statement_.from.empty()) return E_FAIL;
  if (const std::string name = sql::routingNameOf(statement_.from[0]);
      tables::isClinicalRowsetName(name)) {
    // A new row of a clinical family is a new element, appended by the record object.
    const HRESULT hr = withLink([&](link::HWND window) {
      context_.window = window;
      return tables::writeClinicalNewRow(context_, name, assignments);
    });
    if (failed(hr)) {
      writeMessage_ = hr == DB_E_CANNOTRESTART && context_.failure.empty()
                          ? unreachableServerText()
                          : context_.failure;
      stepLabel_ = context_.stepLabel;
    }
    return hr;
  }
  tables::WriteReport report;
  const sql::Configuration config{configPath_};
  const std::string table = sql::routingNameOf(statement_.from[0]);
  const HRESULT hr = withLink([&](link::HWND window) {
    return tables::insertPlainRow(config, window, table, assignments, &report);
  });
  writeMessage_ = report.message;
  return hr;
}

void ExecutionEngine::buildColumns(bool bookmarks) {
  const sql::ParsedStatement& st = statement_;
  // Visible result columns: the record number and the visible fetch-list names; a DESC has
  // no fetch list and returns all its columns.
  std::size_t visible = context_.columnNames.size();
  if (!context_.fetch.names.empty()) {
    visible = std::min(visible, 1 + context_.fetch.visible);
  }
  // Producers without a record-number column say themselves how many columns show.
  const bool ownLayout = context_.visibleColumns >= 0;
  if (ownLayout) {
    visible = std::min(visible, static_cast<std::size_t>(context_.visibleColumns));
  } else if (st.select.empty() && visible > 1) {
    const bool plainRead = st.kind == sql::StatementKind::BareTable ||
                           st.kind == sql::StatementKind::Select ||
                           st.kind == sql::StatementKind::SelectWhere;
    if (plainRead && !st.from.empty() && endsWithInternalColumn(tableName_) &&
        !isRawTableName(st.from[0].name)) {
      --visible;
    }
    // A join drops its last column only when it is the internal row-number column of a
    // clinical table (the clinical rows leave it out of select * themselves).
    if (st.kind == sql::StatementKind::Join && st.from.size() == 2 &&
        endsWithInternalColumn(sql::routingNameOf(st.from[1])) &&
        !isRawTableName(st.from[1].name) && context_.columnNames[visible - 1] == "ad") {
      --visible;
    }
  }

  std::size_t offset = 0;
  if (bookmarks) {
    ColumnDescription bookmark;
    bookmark.name = "Bookmark";
    bookmark.ordinal = 0;
    bookmark.flags = oledb::DBCOLUMNFLAGS_ISBOOKMARK;
    bookmark.type = oledb::DBTYPE_I4;
    bookmark.size = 4;
    bookmark.precision = 0;
    bookmark.scale = 255;
    bookmark.offset = offset;
    offset += bookmark.size;
    columns_.push_back(bookmark);
  }
  // With a select list only the listed columns are visible: the record number is left out.
  const std::size_t first = !ownLayout && !st.select.empty() && !context_.fetch.names.empty() ? 1 : 0;
  for (std::size_t c = first; c < visible; ++c) {
    ColumnDescription column;
    column.name = context_.columnNames[c];
    column.ordinal = c + 1 - first;
    column.flags = oledb::DBCOLUMNFLAGS_WRITE;
    column.storeColumn = c;
    column.offset = offset;
    column.scale = 255;
    const int code = context_.columnTypes[c];
    if (code == link::kTypeInt16 || code == link::kTypeInt32 || code == kTypeRowNumber) {
      column.type = oledb::DBTYPE_I4;
      column.size = 4;
      column.precision = 255;
    } else if (code == link::kTypeFloat) {
      column.type = oledb::DBTYPE_R8;
      column.size = 8;
      column.precision = 255;
    } else {
      column.type = oledb::DBTYPE_STR;
      column.size = context_.columnWidths[c];
      column.longText = code == kTypeLongText;
      column.precision = column.longText ? 0 : 255;
    }
    offset += column.size;
    columns_.push_back(column);
  }
  rowBufferSize_ = offset;
}

void ExecutionEngine::fillRowBuffer(std::size_t row, std::uint8_t* buffer) const {
  std::memset(buffer, 0, rowBufferSize_);
  if (row == 0 || row > context_.rowIndex.count) return;
  const std::size_t storeRow = context_.rowIndex.first[row];
  for (const ColumnDescription& column : columns_) {
    std::uint8_t* at = buffer + column.offset;
    if (column.flags & oledb::DBCOLUMNFLAGS_ISBOOKMARK) {
      const std::int32_t number = static_cast<std::int32_t>(row);
      std::memcpy(at, &number, sizeof number);
      continue;
    }
    const std::string& cell = context_.rows.cell(storeRow, column.storeColumn);
    switch (column.type) {
      case oledb::DBTYPE_I2: {
        const auto value = static_cast<std::int16_t>(cellInteger(cell));
        std::memcpy(at, &value, sizeof value);
        break;
      }
      case oledb::DBTYPE_I4: {
        const std::int32_t value = cellInteger(cell);
        std::memcpy(at, &value, sizeof value);
        break;
      }
      case oledb::DBTYPE_R8: {
        const double value = std::strtod(cell.c_str(), nullptr);
        std::memcpy(at, &value, sizeof value);
        break;
      }
      default: {
        const std::string* textValue = &cell;
        if (column.longText) {
          const auto index = static_cast<std::size_t>(std::strtoul(cell.c_str(), nullptr, 10));
          if (index >= context_.longTexts.size()) break;
          textValue = &context_.longTexts[index];
        }
        // Keep the terminator inside the column's slot.
        const std::size_t n = std::min(textValue->size(), column.size ? column.size - 1 : 0);
        std::memcpy(at, textValue->data(), n);
        break;
      }
    }
  }
}

}  // namespace qor::provider
