// The rowset of one execution: the kit's rowset over an execution engine.
#pragma once

#include <string>
#include <vector>

#include "platform/oledb/rowset_kit.h"
#include "provider/data_source.h"
#include "provider/execution.h"

namespace qor::provider {

class ProviderRowset final : public oledb::RowsetBase {
 public:
  // `properties`: the rowset properties of the command (or of OpenRowset) at creation.
  explicit ProviderRowset(oledb::PropertyStore properties);

  // Runs `commandText` in the rowset's engine; on success the rowset shows its columns and
  // rows (with the bookmark column 0 when `bookmarks`). On failure it has no columns.
  HRESULT execute(const std::u16string& commandText, bool bookmarks);
  ExecutionEngine& engine() { return engine_; }

 protected:
  // Refuses changes the rowset's table cannot take: every change on an inner join and on
  // the clinical row and tag tables ("tagdic", "hdeal", "tagdicrow", "dealrow",
  // "setmenurow", "mkensarow" with extension "dbf") with DB_E_NOTSUPPORTED; and for SetData
  // the columns that are not set by clients: "tagString" on DEAL.DBF, and "RecordID",
  // "ADDTIME", "DBHNDL" and "UPDTIME" on every other table, with
  // DB_E_UNSUPPORTEDCONVERSION. Names are compared without regard to case.
  HRESULT checkChange(oledb::ChangeKind kind, oledb::HROW row,
                      std::vector<oledb::BoundValue>& values) override;
  // Writes a pending change: a changed row or a new row of a plain table (the raw-table
  // names included) goes to the table with every configured index kept current. Deletions
  // and the clinical families' expanded names are not written (DB_E_NOTSUPPORTED).
  HRESULT writeChange(const oledb::PendingChange& change) override;

 private:
  ~ProviderRowset() override = default;

  // The engine's result as the kit's row source.
  class EngineSource final : public oledb::RowSource {
   public:
    explicit EngineSource(const ExecutionEngine& engine) : engine_(engine) {}
    std::vector<oledb::RowsetColumn> columns() const override;
    std::size_t rowCount() const override { return engine_.rowCount(); }
    std::size_t rowBufferSize() const override { return engine_.rowBufferSize(); }
    void fillRow(std::size_t row, std::uint8_t* buffer) const override {
      engine_.fillRowBuffer(row, buffer);
    }

   private:
    const ExecutionEngine& engine_;
  };

  LiveObject live_;
  ExecutionEngine engine_;
  EngineSource source_{engine_};
};

// The column description a rowset reports for one engine column.
oledb::RowsetColumn rowsetColumn(const ColumnDescription& column);

}  // namespace qor::provider
