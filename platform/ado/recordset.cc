// Recordset: one command's rowset, its columns bound as variants, and the rows it walks.
#include <climits>
#include <cstdint>
#include <string>

#include "platform/ado/ado.h"
#include "platform/ado/ado_internal.h"
#include "platform/oledb/properties.h"
#include "platform/text/text.h"

namespace qor::ado {
namespace {

// Rows asked for per GetNextRows call.
constexpr oledb::DBROWCOUNT kBatchRows = 64;

// Runs one command text through the connection's session and keeps its rows as normalised
// Variants. open creates a command, asks for bookmarks on scrolling cursors, executes the command
// and reads the column info, leaving out the bookmark column. It then binds every column as
// DBTYPE_VARIANT into a Buffer of slots. Rows are fetched either all up front (cached, for any
// cursor other than forward-only or for a client cursor location) or in batches of up to 64.
// Navigation moves position_ through rows_ and refills the batch when the recordset is not cached.
// Errors go to the Connection::State the recordset shares with its connection.
const Variant& emptyValue() {
  static const Variant empty;
  return empty;
}

// Folds ASCII letters only, as the connection text parser does.
bool equalsNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i];
    char16_t y = b[i];
    if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - u'a' + u'A');
    if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - u'a' + u'A');
    if (x != y) return false;
  }
  return true;
}

// A fetched value in the forms the recordset hands out: every integer as VT_I4 (VT_I8 when
// it does not fit), every real as VT_R8, NULL and failed conversions as VT_EMPTY.
Variant normalise(const Variant& value, oledb::DBSTATUS status) {
  // Any status other than OK or truncated, such as a NULL or a failed conversion, gives an empty
  // value; a truncated value is still handed out.
  if (status != oledb::DBSTATUS_S_OK && status != oledb::DBSTATUS_S_TRUNCATED) return Variant();
  const Variant& v = value.deref();
  switch (v.type()) {
    case com::VT_NULL:
      return Variant();
    case com::VT_I1:
    case com::VT_I2:
    case com::VT_I4:
    case com::VT_UI1:
    case com::VT_UI2:
    case com::VT_UI4:
    case com::VT_I8:
    case com::VT_UI8:
    case com::VT_INT:
    case com::VT_UINT: {
      const std::int64_t n = v.integer();
      // A VT_I2 holding 7 becomes VT_I4. A VT_UI4 holding 4000000000 exceeds INT32_MAX and becomes
      // VT_I8.
      if (n >= INT32_MIN && n <= INT32_MAX) return Variant(static_cast<std::int32_t>(n));
      return Variant::i8(n);
    }
    case com::VT_R4:
    case com::VT_R8:
      return Variant(v.real());
    default:
      return v;
  }
}

}  // namespace

// The consumer's row buffer: one variant, length and status per bound column.
struct Recordset::Buffer {
  // The accessor's bindings address these fields by byte offset from slots.data(). The slots must
  // therefore be sized before the accessor is created and must never be resized while it exists.
  struct Slot {
    Variant value;
    DBLENGTH length = 0;
    oledb::DBSTATUS status = oledb::DBSTATUS_S_OK;
  };
  std::vector<Slot> slots;

  // For slot i, the value's offset is i * sizeof(Slot) plus the offset of value within Slot.
  std::size_t offsetOf(const void* part) const {
    return static_cast<std::size_t>(static_cast<const char*>(part) -
                                    reinterpret_cast<const char*>(slots.data()));
  }
  // Called before each GetData and after each batch. It releases the previous row's variants and
  // restores the OK status, so a column left unwritten reads as empty.
  void reset() {
    for (Slot& slot : slots) {
      slot.value = Variant();
      slot.length = 0;
      slot.status = oledb::DBSTATUS_S_OK;
    }
  }
};

// A Field with no owner returns a static empty name instead of indexing.
const std::u16string& Field::name() const {
  static const std::u16string none;
  return owner_ ? owner_->columns_[index_].name : none;
}

DBTYPE Field::type() const { return owner_ ? owner_->columns_[index_].type : oledb::DBTYPE_EMPTY; }

DBLENGTH Field::definedSize() const { return owner_ ? owner_->columns_[index_].size : 0; }

// Reads through the owner at each call, so a Field follows the recordset's current row and is
// empty at eof.
const Variant& Field::value() const {
  if (owner_ == nullptr || owner_->eof()) return emptyValue();
  return owner_->rows_[owner_->position_][index_];
}

Recordset::Recordset() = default;

Recordset::~Recordset() { close(); }

// Records the failure on the shared connection state; callers reach this only after open has set
// connection_.
HRESULT Recordset::fail(HRESULT code) { return connection_->fail(code); }

HRESULT Recordset::open(std::string_view sjisCommandText, Connection& connection,
                        CursorType cursorType, LockType lockType) {
  // The Shift-JIS text is converted to UTF-16 and passed to the UTF-16 overload.
  return open(std::u16string_view(text::sjisToUtf16(sjisCommandText)), connection, cursorType,
              lockType);
}

HRESULT Recordset::open(std::u16string_view commandText, Connection& connection,
                        CursorType cursorType, LockType lockType) {
  Connection::State& s = *connection.state_;
  s.begin();
  // An open recordset is refused before close runs, so its rowset and rows survive the failed
  // call.
  if (open_) return s.fail(adErrObjectOpen, u"the recordset is already open");
  // Clears whatever an earlier statement without a result set or a failed open left behind.
  close();
  // connection_ is set before the open-connection check, so later calls on a recordset whose open
  // failed still record their errors on this connection.
  connection_ = connection.state_;
  cursorType_ = cursorType;
  lockType_ = lockType;
  // recordsAffected_ stays -1 unless the statement returns no rowset.
  recordsAffected_ = -1;
  if (!connection.isOpen()) return s.fail(adErrObjectClosed, u"the connection is not open");
  // The provider takes its command as a NUL-terminated text: whatever follows a NUL would be
  // lost (an UPDATE would lose its WHERE clause), so such a command is not sent at all.
  if (const std::size_t nul = commandText.find(u'\0'); nul != std::u16string_view::npos) {
    return s.fail(DB_E_ERRORSINCOMMAND,
                  text::utf8ToUtf16("the command holds a NUL character (at character " +
                                    std::to_string(nul + 1) + "); it was not run"));
  }

  // The session is asked for IDBCreateCommand; isOpen above guarantees that it is not null.
  auto createCommand = com::ComPtr<com::IUnknown>(s.session.get()).as<oledb::IDBCreateCommand>();
  if (!createCommand) return fail(com::E_NOINTERFACE);
  com::ComPtr<com::IUnknown> commandObject;
  HRESULT hr = createCommand->CreateCommand(nullptr, oledb::ICommandText::kIid, commandObject.put());
  if (failed(hr)) return fail(hr);
  command_ = commandObject.as<oledb::ICommandText>();
  if (!command_) return fail(com::E_NOINTERFACE);

  // Scrolling cursors ask for bookmarks, as ADO does; the bookmark column is not a field.
  if (cursorType != adOpenForwardOnly) {
    if (auto properties = command_.as<oledb::ICommandProperties>()) {
      oledb::DBPROP bookmarks;
      bookmarks.dwPropertyID = oledb::DBPROP_BOOKMARKS;
      bookmarks.dwOptions = oledb::DBPROPOPTIONS_OPTIONAL;
      bookmarks.vValue = Variant(true);
      std::vector<oledb::DBPROPSET> sets(1);
      sets[0].guidPropertySet = oledb::DBPROPSET_ROWSET;
      sets[0].rgProperties.push_back(std::move(bookmarks));
      // An optional property that the provider cannot set is no failure.
      properties->SetProperties(sets);
    }
  }

  // The copy supplies the NUL terminator that a string_view does not promise.
  const std::u16string textCopy(commandText);
  com::clearErrorInfo();
  hr = command_->SetCommandText(oledb::DBGUID_DEFAULT, textCopy.c_str());
  if (failed(hr)) {
    fail(hr);
    // releaseRowset drops the command and leaves open_ false, so the recordset stays closed.
    releaseRowset();
    return hr;
  }

  com::ComPtr<com::IUnknown> result;
  oledb::DBROWCOUNT affected = -1;
  com::clearErrorInfo();
  hr = command_->Execute(nullptr, oledb::IRowset::kIid, nullptr, &affected, result.put());
  if (failed(hr)) {
    fail(hr);
    releaseRowset();
    return hr;
  }
  // This path returns S_OK with open_ false, so eof is true and moveNext reports
  // adErrObjectClosed; only recordsAffected_ is meaningful.
  if (!result) {
    // A statement without a result set: nothing to walk, only its count.
    recordsAffected_ = affected;
    releaseRowset();
    return S_OK;
  }
  rowset_ = result.as<oledb::IRowset>();
  if (!rowset_) {
    fail(com::E_NOINTERFACE);
    releaseRowset();
    return com::E_NOINTERFACE;
  }

  // The columns, without the bookmark: field 0 is the first column of the statement.
  auto columnsInfo = rowset_.as<oledb::IColumnsInfo>();
  if (!columnsInfo) {
    fail(com::E_NOINTERFACE);
    releaseRowset();
    return com::E_NOINTERFACE;
  }
  std::vector<oledb::DBCOLUMNINFO> infos;
  com::clearErrorInfo();
  hr = columnsInfo->GetColumnInfo(infos);
  if (failed(hr)) {
    fail(hr);
    releaseRowset();
    return hr;
  }
  for (const oledb::DBCOLUMNINFO& info : infos) {
    // Ordinal 0 and flagged bookmark columns are skipped, so columns_ holds only the statement's
    // own columns.
    if (info.iOrdinal == 0 || (info.dwFlags & oledb::DBCOLUMNFLAGS_ISBOOKMARK) != 0) continue;
    columns_.push_back(Column{info.name, info.wType, info.ulColumnSize, info.iOrdinal});
  }

  // Every column bound as a variant: the provider converts text to UTF-16 itself.
  buffer_ = std::make_unique<Buffer>();
  buffer_->slots.resize(columns_.size());
  // With no columns, no accessor is made and accessorHandle_ stays null. fetchBatch then skips
  // GetData, and each row is an empty vector.
  if (!columns_.empty()) {
    accessor_ = rowset_.as<oledb::IAccessor>();
    if (!accessor_) {
      fail(com::E_NOINTERFACE);
      releaseRowset();
      return com::E_NOINTERFACE;
    }
    std::vector<oledb::DBBINDING> bindings(columns_.size());
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      oledb::DBBINDING& b = bindings[i];
      const Buffer::Slot& slot = buffer_->slots[i];
      b.iOrdinal = columns_[i].ordinal;
      b.obValue = buffer_->offsetOf(&slot.value);
      b.obLength = buffer_->offsetOf(&slot.length);
      b.obStatus = buffer_->offsetOf(&slot.status);
      b.dwPart = oledb::DBPART_VALUE | oledb::DBPART_LENGTH | oledb::DBPART_STATUS;
      b.cbMaxLen = sizeof(Variant);
      b.wType = oledb::DBTYPE_VARIANT;
    }
    std::vector<oledb::DBBINDSTATUS> statuses(columns_.size());
    com::clearErrorInfo();
    // The row size passed is the whole slot array, matching the offsets computed above.
    hr = accessor_->CreateAccessor(oledb::DBACCESSOR_ROWDATA, bindings.size(), bindings.data(),
                                   sizeof(Buffer::Slot) * buffer_->slots.size(),
                                   &accessorHandle_, statuses.data());
    if (failed(hr)) {
      // Resetting the handle keeps releaseRowset from releasing a handle that was never created.
      accessorHandle_ = oledb::DB_NULL_HACCESSOR;
      fail(hr);
      releaseRowset();
      return hr;
    }
  }

  // A forward-only cursor on the server side fetches in batches; on the client side, or with any
  // other cursor type, every row is fetched now.
  cached_ = cursorType != adOpenForwardOnly || connection.cursorLocation() == adUseClient;
  open_ = true;
  endOfRowset_ = false;
  hr = cached_ ? fetchAll() : fetchBatch();
  if (failed(hr)) {
    // The fetch has already recorded its error; close discards the partial rows.
    close();
    return hr;
  }
  // empty_ is fixed here, and bof relies on it rather than on the position.
  empty_ = rows_.empty();
  return S_OK;
}

// Replaces rows_ with the next non-empty batch and moves position_ back to 0. rows_ ends empty
// only when the rowset is exhausted.
HRESULT Recordset::fetchBatch() {
  rows_.clear();
  position_ = 0;
  while (!endOfRowset_ && rows_.empty()) {
    std::vector<oledb::HROW> handles;
    com::clearErrorInfo();
    HRESULT hr = rowset_->GetNextRows(oledb::DB_NULL_HCHAPTER, 0, kBatchRows, handles);
    if (failed(hr)) return fail(hr);
    // Rows returned together with the end marker are still copied below before the loop stops.
    if (hr == oledb::DB_S_ENDOFROWSET || handles.empty()) endOfRowset_ = true;
    HRESULT dataResult = S_OK;
    for (oledb::HROW handle : handles) {
      buffer_->reset();
      if (accessorHandle_ != oledb::DB_NULL_HACCESSOR) {
        com::clearErrorInfo();
        dataResult = rowset_->GetData(handle, accessorHandle_, buffer_->slots.data());
        // After a GetData failure the rest of the batch is skipped, the handles are still
        // released, and rows_ is cleared below.
        if (failed(dataResult)) {
          fail(dataResult);
          break;
        }
      }
      std::vector<Variant> row;
      row.reserve(buffer_->slots.size());
      for (const Buffer::Slot& slot : buffer_->slots) row.push_back(normalise(slot.value, slot.status));
      rows_.push_back(std::move(row));
    }
    if (!handles.empty()) {
      // The handles are released only after their values have been copied into rows_.
      rowset_->ReleaseRows(handles.size(), handles.data(), nullptr, nullptr, nullptr);
    }
    buffer_->reset();
    if (failed(dataResult)) {
      rows_.clear();
      return dataResult;
    }
  }
  return S_OK;
}

// Calls fetchBatch until the end of the rowset, moving each batch into all, so rows_ ends with
// every row and position_ at 0.
HRESULT Recordset::fetchAll() {
  std::vector<std::vector<Variant>> all;
  while (!endOfRowset_) {
    const HRESULT hr = fetchBatch();
    if (failed(hr)) return hr;
    for (auto& row : rows_) all.push_back(std::move(row));
  }
  rows_ = std::move(all);
  position_ = 0;
  return S_OK;
}

// The accessor handle is released before the accessor interface. The buffer the bindings point
// into goes last.
void Recordset::releaseRowset() {
  if (accessor_ && accessorHandle_ != oledb::DB_NULL_HACCESSOR) {
    accessor_->ReleaseAccessor(accessorHandle_, nullptr);
  }
  accessorHandle_ = oledb::DB_NULL_HACCESSOR;
  accessor_.reset();
  rowset_.reset();
  command_.reset();
  buffer_.reset();
}

// connection_ is kept, so calls made after close still record their errors on the same connection.
void Recordset::close() {
  releaseRowset();
  columns_.clear();
  rows_.clear();
  position_ = 0;
  endOfRowset_ = false;
  cached_ = false;
  open_ = false;
  empty_ = false;
}

bool Recordset::eof() const { return !open_ || position_ >= rows_.size(); }

// bof is true only when the recordset is not open or was empty when opened; it does not track the
// position.
bool Recordset::bof() const { return !open_ || empty_; }

HRESULT Recordset::moveNext() {
  if (!connection_) return adErrObjectClosed;
  connection_->begin();
  if (!open_) return connection_->fail(adErrObjectClosed, u"the recordset is not open");
  // Moving past the end is an error rather than a no-op.
  if (eof()) return connection_->fail(adErrNoCurrentRecord, u"there is no current record");
  ++position_;
  // In a batch of 64 rows, moving from position 63 to 64 fetches the next batch. If none remains,
  // rows_ is empty and eof becomes true.
  if (position_ >= rows_.size() && !cached_) return fetchBatch();
  return S_OK;
}

HRESULT Recordset::moveFirst() {
  if (!connection_) return adErrObjectClosed;
  connection_->begin();
  if (!open_) return connection_->fail(adErrObjectClosed, u"the recordset is not open");
  // A cached recordset rewinds by moving its position only.
  if (cached_) {
    position_ = 0;
    return S_OK;
  }
  com::clearErrorInfo();
  // A batched recordset asks the provider to restart, then fetches the first batch again.
  const HRESULT hr = rowset_->RestartPosition(oledb::DB_NULL_HCHAPTER);
  if (failed(hr)) return fail(hr);
  endOfRowset_ = false;
  return fetchBatch();
}

std::ptrdiff_t Recordset::recordCount() const {
  // A batched recordset cannot know its total, so it reports -1.
  if (!open_ || !cached_) return -1;
  return static_cast<std::ptrdiff_t>(rows_.size());
}

Field Recordset::field(std::size_t index) const {
  if (index >= columns_.size()) return Field();
  return Field(this, index);
}

// Returns the first case-insensitive match, so of two columns with the same name only the first
// can be found by name.
std::ptrdiff_t Recordset::indexOf(std::u16string_view name) const {
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (equalsNoCase(columns_[i].name, name)) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

Field Recordset::field(std::u16string_view name) const {
  const std::ptrdiff_t index = indexOf(name);
  if (index < 0) return Field();
  return Field(this, static_cast<std::size_t>(index));
}

HRESULT Recordset::value(std::size_t index, Variant& out) {
  // out is cleared first, so every failure leaves it empty.
  out = Variant();
  if (!connection_) return adErrObjectClosed;
  connection_->begin();
  if (!open_) return connection_->fail(adErrObjectClosed, u"the recordset is not open");
  // The index is checked before eof, so a bad index reports adErrItemNotFound even past the last
  // row.
  if (index >= columns_.size()) {
    return connection_->fail(adErrItemNotFound,
                             u"no field number " + text::utf8ToUtf16(std::to_string(index)));
  }
  if (eof()) return connection_->fail(adErrNoCurrentRecord, u"there is no current record");
  out = rows_[position_][index];
  return S_OK;
}

HRESULT Recordset::value(std::u16string_view name, Variant& out) {
  out = Variant();
  if (!connection_) return adErrObjectClosed;
  const std::ptrdiff_t index = indexOf(name);
  // The error list is cleared here only on the failing path; the success path clears it inside
  // value(index).
  if (index < 0) {
    connection_->begin();
    return connection_->fail(adErrItemNotFound, u"no field named " + std::u16string(name));
  }
  return value(static_cast<std::size_t>(index), out);
}

}  // namespace qor::ado
