// The table routing: DESC, SELECT (and a bare table name) with the index choice from the
// configuration file, and the writes. Plain tables are scanned; INSERT appends a record and
// UPDATE writes its assignments into every record that satisfies its WHERE clause (see
// plain_writes.h). The clinical families' expanded names (DEAL.DBF, SETMENU.DBF, TAGDIC.DBF,
// HDEAL.DBF, MKENSA.DBF, in any letter case) produce rows through the record object and take
// their writes through it; the row-table names, written in upper case (DEALROW.DBF ...),
// produce each element's bytes; the raw-table names (dealreal.dbf and its siblings) read
// their family's base file through the family's fixed index as a plain table.
#pragma once

#include <cstddef>
#include <string>

#include "sql/config.h"
#include "sql/dispatch.h"

namespace qor::tables {

class PlainRouting : public sql::Routing {
 public:
  explicit PlainRouting(sql::Configuration config) : config_(std::move(config)) {}
  HRESULT route(sql::ExecutionContext& context, const std::string& routingName) override;

  // Records the last INSERT or UPDATE appended or changed (0 before any).
  std::size_t recordsWritten() const { return recordsWritten_; }
  // Why the last write failed, in words (empty when it did not fail or gave no reason).
  const std::string& writeMessage() const { return writeMessage_; }

 private:
  HRESULT select(sql::ExecutionContext& context, const std::string& routingName);
  HRESULT update(sql::ExecutionContext& context, const std::string& routingName);

  sql::Configuration config_;
  std::size_t recordsWritten_ = 0;
  std::string writeMessage_;
};

// True for the clinical families' expanded names ("DEAL.DBF", "SETMENU.DBF", "TAGDIC.DBF",
// "HDEAL.DBF", "MKENSA.DBF"), compared without regard to case. Their writes go through the
// clinical record object, never as plain records.
bool isExpandedFamilyName(const std::string& routingName);

// The family number (1 DEAL, 2 SETMENU, 3 TAGDIC, 4 HDEAL, 5 MKENSA) of an expanded name,
// compared without regard to case; 0 for any other name.
int expandedFamilyOf(const std::string& routingName);

// The family number of a row-table name written exactly in upper case ("DEALROW.DBF" 1,
// "SETMENUROW.DBF" 2, "TAGDICROW.DBF" 3, "MKENSAROW.DBF" 5); 0 otherwise.
int rowFamilyOf(const std::string& routingName);

}  // namespace qor::tables
