// The dispatcher: hands every parsed statement to the table routing, which sends the
// clinical families to their producers and plain tables back to the scan. The routing is an
// interface declared here and implemented beside the table families, so that this folder
// never includes the folders that build on it.
#pragma once

#include <string>

#include "platform/automation/hresult.h"
#include "sql/scan.h"

namespace qor::sql {

class Routing {
 public:
  virtual ~Routing() = default;
  // Produces the statement's rows (or writes) for the context's current FROM entry; returns
  // the handler's result.
  virtual HRESULT route(ExecutionContext& context, const std::string& routingName) = 0;
};

// The routing name of a FROM entry: its name, "." and its extension when it has one.
std::string routingNameOf(const FromEntry& entry);

// Dispatches the context's statement: the current FROM entry becomes 0, the routing name is
// built from it, and the routing runs. A failure of the handler ends with E_FAIL, except the
// codes that tell the client what is wrong with its statement (DB_E_BADCOLUMNID,
// DB_E_ERRORSINCOMMAND, DB_E_NOTSUPPORTED, DB_E_CANNOTRESTART, DB_E_NOTABLE,
// DB_E_SCHEMAVIOLATION, DB_E_NOINDEX, DB_E_NOTFOUND), which pass unchanged, and any code of
// a handler that set context.keepCode. The reason in words stays in
// context.failure.
HRESULT dispatch(ExecutionContext& context, Routing& routing);

}  // namespace qor::sql
