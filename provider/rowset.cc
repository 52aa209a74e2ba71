#include "provider/rowset.h"

#include "platform/text/text.h"

namespace qor::provider {

using namespace oledb;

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

std::vector<RowsetColumn> ProviderRowset::EngineSource::columns() const {
  std::vector<RowsetColumn> out;
  for (const ColumnDescription& column : engine_.columns()) out.push_back(rowsetColumn(column));
  return out;
}

ProviderRowset::ProviderRowset(PropertyStore properties)
    : RowsetBase(kRowsetAll, std::move(properties)) {}

HRESULT ProviderRowset::execute(const std::u16string& commandText, bool bookmarks) {
  open(nullptr);
  const HRESULT hr = engine_.execute(commandText, bookmarks);
  if (succeeded(hr)) open(&source_);
  return hr;
}

HRESULT ProviderRowset::writeChange(const PendingChange&) { return DB_E_NOTSUPPORTED; }

}  // namespace qor::provider
