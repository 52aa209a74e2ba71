// The execution engine of one rowset: runs a command text through the parser, the link and
// the dispatcher, and turns the statement's row store into column descriptions and typed
// row buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/automation/hresult.h"
#include "platform/oledb/oledb.h"
#include "sql/scan.h"
#include "sql/statement.h"

namespace qor::provider {

// One returned column, in result order.
struct ColumnDescription {
  std::string name;              // Shift-JIS
  oledb::DBORDINAL ordinal = 0;  // 0 for the bookmark column, then 1, 2, ...
  oledb::DBCOLUMNFLAGS flags = 0;
  oledb::DBLENGTH size = 0;      // bytes in the row buffer
  oledb::DBTYPE type = oledb::DBTYPE_STR;
  std::uint8_t precision = 0;
  std::uint8_t scale = 255;
  std::size_t offset = 0;        // of the value in the row buffer
  std::size_t storeColumn = 0;   // the row-store column it comes from (not for the bookmark)
  bool longText = false;         // the cell holds an index into the long-text list
};

class ExecutionEngine {
 public:
  ExecutionEngine();
  ~ExecutionEngine();
  ExecutionEngine(const ExecutionEngine&) = delete;
  ExecutionEngine& operator=(const ExecutionEngine&) = delete;

  // Runs `commandText`: forms the configuration path from the current directory, parses,
  // opens the link, dispatches, closes the link and builds the column descriptions (with
  // the bookmark column 0 first when `bookmarks`). Returns the parser's or the
  // dispatcher's code, DB_E_NULLACCESSORNOTSUPPORTED when the link cannot be opened.
  HRESULT execute(const std::u16string& commandText, bool bookmarks);

  // True after an INSERT or UPDATE ran: the statement wrote records and returns no rows.
  bool wroteRecords() const { return wroteRecords_; }
  // Records the last INSERT or UPDATE appended or changed; -1 for other statements.
  oledb::DBROWCOUNT recordsAffected() const { return recordsAffected_; }
  // Why the last execution or write failed, for the client (Shift-JIS): what failed in
  // words (the parse stage and the word near which it stopped, the table or index that could
  // not be opened, the unknown column and its table, the refused value and its field, the
  // unreachable server), preceded by the step label and ": " when a step label is known;
  // empty when there is nothing to say.
  std::string failureText() const {
    const std::string& words = failure_.empty() ? writeMessage_ : failure_;
    if (stepLabel_.empty()) return words;
    return words.empty() ? stepLabel_ : stepLabel_ + ": " + words;
  }

  // The rowset writes, each over its own link to the table server and the configuration of
  // the execution. The assignments name result columns and carry their values as text.
  // A changed row: result row `row` (1-based) is written back to its record (the record
  // number is the row's "RecordID" cell); on success the row's cells take the new values.
  HRESULT writeChangedRow(std::size_t row, const std::vector<sql::Assignment>& assignments);
  // A new row appended to the table.
  HRESULT writeNewRow(const std::vector<sql::Assignment>& assignments);
  // The name of result column `ordinal` (as reported by the rowset), empty when none.
  std::string columnName(oledb::DBORDINAL ordinal) const;

  const std::vector<ColumnDescription>& columns() const { return columns_; }
  // Result rows (numbered 1 .. rowCount()).
  std::size_t rowCount() const;
  // Bytes of one row buffer (the sum of the column sizes).
  std::size_t rowBufferSize() const { return rowBufferSize_; }
  // Fills `buffer` (rowBufferSize() bytes) for result row `row` (1-based): zeroed, then each
  // column at its offset (the bookmark column receives the row number).
  void fillRowBuffer(std::size_t row, std::uint8_t* buffer) const;

  // The rowset's table name: "JoinTable" for an inner join, else the routing name.
  const std::string& tableName() const { return tableName_; }
  const std::string& configPath() const { return configPath_; }
  const std::string& stepLabel() const { return stepLabel_; }
  const sql::ParsedStatement& statement() const { return statement_; }
  sql::ParsedStatement& statement() { return statement_; }
  sql::ExecutionContext& context() { return context_; }

 private:
  void buildColumns(bool bookmarks);

  sql::ParsedStatement statement_;
  sql::ExecutionContext context_;
  std::string configPath_;
  std::string stepLabel_;
  std::string tableName_;
  std::vector<ColumnDescription> columns_;
  std::size_t rowBufferSize_ = 0;
  bool wroteRecords_ = false;
  oledb::DBROWCOUNT recordsAffected_ = -1;
  std::string writeMessage_;
  std::string failure_;
};

}  // namespace qor::provider
