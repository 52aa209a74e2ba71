// The schema rowsets of the session: fixed TABLES, COLUMNS and PROVIDER_TYPES contents.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/oledb/oledb.h"

namespace qor::provider {

// The schemas in the order GetSchemas lists them, with their restriction support (none:
// restrictions are accepted and ignored).
void schemaList(std::vector<com::GUID>& schemas, std::vector<std::uint32_t>& restrictionSupport);

// Makes the schema rowset `schema` with the rowset properties `properties` (statuses written
// back) and hands back interface `iid` of it. E_INVALIDARG for another schema;
// DB_S_ERRORSOCCURRED when some properties could not be set; the property store's failure
// when none could.
HRESULT openSchemaRowset(const com::GUID& schema, const com::IID& iid,
                         std::vector<oledb::DBPROPSET>* properties, com::IUnknown** rowset);

}  // namespace qor::provider
