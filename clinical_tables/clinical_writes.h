// Writes to the clinical families through the record object: INSERT and UPDATE statements
// on DEAL.DBF, SETMENU.DBF and TAGDIC.DBF, and a rowset's changed and new rows read from a
// clinical table. The packed tables are never written field by field: every change is a
// property put on the element the record object holds, then a store of whole visits.
#pragma once

#include <string>

#include "platform/automation/hresult.h"
#include "sql/scan.h"

namespace qor::tables {

// Runs the context's INSERT, UPDATE or rowset row change (statement kinds 3, 4 and 7) on
// clinical family `family` (1 DEAL, 2 SETMENU, 3 TAGDIC, 4 HDEAL, 5 MKENSA). Returns the
// handler's own code; the reason in words goes to `context.failure`.
HRESULT writeClinical(sql::ExecutionContext& context, const std::string& routingName, int family);

}  // namespace qor::tables
