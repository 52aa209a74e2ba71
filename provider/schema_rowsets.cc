/*
 * Builds three fixed in-memory schema rowsets (TABLES, COLUMNS and PROVIDER_TYPES) and hands them
 * out as read-only rowsets. Small helpers turn a column name into a MemoryRowSource column
 * description. One builder per schema lists that schema's columns and adds its rows.
 * openSchemaRowset picks the builder by schema GUID, prepares a property store with bookmarks off
 * and updatability 0, applies the caller's properties, and wraps the source in a SchemaRowset.
 * schemaList reports the same three schemas, so the two must be kept in step.
 */
#include "provider/schema_rowsets.h"

#include <memory>

#include "platform/oledb/properties.h"
#include "platform/oledb/rowset_kit.h"
#include "provider/data_source.h"

namespace qor::provider {

using namespace oledb;

namespace {

// Text columns hold at most this many characters.
constexpr DBLENGTH kTextLength = 128;

// Text columns are variable-length wide strings of up to kTextLength characters with no column
// flags; 255 sits in the precision slot, the same value that guid() and boolean() pass through
// fixed().
MemoryRowSource::Column text(const char16_t* name) {
  return {name, DBTYPE_WSTR, kTextLength, 0, 255};
}
// Every fixed-length column has length 0 and DBCOLUMNFLAGS_ISFIXEDLENGTH; only the type and the
// precision differ from one helper to the next.
MemoryRowSource::Column fixed(const char16_t* name, DBTYPE type, std::uint8_t precision) {
  return {name, type, 0, DBCOLUMNFLAGS_ISFIXEDLENGTH, precision};
}
MemoryRowSource::Column guid(const char16_t* name) { return fixed(name, DBTYPE_GUID, 255); }
MemoryRowSource::Column boolean(const char16_t* name) { return fixed(name, DBTYPE_BOOL, 255); }
// The precision is the digit count of the type's largest value: 4294967295 has 10 digits, and
// 65535 and 32767 have 5.
MemoryRowSource::Column ui4(const char16_t* name) { return fixed(name, DBTYPE_UI4, 10); }
MemoryRowSource::Column ui2(const char16_t* name) { return fixed(name, DBTYPE_UI2, 5); }
MemoryRowSource::Column i2(const char16_t* name) { return fixed(name, DBTYPE_I2, 5); }

// TABLES always has exactly one row, with empty TABLE_GUID and DESCRIPTION and a TABLE_PROPID of
// 0.
std::unique_ptr<MemoryRowSource> tablesSource() {
  auto source = std::make_unique<MemoryRowSource>(
      std::vector<MemoryRowSource::Column>{
          text(u"TABLE_CATALOG"), text(u"TABLE_SCHEMA"), text(u"TABLE_NAME"),
          text(u"TABLE_TYPE"), guid(u"TABLE_GUID"), text(u"DESCRIPTION"),
          ui4(u"TABLE_PROPID")},
      false);
  // The row's values must match the seven columns above in count and order, because addRow takes
  // them by position.
  source->addRow({Variant(u"TABUR Catalog"), Variant(u"Ole Db Provider for TABUR Schema"),
                  Variant(u"TABUR Table"), Variant(u"TABLE"), Variant(), Variant(),
                  Variant::ui4(0)});
  return source;
}

// COLUMNS has 28 columns and gets one row for each sample below.
std::unique_ptr<MemoryRowSource> columnsSource() {
  auto source = std::make_unique<MemoryRowSource>(
      std::vector<MemoryRowSource::Column>{
          text(u"TABLE_CATALOG"), text(u"TABLE_SCHEMA"), text(u"TABLE_NAME"),
          text(u"COLUMN_NAME"), guid(u"COLUMN_GUID"), ui4(u"COLUMN_PROPID"),
          ui4(u"ORDINAL_POSITION"), boolean(u"COLUMN_HASDEFAULT"), text(u"COLUMN_DEFAULT"),
          ui4(u"COLUMN_FLAGS"), boolean(u"IS_NULLABLE"), ui2(u"DATA_TYPE"), guid(u"TYPE_GUID"),
          ui4(u"CHARACTER_MAXIMUM_LENGTH"), ui4(u"CHARACTER_OCTET_LENGTH"),
          ui2(u"NUMERIC_PRECISION"), i2(u"NUMERIC_SCALE"), ui4(u"DATETIME_PRECISION"),
          text(u"CHARACTER_SET_CATALOG"), text(u"CHARACTER_SET_SCHEMA"),
          text(u"CHARACTER_SET_NAME"), text(u"COLLATION_CATALOG"), text(u"COLLATION_SCHEMA"),
          text(u"COLLATION_NAME"), text(u"DOMAIN_CATALOG"), text(u"DOMAIN_SCHEMA"),
          text(u"DOMAIN_NAME"), text(u"DESCRIPTION")},
      false);
  // One described column: its name, ordinal position, DBTYPE, maximum length (0 for the number)
  // and numeric precision (0 for the texts).
  struct Sample {
    const char16_t* name;
    std::uint32_t ordinal;
    std::int32_t type;
    std::uint32_t maxLength;
    std::int32_t precision;
  };
  const Sample samples[] = {
      {u"CustomerID", 1, DBTYPE_STR, 10, 0},
      {u"CustomerName", 2, DBTYPE_STR, 40, 0},
      {u"ItemName ", 3, DBTYPE_STR, 40, 0},
      {u"Sale", 4, DBTYPE_I4, 0, 10},
  };
  for (const Sample& s : samples) {
    // The row is sized to the 28 columns, and the slots that are not assigned stay empty Variants.
    // For the "Sale" sample, slot 6 (ORDINAL_POSITION) gets 4, slot 11 (DATA_TYPE) gets DBTYPE_I4,
    // slot 13 (CHARACTER_MAXIMUM_LENGTH) gets 0 and slot 15 (NUMERIC_PRECISION) gets 10.
    std::vector<Variant> row(28);
    row[0] = Variant(u"RureRode Catalog");
    row[1] = Variant(u"RureRode Schema");
    row[2] = Variant(u"OmniTable");
    row[3] = Variant(s.name);
    row[6] = Variant::ui4(s.ordinal);
    row[7] = Variant(true);
    row[9] = Variant::ui4(DBCOLUMNFLAGS_WRITE);
    row[10] = Variant(false);
    row[11] = Variant(s.type);
    row[13] = Variant::ui4(s.maxLength);
    row[15] = Variant(s.precision);
    source->addRow(std::move(row));
  }
  return source;
}

// PROVIDER_TYPES has 21 columns and no rows, because addRow is never called on this source.
std::unique_ptr<MemoryRowSource> providerTypesSource() {
  return std::make_unique<MemoryRowSource>(
      std::vector<MemoryRowSource::Column>{
          text(u"TYPE_NAME"), ui2(u"DATA_TYPE"), ui4(u"COLUMN_SIZE"), text(u"LITERAL_PREFIX"),
          text(u"LITERAL_SUFFIX"), text(u"CREATE_PARAMS"), boolean(u"IS_NULLABLE"),
          boolean(u"CASE_SENSITIVE"), ui4(u"SEARCHABLE"), boolean(u"UNSIGNED_ATTRIBUTE"),
          boolean(u"FIXED_PREC_SCALE"), boolean(u"AUTO_UNIQUE_VALUE"),
          text(u"LOCAL_TYPE_NAME"), i2(u"MINIMUM_SCALE"), i2(u"MAXIMUM_SCALE"), guid(u"GUID"),
          text(u"TYPELIB"), text(u"VERSION"), boolean(u"IS_LONG"), boolean(u"BEST_MATCH"),
          boolean(u"IS_FIXEDLENGTH")},
      false);
}

// A read-only rowset over one fixed source, answering only the basic rowset interfaces.
class SchemaRowset final : public RowsetBase {
 public:
  // source_ is set in the initializer list before the body runs, so open() receives a live
  // pointer, and the source is owned by the rowset for as long as the rowset exists.
  SchemaRowset(std::unique_ptr<MemoryRowSource> source, PropertyStore properties)
      : RowsetBase(kRowsetBasic, std::move(properties)), source_(std::move(source)) {
    open(source_.get());
  }

 private:
  ~SchemaRowset() override = default;
  LiveObject live_;
  std::unique_ptr<MemoryRowSource> source_;
};

}  // namespace

// The order and contents must match the schemas that openSchemaRowset accepts. restrictionSupport
// gets one 0 per schema, three in all.
void schemaList(std::vector<com::GUID>& schemas, std::vector<std::uint32_t>& restrictionSupport) {
  schemas = {DBSCHEMA_TABLES, DBSCHEMA_COLUMNS, DBSCHEMA_PROVIDER_TYPES};
  restrictionSupport.assign(schemas.size(), 0);
}

HRESULT openSchemaRowset(const com::GUID& schema, const com::IID& iid,
                         std::vector<DBPROPSET>* properties, com::IUnknown** rowset) {
  // The out pointer is cleared right after the null check, so it is null on every failure path
  // that follows.
  if (!rowset) return E_INVALIDARG;
  *rowset = nullptr;
  std::unique_ptr<MemoryRowSource> source;
  // Any other GUID is refused before a property store or a rowset is made.
  if (schema == DBSCHEMA_TABLES) source = tablesSource();
  else if (schema == DBSCHEMA_COLUMNS) source = columnsSource();
  else if (schema == DBSCHEMA_PROVIDER_TYPES) source = providerTypesSource();
  else return E_INVALIDARG;

  // The two defaults are written first and the caller's properties are applied after them, in that
  // order.
  PropertyStore store(rowsetProperties());
  // The schema rowsets have no bookmarks and cannot be changed.
  store.setValue(DBPROPSET_ROWSET, DBPROP_BOOKMARKS, Variant(false));
  store.setValue(DBPROPSET_ROWSET, DBPROP_UPDATABILITY, Variant(std::int32_t{0}));
  HRESULT propertyResult = S_OK;
  // A null or empty list leaves propertyResult at S_OK. A total failure returns before any rowset
  // is made. DB_S_ERRORSOCCURRED is kept so it can be reported once the rowset is handed out.
  if (properties && !properties->empty()) {
    propertyResult = store.setProperties(*properties);
    if (failed(propertyResult)) return propertyResult;
  }
  // QueryInterface gives the caller its reference; Release then drops the creation reference. If
  // QueryInterface fails, nothing holds the new object any longer.
  auto* made = new SchemaRowset(std::move(source), std::move(store));
  HRESULT hr = made->QueryInterface(iid, reinterpret_cast<void**>(rowset));
  made->Release();
  // Partial property failure replaces the success code only when the interface was actually handed
  // back.
  if (succeeded(hr) && propertyResult == DB_S_ERRORSOCCURRED) hr = propertyResult;
  return hr;
}

}  // namespace qor::provider
