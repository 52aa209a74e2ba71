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
};

}  // namespace qor::provider
