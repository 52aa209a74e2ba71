#include "clinical_tables/clinical_writes.h"

namespace qor::tables {

HRESULT writeClinical(sql::ExecutionContext& context, const std::string& routingName, int) {
  context.failure = "writes to " + routingName + " are not supported yet";
  return DB_E_NOTSUPPORTED;
}

}  // namespace qor::tables
