// The rowset machinery shared by every rowset of a provider: row handles, the fetch
// position, accessors and conversions, numeric bookmarks and scrolling, pending changes
// with their notifications, and the rowset's properties. A concrete rowset supplies the
// rows through a RowSource and may take the pending changes in its writeChange hook.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/oledb/accessor_table.h"
#include "platform/oledb/connection_points.h"
#include "platform/oledb/oledb.h"
#include "platform/oledb/properties.h"

namespace qor::oledb {

// One column of a rowset: what IColumnsInfo reports and where the value is in a row buffer.
struct RowsetColumn {
  DBCOLUMNINFO info;
  std::size_t offset = 0;      // of the slot in the row buffer
  std::size_t bufferSize = 0;  // bytes of the slot (STR and WSTR slots include the terminator)
};

// Where the rows come from. Rows are numbered 1 .. rowCount(). When the column set holds
// the bookmark column (ordinal 0, 4-byte DBTYPE_I4), the source fills it with the row number.
class RowSource {
 public:
  virtual ~RowSource() = default;
  virtual std::vector<RowsetColumn> columns() const = 0;
  virtual std::size_t rowCount() const = 0;
  virtual std::size_t rowBufferSize() const = 0;
  // Fills `buffer` (rowBufferSize() bytes) with row `row`.
  virtual void fillRow(std::size_t row, std::uint8_t* buffer) const = 0;
};

// A row source over values held in memory: each column is given by name, type and size
// (characters for STR and WSTR, ignored for fixed-size types), each row by one Variant per
// column (integers, reals, booleans, text; GUIDs as 16-byte arrays; VT_EMPTY for zero or
// empty). With `bookmarks` a bookmark column 0 comes first.
class MemoryRowSource final : public RowSource {
 public:
  struct Column {
    std::u16string name;
    DBTYPE type = DBTYPE_STR;
    DBLENGTH size = 0;
    DBCOLUMNFLAGS flags = DBCOLUMNFLAGS_WRITE;
    std::uint8_t precision = 255;
  };
  MemoryRowSource(std::vector<Column> columns, bool bookmarks);
  void addRow(std::vector<Variant> cells);

  std::vector<RowsetColumn> columns() const override { return columns_; }
  std::size_t rowCount() const override { return rows_.size(); }
  std::size_t rowBufferSize() const override { return bufferSize_; }
  void fillRow(std::size_t row, std::uint8_t* buffer) const override;

 private:
  std::vector<RowsetColumn> columns_;
  std::size_t bufferSize_ = 0;
  bool bookmarks_;
  std::vector<std::vector<Variant>> rows_;
};

// Which interfaces a rowset answers beyond the ones every rowset answers (IRowset,
// IRowsetInfo, IRowsetIdentity, IAccessor, IColumnsInfo, IConvertType, IObjectWithSite).
enum RowsetFeatures : std::uint32_t {
  kRowsetBasic = 0,
  kRowsetLocate = 0x1,   // IRowsetLocate and IRowsetScroll
  kRowsetChange = 0x2,   // IRowsetChange and IRowsetUpdate
  kRowsetNotify = 0x4,   // IConnectionPointContainer
  kRowsetAll = kRowsetLocate | kRowsetChange | kRowsetNotify,
};

// A pending change handed to the writeChange hook by Update.
enum class ChangeKind { kInsert, kChange, kDelete };
struct PendingChange {
  ChangeKind kind = ChangeKind::kChange;
  HROW row = DB_NULL_HROW;
  std::size_t sourceRow = 0;  // the source row changed or deleted; 0 for an inserted row
  // The values set on the row since it last had no pending change, one per column (the
  // latest value when a column was set more than once), in the order first set.
  std::vector<BoundValue> values;
  // The row as it reads now (the row buffer with the values applied).
  std::vector<std::uint8_t> rowBuffer;
};

class RowsetBase : public com::Object<IRowsetScroll, IRowsetInfo, IRowsetIdentity, IAccessor,
                                      IColumnsInfo, IConvertType, IObjectWithSite,
                                      IRowsetUpdate, IConnectionPointContainer> {
 public:
  // `properties` are the rowset's property values as they were set at its creation.
  RowsetBase(std::uint32_t features, PropertyStore properties);

  // Takes the rows and columns of `source` (owned by the subclass; it must outlive the
  // rowset's use of it). May be called again to show a new source; row handles and pending
  // changes are dropped then.
  void open(const RowSource* source);
  // The object that created the rowset (its command), which GetCreator answers; may be null.
  void setCreator(IUnknown* creator);

  HRESULT QueryInterface(const IID& iid, void** object) override;

  // IRowset
  HRESULT AddRefRows(DBCOUNTITEM count, const HROW* rows, DBREFCOUNT* refCounts,
                     DBROWSTATUS* statuses) override;
  HRESULT GetData(HROW row, HACCESSOR accessor, void* data) override;
  HRESULT GetNextRows(HCHAPTER chapter, DBROWOFFSET offset, DBROWCOUNT rowCount,
                      std::vector<HROW>& rows) override;
  HRESULT ReleaseRows(DBCOUNTITEM count, const HROW* rows, const std::uint32_t* options,
                      DBREFCOUNT* refCounts, DBROWSTATUS* statuses) override;
  HRESULT RestartPosition(HCHAPTER chapter) override;

  // IRowsetLocate
  HRESULT Compare(HCHAPTER chapter, const Bookmark& a, const Bookmark& b,
                  DBCOMPARE* result) override;
  HRESULT GetRowsAt(std::uintptr_t watchRegion, HCHAPTER chapter, const Bookmark& start,
                    DBROWOFFSET offset, DBROWCOUNT rowCount, std::vector<HROW>& rows) override;
  HRESULT GetRowsByBookmark(HCHAPTER chapter, const std::vector<Bookmark>& bookmarks,
                            std::vector<HROW>& rows, std::vector<DBROWSTATUS>& statuses) override;
  HRESULT Hash(HCHAPTER chapter, const std::vector<Bookmark>& bookmarks,
               std::vector<std::uintptr_t>& hashes, std::vector<DBROWSTATUS>& statuses) override;

  // IRowsetScroll
  HRESULT GetApproximatePosition(HCHAPTER chapter, const Bookmark* bookmark,
                                 DBCOUNTITEM* position, DBCOUNTITEM* rowCount) override;
  HRESULT GetRowsAtRatio(std::uintptr_t watchRegion, HCHAPTER chapter, DBCOUNTITEM numerator,
                         DBCOUNTITEM denominator, DBROWCOUNT rowCount,
                         std::vector<HROW>& rows) override;

  // IRowsetInfo
  HRESULT GetProperties(const std::vector<DBPROPIDSET>& ids,
                        std::vector<DBPROPSET>& sets) override;
  HRESULT GetReferencedRowset(DBORDINAL ordinal, const IID& iid, IUnknown** rowset) override;
  HRESULT GetCreator(const IID& iid, IUnknown** creator) override;

  // IRowsetIdentity
  HRESULT IsSameRow(HROW a, HROW b) override;

  // IAccessor
  HRESULT AddRefAccessor(HACCESSOR accessor, DBREFCOUNT* refCount) override;
  HRESULT CreateAccessor(DBACCESSORFLAGS flags, DBCOUNTITEM count, const DBBINDING* bindings,
                         DBLENGTH rowSize, HACCESSOR* accessor, DBBINDSTATUS* statuses) override;
  HRESULT GetBindings(HACCESSOR accessor, DBACCESSORFLAGS* flags,
                      std::vector<DBBINDING>& bindings) override;
  HRESULT ReleaseAccessor(HACCESSOR accessor, DBREFCOUNT* refCount) override;

  // IColumnsInfo
  HRESULT GetColumnInfo(std::vector<DBCOLUMNINFO>& columns) override;
  HRESULT MapColumnIDs(const std::vector<DBID>& ids, std::vector<DBORDINAL>& ordinals) override;

  // IConvertType
  HRESULT CanConvert(DBTYPE from, DBTYPE to, DBCONVERTFLAGS flags) override;

  // IObjectWithSite
  HRESULT SetSite(IUnknown* site) override;
  HRESULT GetSite(const IID& iid, void** site) override;

  // IRowsetChange
  HRESULT DeleteRows(HCHAPTER chapter, DBCOUNTITEM count, const HROW* rows,
                     DBROWSTATUS* statuses) override;
  HRESULT SetData(HROW row, HACCESSOR accessor, void* data) override;
  HRESULT InsertRow(HCHAPTER chapter, HACCESSOR accessor, void* data, HROW* row) override;

  // IRowsetUpdate
  HRESULT GetOriginalData(HROW row, HACCESSOR accessor, void* data) override;
  HRESULT GetPendingRows(HCHAPTER chapter, DBPENDINGSTATUS which, std::vector<HROW>& rows,
                         std::vector<DBPENDINGSTATUS>& statuses) override;
  HRESULT GetRowStatus(HCHAPTER chapter, DBCOUNTITEM count, const HROW* rows,
                       DBPENDINGSTATUS* statuses) override;
  HRESULT Undo(HCHAPTER chapter, DBCOUNTITEM count, const HROW* rows, std::vector<HROW>& undone,
               std::vector<DBROWSTATUS>& statuses) override;
  HRESULT Update(HCHAPTER chapter, DBCOUNTITEM count, const HROW* rows,
                 std::vector<HROW>& updated, std::vector<DBROWSTATUS>& statuses) override;

  // IConnectionPointContainer
  HRESULT FindConnectionPoint(const IID& iid, IConnectionPoint** point) override;

  const PropertyStore& properties() const { return properties_; }
  PropertyStore& properties() { return properties_; }
  const std::vector<RowsetColumn>& columns() const { return columns_; }

 protected:
  ~RowsetBase() override;

  // Takes one pending change when Update writes it. S_OK clears the row's pending state;
  // a failure leaves the row pending and is what Update reports. The kit's own answer:
  // DB_E_NOTSUPPORTED.
  virtual HRESULT writeChange(const PendingChange& change);

  // Called by SetData and InsertRow after the consumer's values were read and before they
  // become pending (`row` is DB_NULL_HROW for InsertRow). A failure refuses the call with
  // that code; the hook may also drop values from `values`. The kit accepts everything.
  virtual HRESULT checkChange(ChangeKind kind, HROW row, std::vector<BoundValue>& values);

 private:
  struct RowEntry {
    std::size_t sourceRow = 0;  // 0 for an inserted row
    DBREFCOUNT refs = 0;
    DBPENDINGSTATUS pending = 0;  // 0, or NEW / CHANGED / DELETED
    bool invalid = false;          // an inserted row that was undone
    std::vector<std::uint8_t> data;  // the row as it reads now, when it differs from the source
    std::vector<BoundValue> values;  // the pending values
  };

  RowEntry* liveRow(HROW row);
  // The rows Undo and Update work on: the given ones, or every row with a pending change.
  std::vector<HROW> changeTargets(DBCOUNTITEM count, const HROW* rows) const;
  HROW handleFor(std::size_t sourceRow, bool* created);
  void dropIfUnused(HROW row);
  // Reads the row as it stands (pending values applied) into `buffer`.
  void readRow(const RowEntry& entry, std::vector<std::uint8_t>& buffer) const;
  void originalRow(const RowEntry& entry, std::vector<std::uint8_t>& buffer) const;
  // Fetches rows from 1-based row `first` in steps of `step` (+1 or -1), at most `count`.
  HRESULT fetchFrom(std::ptrdiff_t first, std::ptrdiff_t step, std::size_t count,
                    std::vector<HROW>& rows);
  // The row a bookmark names: 1..N, or 0 when it names none; `standard` tells DBBMK_FIRST
  // or DBBMK_LAST apart.
  bool bookmarkRow(const Bookmark& bookmark, std::size_t& row, bool allowStandard) const;
  bool updatable(std::int32_t bit) const;
  bool notifying() const { return point_ && !point_->empty(); }
  IUnknown* self();
  // The cancelable opening phases of an event (OKTODO, ABOUTTODO); false when vetoed, after
  // FAILEDTODO was sent.
  bool beginRowEvent(DBCOUNTITEM count, const HROW* rows, DBREASON reason, bool cantDeny);
  void endRowEvent(DBCOUNTITEM count, const HROW* rows, DBREASON reason, bool ok);

  std::uint32_t features_;
  PropertyStore properties_;
  const RowSource* source_ = nullptr;
  std::vector<RowsetColumn> columns_;
  std::size_t rowBufferSize_ = 0;
  bool hasBookmarks_ = false;
  AccessorTable accessors_;
  std::map<HROW, RowEntry> rows_;
  std::map<std::size_t, HROW> handleOfRow_;
  HROW nextHandle_ = 1;
  std::size_t position_ = 0;  // rows before the next fetch position
  com::ComPtr<IUnknown> site_;
  com::ComPtr<IUnknown> creator_;
  com::ComPtr<RowsetNotifyPoint> point_;
};

}  // namespace qor::oledb
