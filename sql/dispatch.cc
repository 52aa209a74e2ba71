/*
 * Runs a parsed statement through a Routing, starting from its first FROM entry. Failure codes
 * that describe the statement pass through, and any other failure becomes E_FAIL.
 */
#include "sql/dispatch.h"

namespace qor::sql {

std::string routingNameOf(const FromEntry& entry) { return tableFileName(entry); }

HRESULT dispatch(ExecutionContext& context, Routing& routing) {
  context.currentEntry = 0;
  // currentEntry is reset first, so even an empty FROM list leaves the context at entry 0.
  if (context.statement == nullptr || context.statement->from.empty()) return E_FAIL;
  const HRESULT hr = routing.route(context, routingNameOf(context.statement->from[0]));
  if (succeeded(hr) || context.keepCode) return hr;
  switch (hr) {
    case DB_E_NOINDEX:
    case DB_E_NOTFOUND:
    case DB_E_BADCOLUMNID:
    case DB_E_ERRORSINCOMMAND:
    case DB_E_NOTSUPPORTED:
    case DB_E_CANNOTRESTART:
    case DB_E_NOTABLE:
    case DB_E_SCHEMAVIOLATION:
      return hr;
    default:
      return E_FAIL;
  }
}

}  // namespace qor::sql
