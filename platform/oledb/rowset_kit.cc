/*
 * Provides an in-memory row source and the shared OLE DB rowset logic built over any row source.
 * MemoryRowSource lays its columns out in one packed row buffer, with an optional 4-byte bookmark
 * column at ordinal 0, and writes Variant cells into that layout on demand. RowsetBase hands out
 * one handle per 1-based source row, reads rows through its accessor table, and keeps pending
 * inserts, changes and deletes on each handle until Update passes them to writeChange or Undo
 * drops them. When notifications are enabled, position moves, row activation and release, and
 * changes are announced to the connection point in phases, some of which sinks may veto. open must
 * bind a source before fetching so columns, buffer size and accessor slots agree.
 */
#include "platform/oledb/rowset_kit.h"

#include <algorithm>
#include <cstring>

#include "platform/oledb/convert.h"
#include "platform/text/text.h"

namespace qor::oledb {

namespace {

// Bytes a column takes in the row buffer: narrow text gets room for a terminator and wide text the
// same in 2-byte units, so a 10-character WSTR takes 22 bytes; bytes take exactly their size, a
// GUID 16, and other types their fixed size.
std::size_t slotSize(DBTYPE type, DBLENGTH size) {
  switch (type) {
    case DBTYPE_STR:
      return size + 1;
    case DBTYPE_WSTR:
      return (size + 1) * 2;
    case DBTYPE_BYTES:
      return size;
    case DBTYPE_GUID:
      return 16;
    default:
      return fixedSizeOf(type);
  }
}

// Copies the value's bytes rather than storing through a typed pointer, because slots are packed
// one after another without alignment.
template <class T>
void put(std::uint8_t* at, T value) {
  std::memcpy(at, &value, sizeof value);
}

// Reads a cell for the integer slots: empty and NULL give 0, reals are truncated, text is parsed
// as a 32-bit integer with 0 when parsing fails, and other types go through integer().
std::int64_t cellInteger(const Variant& cell) {
  const Variant& v = cell.deref();
  if (v.isEmpty() || v.type() == com::VT_NULL) return 0;
  if (v.type() == com::VT_R4 || v.type() == com::VT_R8) return static_cast<std::int64_t>(v.real());
  if (v.type() == com::VT_BSTR) {
    std::int32_t n = 0;
    return v.toInt32(n) ? n : 0;
  }
  return v.integer();
}

// Encodes one cell into its slot, relying on fillRow's zeroed buffer for whatever it leaves
// unwritten, such as a GUID cell that is not a byte array or an unlisted type.
void writeCell(const RowsetColumn& column, DBTYPE type, const Variant& cell, std::uint8_t* at) {
  const Variant& v = cell.deref();
  switch (type) {
    case DBTYPE_I1:
    case DBTYPE_UI1:
      // Signed and unsigned share a path: the value is cut to the slot's width, so 300 into an I1
      // slot stores 44.
      put(at, static_cast<std::uint8_t>(cellInteger(v)));
      break;
    case DBTYPE_I2:
    case DBTYPE_UI2:
      put(at, static_cast<std::uint16_t>(cellInteger(v)));
      break;
    case DBTYPE_I4:
    case DBTYPE_UI4:
      put(at, static_cast<std::uint32_t>(cellInteger(v)));
      break;
    case DBTYPE_I8:
    case DBTYPE_UI8:
      put(at, static_cast<std::uint64_t>(cellInteger(v)));
      break;
    case DBTYPE_R4: {
      double d = 0;
      // An empty cell stores 0.
      if (!v.isEmpty()) v.toDouble(d);
      put(at, static_cast<float>(d));
      break;
    }
    case DBTYPE_R8: {
      double d = 0;
      if (!v.isEmpty()) v.toDouble(d);
      put(at, d);
      break;
    }
    case DBTYPE_BOOL: {
      bool b = false;
      if (!v.isEmpty()) v.toBool(b);
      // Stores the COM VARIANT_BOOL values, not a C++ bool.
      put(at, b ? com::VARIANT_TRUE : com::VARIANT_FALSE);
      break;
    }
    case DBTYPE_GUID:
      // Only a byte-array cell fills a GUID slot, copying at most 16 bytes; a shorter array leaves
      // the rest zero.
      if (v.type() == (com::VT_ARRAY | com::VT_UI1)) {
        std::memcpy(at, v.bytes().data(), std::min<std::size_t>(16, v.bytes().size()));
      }
      break;
    case DBTYPE_STR:
    case DBTYPE_WSTR: {
      std::u16string wide;
      if (!v.isEmpty()) v.toString(wide);
      if (type == DBTYPE_STR) {
        // Narrow columns hold Shift JIS text converted from the UTF-16 value; the copy stops one
        // byte short of the slot so its zeroed last byte terminates the text.
        const std::string narrow = text::utf16ToSjis(wide);
        std::memcpy(at, narrow.data(), std::min(narrow.size(), column.bufferSize - 1));
      } else {
        // At most bufferSize / 2 - 1 characters are copied, for example 10 of a 12-character
        // string in a 22-byte slot, leaving the final unit zero as the terminator.
        const std::size_t chars = std::min(wide.size(), column.bufferSize / 2 - 1);
        std::memcpy(at, wide.data(), chars * 2);
      }
      break;
    }
    default:
      break;
  }
}

// Shared result rule: no failures is S_OK, all failed is DB_E_ERRORSOCCURRED, otherwise
// DB_S_ERRORSOCCURRED; a total of 0 has no failures and so gives S_OK.
HRESULT summarize(std::size_t failures, std::size_t total) {
  if (failures == 0) return S_OK;
  return failures == total ? DB_E_ERRORSOCCURRED : DB_S_ERRORSOCCURRED;
}

// The only conversion flag bits CanConvert accepts; any other bit is refused.
constexpr DBCONVERTFLAGS kConvertIsLong = 0x2;
constexpr DBCONVERTFLAGS kConvertIsFixedLength = 0x4;
constexpr DBCONVERTFLAGS kConvertFromVariant = 0x8;

}  // namespace

// ---- MemoryRowSource ----

MemoryRowSource::MemoryRowSource(std::vector<Column> columns, bool bookmarks)
    : bookmarks_(bookmarks) {
  // Offsets add up in column order with no padding; with bookmarks, a STR of size 5 and a WSTR of
  // size 10, the bookmark sits at 0, the STR at 4, the WSTR at 10, and a row takes 32 bytes.
  std::size_t offset = 0;
  if (bookmarks) {
    // The bookmark column is ordinal 0 and holds the 1-based row number as a 4-byte integer, the
    // form bookmarkRow decodes.
    RowsetColumn bookmark;
    bookmark.info.name = u"Bookmark";
    bookmark.info.iOrdinal = 0;
    bookmark.info.dwFlags = DBCOLUMNFLAGS_ISBOOKMARK;
    bookmark.info.ulColumnSize = 4;
    bookmark.info.wType = DBTYPE_I4;
    bookmark.info.bPrecision = 10;
    bookmark.info.bScale = 255;
    bookmark.info.columnid.name = u"Bookmark";
    bookmark.offset = 0;
    bookmark.bufferSize = 4;
    columns_.push_back(bookmark);
    offset = 4;
  }
  // Data columns are numbered from 1 whether or not the bookmark exists, so ordinal minus one
  // indexes a row's cells.
  DBORDINAL ordinal = 1;
  for (const Column& c : columns) {
    RowsetColumn column;
    column.info.name = c.name;
    column.info.iOrdinal = ordinal++;
    column.info.dwFlags = c.flags;
    column.bufferSize = slotSize(c.type, c.size);
    // The reported size is the declared length for text and bytes, not the slot with its
    // terminator, and the slot size for fixed types.
    column.info.ulColumnSize =
        (c.type == DBTYPE_STR || c.type == DBTYPE_WSTR || c.type == DBTYPE_BYTES)
            ? c.size
            : column.bufferSize;
    column.info.wType = c.type;
    column.info.bPrecision = c.precision;
    column.info.bScale = 255;
    column.info.columnid.eKind = DBKIND_NAME;
    column.info.columnid.name = c.name;
    column.offset = offset;
    offset += column.bufferSize;
    columns_.push_back(column);
  }
  bufferSize_ = offset;
}

// Rows are kept as given; a row with fewer cells than columns leaves the remaining slots zero when
// filled.
void MemoryRowSource::addRow(std::vector<Variant> cells) { rows_.push_back(std::move(cells)); }

// Row numbers are 1-based; an out-of-range row, 0 included, yields an all-zero buffer.
void MemoryRowSource::fillRow(std::size_t row, std::uint8_t* buffer) const {
  std::memset(buffer, 0, bufferSize_);
  if (row < 1 || row > rows_.size()) return;
  const std::vector<Variant>& cells = rows_[row - 1];
  for (const RowsetColumn& column : columns_) {
    std::uint8_t* at = buffer + column.offset;
    if (column.info.iOrdinal == 0) {
      put(at, static_cast<std::int32_t>(row));
      continue;
    }
    const std::size_t index = column.info.iOrdinal - 1;
    if (index < cells.size()) writeCell(column, column.info.wType, cells[index], at);
  }
  (void)bookmarks_;
}

// ---- RowsetBase: set-up and identity ----

RowsetBase::RowsetBase(std::uint32_t features, PropertyStore properties)
    : features_(features),
      properties_(std::move(properties)),
      accessors_(false, (features & kRowsetChange) != 0) {
  // The notify point exists only when notifications are requested, so FindConnectionPoint finds
  // nothing otherwise.
  if (features_ & kRowsetNotify) {
    point_ = com::ComPtr<RowsetNotifyPoint>::attach(
        new RowsetNotifyPoint(static_cast<IConnectionPointContainer*>(this)));
  }
}

// The point keeps a pointer back to this container and may outlive it through references handed
// out by FindConnectionPoint, so it is detached first.
RowsetBase::~RowsetBase() {
  if (point_) point_->detachContainer();
}

// Binds to a source, or to nothing when source is null, copying its columns and buffer size and
// rebuilding the accessor slots; all row handles and the fetch position are discarded, so handles
// from an earlier open no longer resolve. The source is kept as a plain pointer and must outlive
// its use here.
void RowsetBase::open(const RowSource* source) {
  source_ = source;
  columns_ = source ? source->columns() : std::vector<RowsetColumn>{};
  rowBufferSize_ = source ? source->rowBufferSize() : 0;
  hasBookmarks_ = false;
  std::vector<ColumnSlot> slots;
  for (const RowsetColumn& c : columns_) {
    // Bookmarks work only when the source has an ordinal-0 column.
    if (c.info.iOrdinal == 0) hasBookmarks_ = true;
    slots.push_back(ColumnSlot{c.info.iOrdinal, c.info.wType, c.bufferSize, c.offset});
  }
  accessors_.setColumns(std::move(slots));
  rows_.clear();
  handleOfRow_.clear();
  position_ = 0;
}

void RowsetBase::setCreator(IUnknown* creator) {
  creator_ = com::ComPtr<IUnknown>(creator);
}

// The single IUnknown address passed to sinks, reached through the IRowsetScroll base so each
// notification names the same pointer.
IUnknown* RowsetBase::self() {
  return static_cast<IUnknown*>(static_cast<IRowset*>(static_cast<IRowsetScroll*>(this)));
}

// Each optional interface pair answers only with its feature bit: Locate and Scroll need
// kRowsetLocate, Change and Update need kRowsetChange, and the connection-point container needs
// kRowsetNotify; all other requests go to Object::QueryInterface.
HRESULT RowsetBase::QueryInterface(const IID& iid, void** object) {
  if (!object) return com::E_POINTER;
  *object = nullptr;
  if (iid == IRowset::kIid) {
    *object = static_cast<IRowset*>(static_cast<IRowsetScroll*>(this));
    AddRef();
    return S_OK;
  }
  if (iid == IRowsetLocate::kIid || iid == IRowsetScroll::kIid) {
    if (!(features_ & kRowsetLocate)) return E_NOINTERFACE;
    *object = iid == IRowsetLocate::kIid
                  ? static_cast<void*>(static_cast<IRowsetLocate*>(this))
                  : static_cast<void*>(static_cast<IRowsetScroll*>(this));
    AddRef();
    return S_OK;
  }
  if (iid == IRowsetChange::kIid || iid == IRowsetUpdate::kIid) {
    if (!(features_ & kRowsetChange)) return E_NOINTERFACE;
    *object = iid == IRowsetChange::kIid
                  ? static_cast<void*>(static_cast<IRowsetChange*>(this))
                  : static_cast<void*>(static_cast<IRowsetUpdate*>(this));
    AddRef();
    return S_OK;
  }
  if (iid == IConnectionPointContainer::kIid && !(features_ & kRowsetNotify)) {
    return E_NOINTERFACE;
  }
  return Object::QueryInterface(iid, object);
}

// ---- row handles ----

RowsetBase::RowEntry* RowsetBase::liveRow(HROW row) {
  // A handle is live only while it has references, so an entry kept alive only by a pending change
  // is refused to callers.
  auto it = rows_.find(row);
  if (it == rows_.end() || it->second.refs == 0) return nullptr;
  return &it->second;
}

// Returns the one handle for a source row, adding a reference if it exists, so fetching a row
// twice gives the same HROW, which IsSameRow relies on; created tells fetchFrom to announce
// activation. Each new handle takes the next number.
HROW RowsetBase::handleFor(std::size_t sourceRow, bool* created) {
  *created = false;
  auto known = handleOfRow_.find(sourceRow);
  if (known != handleOfRow_.end()) {
    ++rows_[known->second].refs;
    return known->second;
  }
  const HROW handle = nextHandle_++;
  RowEntry& entry = rows_[handle];
  entry.sourceRow = sourceRow;
  entry.refs = 1;
  handleOfRow_[sourceRow] = handle;
  *created = true;
  return handle;
}

// An entry is erased only with no references and no pending change; inserted rows have source row
// 0 and never enter handleOfRow_, hence the check.
void RowsetBase::dropIfUnused(HROW row) {
  auto it = rows_.find(row);
  if (it == rows_.end() || it->second.refs > 0 || it->second.pending != 0) return;
  if (it->second.sourceRow != 0) handleOfRow_.erase(it->second.sourceRow);
  rows_.erase(it);
}

// A row with edits is read from its own buffer; otherwise the source is asked again.
void RowsetBase::readRow(const RowEntry& entry, std::vector<std::uint8_t>& buffer) const {
  if (!entry.data.empty()) {
    buffer = entry.data;
    return;
  }
  originalRow(entry, buffer);
}

// Always the source's version, so an inserted row, with source row 0, reads as zeros.
void RowsetBase::originalRow(const RowEntry& entry, std::vector<std::uint8_t>& buffer) const {
  buffer.assign(rowBufferSize_, 0);
  if (entry.sourceRow != 0 && source_ && rowBufferSize_ > 0) {
    source_->fillRow(entry.sourceRow, buffer.data());
  }
}

// Invalid handles are counted and reported as invalid with a count of 0 without stopping the loop;
// the result follows summarize.
HRESULT RowsetBase::AddRefRows(DBCOUNTITEM count, const HROW* rows, DBREFCOUNT* refCounts,
                               DBROWSTATUS* statuses) {
  if (count > 0 && !rows) return E_INVALIDARG;
  std::size_t failures = 0;
  for (DBCOUNTITEM i = 0; i < count; ++i) {
    RowEntry* entry = liveRow(rows[i]);
    if (entry) ++entry->refs;
    else ++failures;
    if (refCounts) refCounts[i] = entry ? entry->refs : 0;
    if (statuses) statuses[i] = entry ? DBROWSTATUS_S_OK : DBROWSTATUS_E_INVALID;
  }
  return summarize(failures, count);
}

// Handles reaching zero are gathered so one release notification names them all, and they are
// dropped only after sinks have been told, while their entries still exist.
HRESULT RowsetBase::ReleaseRows(DBCOUNTITEM count, const HROW* rows, const std::uint32_t*,
                                DBREFCOUNT* refCounts, DBROWSTATUS* statuses) {
  if (count > 0 && !rows) return E_INVALIDARG;
  std::size_t failures = 0;
  std::vector<HROW> released;
  for (DBCOUNTITEM i = 0; i < count; ++i) {
    RowEntry* entry = liveRow(rows[i]);
    DBREFCOUNT left = 0;
    if (entry) {
      left = --entry->refs;
      if (left == 0) released.push_back(rows[i]);
    } else {
      ++failures;
    }
    if (refCounts) refCounts[i] = left;
    if (statuses) statuses[i] = entry ? DBROWSTATUS_S_OK : DBROWSTATUS_E_INVALID;
  }
  if (!released.empty() && notifying()) {
    point_->rowChange(self(), released.size(), released.data(), DBREASON_ROW_RELEASE,
                      DBEVENTPHASE_DIDEVENT, true);
  }
  // An entry with a pending change survives its last release and waits for Update or Undo.
  for (HROW row : released) dropIfUnused(row);
  return summarize(failures, count);
}

// Because handleFor gives each source row a single handle, equal handles mean the same row.
HRESULT RowsetBase::IsSameRow(HROW a, HROW b) {
  const RowEntry* first = liveRow(a);
  const RowEntry* second = liveRow(b);
  if (!first || !second) return DB_E_BADROWHANDLE;
  return a == b ? S_OK : S_FALSE;
}

// ---- fetching ----

HRESULT RowsetBase::fetchFrom(std::ptrdiff_t first, std::ptrdiff_t step, std::size_t count,
                              std::vector<HROW>& rows) {
  // Walks source rows from first by step, for example first 5 and step -1 for rows 5, 4, 3,
  // stopping at either end or once count rows are held; coming up short returns DB_S_ENDOFROWSET.
  // Rows already in the vector count toward the total, so callers pass it empty.
  const auto total = static_cast<std::ptrdiff_t>(source_ ? source_->rowCount() : 0);
  std::vector<HROW> activated;
  std::ptrdiff_t row = first;
  while (rows.size() < count && row >= 1 && row <= total) {
    bool created = false;
    const HROW handle = handleFor(static_cast<std::size_t>(row), &created);
    rows.push_back(handle);
    if (created) activated.push_back(handle);
    row += step;
  }
  // Only newly created handles are announced as activated; fetching a row already held is not.
  if (!activated.empty() && notifying()) {
    point_->rowChange(self(), activated.size(), activated.data(), DBREASON_ROW_ACTIVATE,
                      DBEVENTPHASE_DIDEVENT, true);
  }
  return rows.size() < count ? DB_S_ENDOFROWSET : S_OK;
}

// position_ counts rows already passed: forward fetches start at position_ + offset + 1 and leave
// it after the last row read, backward ones start at position_ + offset and leave it before the
// last. From position 3, rowCount -2 reads rows 3 and 2 and leaves position_ at 1.
HRESULT RowsetBase::GetNextRows(HCHAPTER chapter, DBROWOFFSET offset, DBROWCOUNT rowCount,
                                std::vector<HROW>& rows) {
  rows.clear();
  if (chapter != DB_NULL_HCHAPTER) return DB_E_BADCHAPTER;
  if (offset < 0 && !properties_.boolValue(DBPROPSET_ROWSET, DBPROP_CANSCROLLBACKWARDS)) {
    return DB_E_CANTSCROLLBACKWARDS;
  }
  if (rowCount < 0 && !properties_.boolValue(DBPROPSET_ROWSET, DBPROP_CANFETCHBACKWARDS)) {
    return DB_E_CANTFETCHBACKWARDS;
  }
  // A zero count returns before any range check or notification, so nothing moves.
  if (rowCount == 0) return S_OK;
  const auto total = static_cast<std::ptrdiff_t>(source_ ? source_->rowCount() : 0);
  const std::ptrdiff_t start = static_cast<std::ptrdiff_t>(position_) + offset;
  // A start outside 0..total ends the rowset without notifying or moving.
  if (start < 0 || start > total) return DB_S_ENDOFROWSET;

  // Sinks may veto at OKTODO or ABOUTTODO; a veto sends FAILEDTODO and cancels before the position
  // changes.
  if (notifying()) {
    if (!point_->rowsetChange(self(), DBREASON_ROWSET_FETCHPOSITIONCHANGE, DBEVENTPHASE_OKTODO,
                              false) ||
        !point_->rowsetChange(self(), DBREASON_ROWSET_FETCHPOSITIONCHANGE,
                              DBEVENTPHASE_ABOUTTODO, false)) {
      point_->rowsetChange(self(), DBREASON_ROWSET_FETCHPOSITIONCHANGE, DBEVENTPHASE_FAILEDTODO,
                           true);
      return DB_E_CANCELED;
    }
  }
  HRESULT hr;
  if (rowCount > 0) {
    hr = fetchFrom(start + 1, 1, static_cast<std::size_t>(rowCount), rows);
    position_ = static_cast<std::size_t>(start) + rows.size();
  } else {
    hr = fetchFrom(start, -1, static_cast<std::size_t>(-rowCount), rows);
    position_ = static_cast<std::size_t>(start) - rows.size();
  }
  // The move is reported as done even when fewer rows came back than asked for.
  if (notifying()) {
    point_->rowsetChange(self(), DBREASON_ROWSET_FETCHPOSITIONCHANGE, DBEVENTPHASE_SYNCHAFTER,
                         true);
    point_->rowsetChange(self(), DBREASON_ROWSET_FETCHPOSITIONCHANGE, DBEVENTPHASE_DIDEVENT,
                         true);
  }
  return hr;
}

// Runs the same vetoable sequence as GetNextRows, then puts the position before the first row;
// held handles stay valid.
HRESULT RowsetBase::RestartPosition(HCHAPTER chapter) {
  if (chapter != DB_NULL_HCHAPTER) return DB_E_BADCHAPTER;
  if (notifying()) {
    if (!point_->rowsetChange(self(), DBREASON_ROWSET_FETCHPOSITIONCHANGE, DBEVENTPHASE_OKTODO,
                              false) ||
        !point_->rowsetChange(self(), DBREASON_ROWSET_FETCHPOSITIONCHANGE,
                              DBEVENTPHASE_ABOUTTODO, false)) {
      point_->rowsetChange(self(), DBREASON_ROWSET_FETCHPOSITIONCHANGE, DBEVENTPHASE_FAILEDTODO,
                           true);
      return DB_E_CANCELED;
    }
  }
  position_ = 0;
  if (notifying()) {
    point_->rowsetChange(self(), DBREASON_ROWSET_FETCHPOSITIONCHANGE, DBEVENTPHASE_SYNCHAFTER,
                         true);
    point_->rowsetChange(self(), DBREASON_ROWSET_FETCHPOSITIONCHANGE, DBEVENTPHASE_DIDEVENT,
                         true);
  }
  return S_OK;
}

// An invalid or deleted row refuses reads though its handle is still live; a null data pointer is
// allowed only for an accessor with no bindings.
HRESULT RowsetBase::GetData(HROW row, HACCESSOR accessor, void* data) {
  RowEntry* entry = liveRow(row);
  if (!entry) return DB_E_BADROWHANDLE;
  const Accessor* found = accessors_.find(accessor);
  if (!found) return DB_E_BADACCESSORHANDLE;
  if (!data && !found->bindings.empty()) return E_INVALIDARG;
  if (entry->invalid || (entry->pending & DBPENDINGSTATUS_DELETED)) return DB_E_DELETEDROW;
  std::vector<std::uint8_t> buffer;
  readRow(*entry, buffer);
  return accessors_.getData(accessor, buffer.data(), data);
}

// ---- bookmarks and scrolling ----

bool RowsetBase::bookmarkRow(const Bookmark& bookmark, std::size_t& row,
                             bool allowStandard) const {
  // Resolves a bookmark to a 1-based source row. One-byte bookmarks are the first and last
  // markers, accepted only with allowStandard, and first gives 0 on an empty rowset. Four-byte
  // bookmarks carry the row number fillRow wrote and must lie in 1..total; other lengths fail, as
  // do four-byte ones without a bookmark column.
  const std::size_t total = source_ ? source_->rowCount() : 0;
  row = 0;
  if (bookmark.size() == 1) {
    if (!allowStandard) return false;
    if (bookmark[0] == DBBMK_FIRST) {
      row = total > 0 ? 1 : 0;
      return true;
    }
    if (bookmark[0] == DBBMK_LAST) {
      row = total;
      return true;
    }
    return false;
  }
  if (bookmark.size() != 4 || !hasBookmarks_) return false;
  std::uint32_t number = 0;
  std::memcpy(&number, bookmark.data(), 4);
  if (number < 1 || number > total) return false;
  row = number;
  return true;
}

// Row bookmarks compare by row number, so bookmarks for rows 2 and 5 give LT.
HRESULT RowsetBase::Compare(HCHAPTER chapter, const Bookmark& a, const Bookmark& b,
                            DBCOMPARE* result) {
  if (!result) return E_INVALIDARG;
  if (chapter != DB_NULL_HCHAPTER) return DB_E_BADCHAPTER;
  std::size_t rowA = 0;
  std::size_t rowB = 0;
  if (!bookmarkRow(a, rowA, true) || !bookmarkRow(b, rowB, true)) return DB_E_BADBOOKMARK;
  if (a.size() == 1 || b.size() == 1) {
    // A standard bookmark equals only itself.
    *result = a == b ? DBCOMPARE_EQ : DBCOMPARE_NE;
    return S_OK;
  }
  *result = rowA < rowB ? DBCOMPARE_LT : rowA == rowB ? DBCOMPARE_EQ : DBCOMPARE_GT;
  return S_OK;
}

// The fetch starts at the bookmark's row plus offset, so row 4 with offset 1 and rowCount -2 reads
// rows 5 and 4; the next-fetch position is left alone.
HRESULT RowsetBase::GetRowsAt(std::uintptr_t, HCHAPTER chapter, const Bookmark& start,
                              DBROWOFFSET offset, DBROWCOUNT rowCount, std::vector<HROW>& rows) {
  rows.clear();
  if (chapter != DB_NULL_HCHAPTER) return DB_E_BADCHAPTER;
  std::size_t row = 0;
  if (!bookmarkRow(start, row, true)) return DB_E_BADBOOKMARK;
  if (rowCount < 0 && !properties_.boolValue(DBPROPSET_ROWSET, DBPROP_CANFETCHBACKWARDS)) {
    return DB_E_CANTFETCHBACKWARDS;
  }
  if (rowCount == 0) return S_OK;
  if (row == 0) return DB_S_ENDOFROWSET;  // an empty rowset
  const std::ptrdiff_t first = static_cast<std::ptrdiff_t>(row) + offset;
  const std::size_t count =
      static_cast<std::size_t>(rowCount > 0 ? rowCount : -rowCount);
  return fetchFrom(first, rowCount > 0 ? 1 : -1, count, rows);
}

// Standard markers are refused here. Each valid bookmark yields one handle, and the fetch cannot
// come up short since bookmarkRow checked the range; invalid ones get DB_NULL_HROW so the outputs
// stay parallel to the input.
HRESULT RowsetBase::GetRowsByBookmark(HCHAPTER chapter, const std::vector<Bookmark>& bookmarks,
                                      std::vector<HROW>& rows,
                                      std::vector<DBROWSTATUS>& statuses) {
  rows.clear();
  statuses.clear();
  if (chapter != DB_NULL_HCHAPTER) return DB_E_BADCHAPTER;
  if (bookmarks.empty()) return E_INVALIDARG;
  std::size_t failures = 0;
  for (const Bookmark& bookmark : bookmarks) {
    std::size_t row = 0;
    if (!bookmarkRow(bookmark, row, false)) {
      rows.push_back(DB_NULL_HROW);
      statuses.push_back(DBROWSTATUS_E_INVALID);
      ++failures;
      continue;
    }
    std::vector<HROW> one;
    fetchFrom(static_cast<std::ptrdiff_t>(row), 1, 1, one);
    rows.push_back(one.front());
    statuses.push_back(DBROWSTATUS_S_OK);
  }
  return summarize(failures, bookmarks.size());
}

// A row bookmark hashes to its row number, so equal rows hash equal, and an invalid one to 0; an
// empty list gives S_OK.
HRESULT RowsetBase::Hash(HCHAPTER chapter, const std::vector<Bookmark>& bookmarks,
                         std::vector<std::uintptr_t>& hashes,
                         std::vector<DBROWSTATUS>& statuses) {
  hashes.clear();
  statuses.clear();
  if (chapter != DB_NULL_HCHAPTER) return DB_E_BADCHAPTER;
  std::size_t failures = 0;
  for (const Bookmark& bookmark : bookmarks) {
    std::size_t row = 0;
    const bool ok = bookmarkRow(bookmark, row, false);
    hashes.push_back(ok ? row : 0);
    statuses.push_back(ok ? DBROWSTATUS_S_OK : DBROWSTATUS_E_INVALID);
    if (!ok) ++failures;
  }
  return summarize(failures, bookmarks.size());
}

// The position is the bookmark's row, with the last marker giving the row count, or 0 without a
// bookmark; the count is always the source's total.
HRESULT RowsetBase::GetApproximatePosition(HCHAPTER chapter, const Bookmark* bookmark,
                                           DBCOUNTITEM* position, DBCOUNTITEM* rowCount) {
  if (chapter != DB_NULL_HCHAPTER) return DB_E_BADCHAPTER;
  const std::size_t total = source_ ? source_->rowCount() : 0;
  if (bookmark && !bookmark->empty()) {
    std::size_t row = 0;
    if (!bookmarkRow(*bookmark, row, true)) return DB_E_BADBOOKMARK;
    if (position) *position = row;
  } else if (position) {
    *position = 0;
  }
  if (rowCount) *rowCount = total;
  return S_OK;
}

HRESULT RowsetBase::GetRowsAtRatio(std::uintptr_t, HCHAPTER chapter, DBCOUNTITEM numerator,
                                   DBCOUNTITEM denominator, DBROWCOUNT rowCount,
                                   std::vector<HROW>& rows) {
  rows.clear();
  if (chapter != DB_NULL_HCHAPTER) return DB_E_BADCHAPTER;
  // A numerator equal to the denominator is allowed and points at the end.
  if (denominator == 0 || numerator > denominator) return DB_E_BADRATIO;
  if (rowCount < 0 && !properties_.boolValue(DBPROPSET_ROWSET, DBPROP_CANFETCHBACKWARDS)) {
    return DB_E_CANTFETCHBACKWARDS;
  }
  if (rowCount == 0) return S_OK;
  const std::size_t total = source_ ? source_->rowCount() : 0;
  if (rowCount > 0) {
    // The first row at or after the ratio's point.
    const std::size_t first = numerator * total / denominator + 1;
    return fetchFrom(static_cast<std::ptrdiff_t>(first), 1, static_cast<std::size_t>(rowCount),
                     rows);
  }
  // Backwards: the last row at or before the ratio's point.
  const std::size_t first = (numerator * total + denominator - 1) / denominator;
  return fetchFrom(static_cast<std::ptrdiff_t>(first), -1, static_cast<std::size_t>(-rowCount),
                   rows);
}

// ---- information ----

HRESULT RowsetBase::GetProperties(const std::vector<DBPROPIDSET>& ids,
                                  std::vector<DBPROPSET>& sets) {
  return properties_.getProperties(ids, sets);
}

// Only the bookmark column refers to a rowset, and that rowset is this one, so the request becomes
// a QueryInterface on it; other known ordinals are not reference columns.
HRESULT RowsetBase::GetReferencedRowset(DBORDINAL ordinal, const IID& iid, IUnknown** rowset) {
  if (!rowset) return E_INVALIDARG;
  *rowset = nullptr;
  bool known = false;
  for (const RowsetColumn& c : columns_) known = known || c.info.iOrdinal == ordinal;
  if (!known) return DB_E_BADORDINAL;
  if (ordinal != 0) return DB_E_NOTAREFERENCECOLUMN;
  return QueryInterface(iid, reinterpret_cast<void**>(rowset));
}

HRESULT RowsetBase::GetCreator(const IID& iid, IUnknown** creator) {
  if (!creator) return E_INVALIDARG;
  *creator = nullptr;
  // Without a recorded creator the call gives S_FALSE and a null pointer rather than failing.
  if (!creator_) return S_FALSE;
  return creator_->QueryInterface(iid, reinterpret_cast<void**>(creator));
}

HRESULT RowsetBase::GetColumnInfo(std::vector<DBCOLUMNINFO>& columns) {
  columns.clear();
  for (const RowsetColumn& c : columns_) columns.push_back(c.info);
  return S_OK;
}

// Each id is matched against the column ids in order, first match wins, and unmatched ones hold
// DB_INVALIDCOLUMN in their place.
HRESULT RowsetBase::MapColumnIDs(const std::vector<DBID>& ids, std::vector<DBORDINAL>& ordinals) {
  ordinals.clear();
  std::size_t failures = 0;
  for (const DBID& id : ids) {
    DBORDINAL found = DB_INVALIDCOLUMN;
    for (const RowsetColumn& c : columns_) {
      if (c.info.columnid == id) {
        found = c.info.iOrdinal;
        break;
      }
    }
    if (found == DB_INVALIDCOLUMN) ++failures;
    ordinals.push_back(found);
  }
  return summarize(failures, ids.size());
}

// Parameter conversions and unknown flag bits are refused; otherwise the accessor table decides,
// with S_FALSE for an unsupported pair.
HRESULT RowsetBase::CanConvert(DBTYPE from, DBTYPE to, DBCONVERTFLAGS flags) {
  if ((flags & DBCONVERTFLAGS_PARAMETER) != 0) return DB_E_BADCONVERTFLAG;
  if ((flags & ~(kConvertIsLong | kConvertIsFixedLength | kConvertFromVariant)) != 0) {
    return DB_E_BADCONVERTFLAG;
  }
  return AccessorTable::convertible(from, to) ? S_OK : S_FALSE;
}

HRESULT RowsetBase::SetSite(IUnknown* site) {
  site_ = com::ComPtr<IUnknown>(site);
  return S_OK;
}

HRESULT RowsetBase::GetSite(const IID& iid, void** site) {
  if (!site) return E_INVALIDARG;
  *site = nullptr;
  // E_FAIL here means SetSite was never given a site.
  if (!site_) return E_FAIL;
  return site_->QueryInterface(iid, site);
}

// ---- accessors ----

HRESULT RowsetBase::AddRefAccessor(HACCESSOR accessor, DBREFCOUNT* refCount) {
  return accessors_.addRef(accessor, refCount);
}

HRESULT RowsetBase::CreateAccessor(DBACCESSORFLAGS flags, DBCOUNTITEM count,
                                   const DBBINDING* bindings, DBLENGTH, HACCESSOR* accessor,
                                   DBBINDSTATUS* statuses) {
  // The row-size argument is not passed on to the accessor table.
  return accessors_.create(flags, count, bindings, accessor, statuses);
}

HRESULT RowsetBase::GetBindings(HACCESSOR accessor, DBACCESSORFLAGS* flags,
                                std::vector<DBBINDING>& bindings) {
  return accessors_.bindings(accessor, flags, bindings);
}

HRESULT RowsetBase::ReleaseAccessor(HACCESSOR accessor, DBREFCOUNT* refCount) {
  return accessors_.release(accessor, refCount);
}

// ---- changes ----

bool RowsetBase::updatable(std::int32_t bit) const {
  // Tests one DBPROPVAL_UP bit of Updatability; a missing or non-integer value allows nothing, and
  // the published default 7 passes all three bits.
  const Variant* value = properties_.value(DBPROPSET_ROWSET, DBPROP_UPDATABILITY);
  std::int32_t bits = 0;
  return value && value->toInt32(bits) && (bits & bit) != 0;
}

// Runs the vetoable OKTODO and ABOUTTODO phases with the caller's cantDeny; a veto sends
// FAILEDTODO and returns false, and with notifications off it returns true.
bool RowsetBase::beginRowEvent(DBCOUNTITEM count, const HROW* rows, DBREASON reason,
                               bool cantDeny) {
  if (!notifying()) return true;
  if (point_->rowChange(self(), count, rows, reason, DBEVENTPHASE_OKTODO, cantDeny) &&
      point_->rowChange(self(), count, rows, reason, DBEVENTPHASE_ABOUTTODO, cantDeny)) {
    return true;
  }
  point_->rowChange(self(), count, rows, reason, DBEVENTPHASE_FAILEDTODO, true);
  return false;
}

// Closes an event opened by beginRowEvent: FAILEDTODO on failure, otherwise SYNCHAFTER then
// DIDEVENT.
void RowsetBase::endRowEvent(DBCOUNTITEM count, const HROW* rows, DBREASON reason, bool ok) {
  if (!notifying()) return;
  if (!ok) {
    point_->rowChange(self(), count, rows, reason, DBEVENTPHASE_FAILEDTODO, true);
    return;
  }
  point_->rowChange(self(), count, rows, reason, DBEVENTPHASE_SYNCHAFTER, true);
  point_->rowChange(self(), count, rows, reason, DBEVENTPHASE_DIDEVENT, true);
}

// The base writeChange refuses every write, so Update fails each pending row with
// DB_E_NOTSUPPORTED; the base checkChange accepts any values.
HRESULT RowsetBase::writeChange(const PendingChange&) { return DB_E_NOTSUPPORTED; }

HRESULT RowsetBase::checkChange(ChangeKind, HROW, std::vector<BoundValue>&) { return S_OK; }

namespace {

// Keeps one value per column: a later value replaces the earlier one in its place.
void mergeValues(std::vector<BoundValue>& pending, std::vector<BoundValue>& added) {
  for (BoundValue& value : added) {
    auto it = std::find_if(pending.begin(), pending.end(), [&](const BoundValue& p) {
      return p.ordinal == value.ordinal;
    });
    // A column set twice before Update is therefore written once, with its last value.
    if (it != pending.end()) *it = std::move(value);
    else pending.push_back(std::move(value));
  }
}

}  // namespace

// Order matters: validation, then the vetoable COLUMN_SET phases for the bound ordinals, then
// conversion into a copy of the row, the checkChange hook, and only then the entry itself, so a
// failure at any step leaves the row as it was.
HRESULT RowsetBase::SetData(HROW row, HACCESSOR accessor, void* data) {
  if (!updatable(DBPROPVAL_UP_CHANGE)) return DB_E_NOTSUPPORTED;
  RowEntry* entry = liveRow(row);
  if (!entry) return DB_E_BADROWHANDLE;
  const Accessor* found = accessors_.find(accessor);
  if (!found) return DB_E_BADACCESSORHANDLE;
  // An accessor with no bindings changes nothing and succeeds before data is checked.
  if (found->bindings.empty()) return S_OK;
  if (!data) return E_INVALIDARG;
  if (entry->invalid || (entry->pending & DBPENDINGSTATUS_DELETED)) return DB_E_DELETEDROW;
  for (const DBBINDING& b : found->bindings) {
    // Every binding's ordinal must name a column before any notification goes out.
    if (!accessors_.column(b.iOrdinal)) return DB_E_BADORDINAL;
  }

  std::vector<DBORDINAL> bound;
  for (const DBBINDING& b : found->bindings) bound.push_back(b.iOrdinal);
  const bool notify = notifying();
  if (notify) {
    if (!point_->fieldChange(self(), row, bound.size(), bound.data(), DBREASON_COLUMN_SET,
                             DBEVENTPHASE_OKTODO, false) ||
        !point_->fieldChange(self(), row, bound.size(), bound.data(), DBREASON_COLUMN_SET,
                             DBEVENTPHASE_ABOUTTODO, false)) {
      point_->fieldChange(self(), row, bound.size(), bound.data(), DBREASON_COLUMN_SET,
                          DBEVENTPHASE_FAILEDTODO, true);
      return DB_E_CANCELED;
    }
  }

  std::vector<std::uint8_t> buffer;
  readRow(*entry, buffer);
  std::vector<BoundValue> values;
  std::vector<DBORDINAL> failedColumns;
  // failedColumns lists bindings that could not be converted and are reported failed even when
  // others succeed; a partial-success hr is returned at the end.
  HRESULT hr = accessors_.setData(accessor, data, buffer.data(), values, failedColumns);
  if (notify && !failedColumns.empty()) {
    point_->fieldChange(self(), row, failedColumns.size(), failedColumns.data(),
                        DBREASON_COLUMN_SET, DBEVENTPHASE_FAILEDTODO, true);
  }
  if (failed(hr)) return hr;

  // values holds only the columns actually set, so later notifications name those rather than
  // every bound ordinal.
  const HRESULT checked = checkChange(ChangeKind::kChange, row, values);
  std::vector<DBORDINAL> setColumns;
  for (const BoundValue& v : values) setColumns.push_back(v.ordinal);
  if (failed(checked)) {
    if (notify && !setColumns.empty()) {
      point_->fieldChange(self(), row, setColumns.size(), setColumns.data(), DBREASON_COLUMN_SET,
                          DBEVENTPHASE_FAILEDTODO, true);
    }
    return checked;
  }

  entry = liveRow(row);  // the hook or a sink may not touch the row table, but be safe
  if (!entry) return DB_E_BADROWHANDLE;
  entry->data = std::move(buffer);
  mergeValues(entry->values, values);
  // A new row stays NEW through later edits, so Update still inserts it; any other row becomes
  // CHANGED.
  if (!(entry->pending & DBPENDINGSTATUS_NEW)) entry->pending = DBPENDINGSTATUS_CHANGED;
  if (notify && !setColumns.empty()) {
    point_->fieldChange(self(), row, setColumns.size(), setColumns.data(), DBREASON_COLUMN_SET,
                        DBEVENTPHASE_SYNCHAFTER, true);
    point_->fieldChange(self(), row, setColumns.size(), setColumns.data(), DBREASON_COLUMN_SET,
                        DBEVENTPHASE_DIDEVENT, true);
  }
  return hr;
}

// The handle is reserved and marked NEW before notifying, so sinks see a real handle, and the
// entry is erased again on veto or failure. The row starts zeroed, holds only bound columns, has
// no source row, and keeps a reference only when the caller asked for the handle; otherwise only
// calls over all pending rows reach it.
HRESULT RowsetBase::InsertRow(HCHAPTER chapter, HACCESSOR accessor, void* data, HROW* row) {
  if (row) *row = DB_NULL_HROW;
  if (!updatable(DBPROPVAL_UP_INSERT)) return DB_E_NOTSUPPORTED;
  if (chapter != DB_NULL_HCHAPTER) return DB_E_BADCHAPTER;
  const Accessor* found = accessors_.find(accessor);
  if (!found) return DB_E_BADACCESSORHANDLE;
  if (!data && !found->bindings.empty()) return E_INVALIDARG;
  for (const DBBINDING& b : found->bindings) {
    if (!accessors_.column(b.iOrdinal)) return DB_E_BADORDINAL;
  }

  const HROW handle = nextHandle_++;
  rows_[handle].pending = DBPENDINGSTATUS_NEW;
  auto forget = [&] { rows_.erase(handle); };
  if (!beginRowEvent(1, &handle, DBREASON_ROW_INSERT, false)) {
    forget();
    return DB_E_CANCELED;
  }

  std::vector<std::uint8_t> buffer(rowBufferSize_, 0);
  std::vector<BoundValue> values;
  std::vector<DBORDINAL> failedColumns;
  HRESULT hr = S_OK;
  if (!found->bindings.empty()) {
    hr = accessors_.setData(accessor, data, buffer.data(), values, failedColumns);
  }
  if (succeeded(hr)) {
    // The hook receives DB_NULL_HROW for an insert rather than the reserved handle.
    const HRESULT checked = checkChange(ChangeKind::kInsert, DB_NULL_HROW, values);
    if (failed(checked)) hr = checked;
  }
  if (failed(hr)) {
    endRowEvent(1, &handle, DBREASON_ROW_INSERT, false);
    forget();
    return hr;
  }
  RowEntry& entry = rows_[handle];
  entry.data = std::move(buffer);
  entry.values = std::move(values);
  entry.refs = row ? 1 : 0;
  endRowEvent(1, &handle, DBREASON_ROW_INSERT, true);
  if (row) *row = handle;
  return hr;
}

// Invalid handles and rows already deleted are recorded as failures; the rest are announced
// together and marked. A veto cancels the whole call before any row or status is written.
HRESULT RowsetBase::DeleteRows(HCHAPTER chapter, DBCOUNTITEM count, const HROW* rows,
                               DBROWSTATUS* statuses) {
  if (!updatable(DBPROPVAL_UP_DELETE)) return DB_E_NOTSUPPORTED;
  if (chapter != DB_NULL_HCHAPTER) return DB_E_BADCHAPTER;
  if (count > 0 && !rows) return E_INVALIDARG;
  std::vector<HROW> deletable;
  std::vector<DBROWSTATUS> outcome(count, DBROWSTATUS_S_OK);
  for (DBCOUNTITEM i = 0; i < count; ++i) {
    RowEntry* entry = liveRow(rows[i]);
    if (!entry || entry->invalid) outcome[i] = DBROWSTATUS_E_INVALID;
    else if (entry->pending & DBPENDINGSTATUS_DELETED) outcome[i] = DBROWSTATUS_E_DELETED;
    else deletable.push_back(rows[i]);
  }
  if (!deletable.empty() &&
      !beginRowEvent(deletable.size(), deletable.data(), DBREASON_ROW_DELETE, false)) {
    return DB_E_CANCELED;
  }
  for (HROW handle : deletable) {
    RowEntry& entry = rows_[handle];
    if (entry.pending & DBPENDINGSTATUS_NEW) {
      // A row that was never written simply goes.
      entry.pending = 0;
      // Marked invalid rather than erased, since the caller still holds its handle.
      entry.invalid = true;
      entry.values.clear();
    } else {
      entry.pending = DBPENDINGSTATUS_DELETED;
    }
  }
  if (!deletable.empty()) endRowEvent(deletable.size(), deletable.data(), DBREASON_ROW_DELETE, true);
  std::size_t failures = 0;
  for (DBCOUNTITEM i = 0; i < count; ++i) {
    if (statuses) statuses[i] = outcome[i];
    if (outcome[i] != DBROWSTATUS_S_OK) ++failures;
  }
  return summarize(failures, count);
}

// Reads the source's version, ignoring pending edits, and unlike GetData also serves deleted rows;
// inserted rows read as zeros.
HRESULT RowsetBase::GetOriginalData(HROW row, HACCESSOR accessor, void* data) {
  RowEntry* entry = liveRow(row);
  if (!entry) return DB_E_BADROWHANDLE;
  const Accessor* found = accessors_.find(accessor);
  if (!found) return DB_E_BADACCESSORHANDLE;
  if (!data && !found->bindings.empty()) return E_INVALIDARG;
  std::vector<std::uint8_t> buffer;
  originalRow(*entry, buffer);
  return accessors_.getData(accessor, buffer.data(), data);
}

// A zero filter means all three pending kinds. Every returned handle gains a reference the caller
// must release, including inserted rows that had none; no matches gives S_FALSE.
HRESULT RowsetBase::GetPendingRows(HCHAPTER chapter, DBPENDINGSTATUS which,
                                   std::vector<HROW>& rows,
                                   std::vector<DBPENDINGSTATUS>& statuses) {
  rows.clear();
  statuses.clear();
  if (chapter != DB_NULL_HCHAPTER) return DB_E_BADCHAPTER;
  constexpr DBPENDINGSTATUS kPending =
      DBPENDINGSTATUS_NEW | DBPENDINGSTATUS_CHANGED | DBPENDINGSTATUS_DELETED;
  if ((which & ~kPending) != 0) return E_INVALIDARG;
  if (which == 0) which = kPending;
  for (auto& [handle, entry] : rows_) {
    if ((entry.pending & which) == 0) continue;
    ++entry.refs;
    rows.push_back(handle);
    statuses.push_back(entry.pending);
  }
  return rows.empty() ? S_FALSE : S_OK;
}

// Unknown, unreferenced and invalid handles all report INVALIDROW; a live row without a pending
// change reports UNCHANGED.
HRESULT RowsetBase::GetRowStatus(HCHAPTER chapter, DBCOUNTITEM count, const HROW* rows,
                                 DBPENDINGSTATUS* statuses) {
  if (chapter != DB_NULL_HCHAPTER) return DB_E_BADCHAPTER;
  if (count > 0 && (!rows || !statuses)) return E_INVALIDARG;
  std::size_t failures = 0;
  for (DBCOUNTITEM i = 0; i < count; ++i) {
    const RowEntry* entry = liveRow(rows[i]);
    if (!entry || entry->invalid) {
      statuses[i] = DBPENDINGSTATUS_INVALIDROW;
      ++failures;
    } else {
      statuses[i] = entry->pending != 0 ? entry->pending : DBPENDINGSTATUS_UNCHANGED;
    }
  }
  return summarize(failures, count);
}

// No handles means every row with a pending change, including inserted rows nobody holds;
// otherwise the caller's handles are used as given, duplicates included.
std::vector<HROW> RowsetBase::changeTargets(DBCOUNTITEM count, const HROW* rows) const {
  if (count > 0) return std::vector<HROW>(rows, rows + count);
  std::vector<HROW> targets;
  for (const auto& [handle, entry] : rows_) {
    if (entry.pending != 0) targets.push_back(handle);
  }
  return targets;
}

// Undoing an insert invalidates the row, a delete just clears its mark, and a change drops the
// edited buffer so reads go back to the source; each undone change is announced once as done, and
// the entry is dropped if no one holds it.
HRESULT RowsetBase::Undo(HCHAPTER chapter, DBCOUNTITEM count, const HROW* rows,
                         std::vector<HROW>& undone, std::vector<DBROWSTATUS>& statuses) {
  undone.clear();
  statuses.clear();
  if (chapter != DB_NULL_HCHAPTER) return DB_E_BADCHAPTER;
  if (count > 0 && !rows) return E_INVALIDARG;
  const std::vector<HROW> targets = changeTargets(count, rows);
  std::size_t failures = 0;
  for (HROW handle : targets) {
    auto it = rows_.find(handle);
    // Handles neither held nor pending are invalid; a held row with nothing pending is undone
    // trivially and succeeds.
    if (it == rows_.end() || it->second.invalid ||
        (it->second.refs == 0 && it->second.pending == 0)) {
      undone.push_back(handle);
      statuses.push_back(DBROWSTATUS_E_INVALID);
      ++failures;
      continue;
    }
    RowEntry& entry = it->second;
    DBREASON reason = DBREASON_ROW_UNDOCHANGE;
    if (entry.pending & DBPENDINGSTATUS_NEW) {
      reason = DBREASON_ROW_UNDOINSERT;
      entry.invalid = true;
    } else if (entry.pending & DBPENDINGSTATUS_DELETED) {
      reason = DBREASON_ROW_UNDODELETE;
    } else if (entry.pending & DBPENDINGSTATUS_CHANGED) {
      entry.data.clear();
    }
    const bool hadChange = entry.pending != 0;
    entry.pending = 0;
    entry.values.clear();
    undone.push_back(handle);
    statuses.push_back(DBROWSTATUS_S_OK);
    if (hadChange && notifying()) {
      point_->rowChange(self(), 1, &handle, reason, DBEVENTPHASE_DIDEVENT, true);
    }
    dropIfUnused(handle);
  }
  return summarize(failures, targets.size());
}

// Each pending row becomes a PendingChange with its kind, source row, merged values and full
// current buffer, handed to writeChange; success clears the pending state, and a written delete
// leaves the handle invalid.
HRESULT RowsetBase::Update(HCHAPTER chapter, DBCOUNTITEM count, const HROW* rows,
                           std::vector<HROW>& updated, std::vector<DBROWSTATUS>& statuses) {
  updated.clear();
  statuses.clear();
  if (chapter != DB_NULL_HCHAPTER) return DB_E_BADCHAPTER;
  if (count > 0 && !rows) return E_INVALIDARG;
  const std::vector<HROW> targets = changeTargets(count, rows);

  std::size_t failures = 0;
  HRESULT firstFailure = S_OK;
  for (HROW handle : targets) {
    auto it = rows_.find(handle);
    if (it == rows_.end() || it->second.invalid ||
        (it->second.refs == 0 && it->second.pending == 0)) {
      ++failures;
      if (firstFailure == S_OK) firstFailure = DB_E_BADROWHANDLE;
      continue;
    }
    // Held rows with nothing pending are skipped and count as successes.
    if (it->second.pending == 0) continue;  // nothing to write for this row

    PendingChange change;
    change.row = handle;
    change.sourceRow = it->second.sourceRow;
    change.kind = (it->second.pending & DBPENDINGSTATUS_NEW)       ? ChangeKind::kInsert
                  : (it->second.pending & DBPENDINGSTATUS_DELETED) ? ChangeKind::kDelete
                                                                   : ChangeKind::kChange;
    change.values = it->second.values;
    readRow(it->second, change.rowBuffer);

    if (notifying()) {
      // The update phases are sent as not deniable, so sinks cannot stop the write.
      point_->rowChange(self(), 1, &handle, DBREASON_ROW_UPDATE, DBEVENTPHASE_OKTODO, true);
      point_->rowChange(self(), 1, &handle, DBREASON_ROW_UPDATE, DBEVENTPHASE_ABOUTTODO, true);
    }
    const HRESULT written = writeChange(change);
    // The entry is looked up again after writeChange, so a change it makes to the row table cannot
    // leave the iterator stale.
    it = rows_.find(handle);
    if (failed(written)) {
      ++failures;
      if (firstFailure == S_OK) firstFailure = written;
      endRowEvent(1, &handle, DBREASON_ROW_UPDATE, false);
      continue;
    }
    if (it != rows_.end()) {
      RowEntry& entry = it->second;
      if (change.kind == ChangeKind::kDelete) entry.invalid = true;
      entry.pending = 0;
      entry.values.clear();
    }
    endRowEvent(1, &handle, DBREASON_ROW_UPDATE, true);
    dropIfUnused(handle);
  }
  if (failures == 0) return S_OK;
  // When every row failed, the first failure's own code is returned, such as DB_E_NOTSUPPORTED
  // from the base writeChange; with no targets the call gives S_OK.
  return failures == targets.size() ? firstFailure : DB_S_ERRORSOCCURRED;
}

// Only IRowsetNotify has a point, and only with notifications enabled; the caller receives its own
// reference.
HRESULT RowsetBase::FindConnectionPoint(const IID& iid, IConnectionPoint** point) {
  if (!point) return E_INVALIDARG;
  *point = nullptr;
  if (!point_ || iid != IRowsetNotify::kIid) return CONNECT_E_NOCONNECTION;
  point_->AddRef();
  *point = point_.get();
  return S_OK;
}

}  // namespace qor::oledb
