// The consumer side of a data provider, shaped the way ADO shapes it: a Connection that
// creates a provider by its ProgID and opens a session, and a Recordset that runs one command
// and walks its rows. Everything reaches the provider through the OLE DB interfaces only.
//
// Every call that can fail returns its HRESULT and leaves an Error in the connection's
// errors(); a Recordset reports into the errors of the connection it was opened on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/automation/com.h"
#include "platform/automation/variant.h"
#include "platform/oledb/oledb.h"

namespace qor::ado {

using com::Variant;
using oledb::DBLENGTH;
using oledb::DBTYPE;

// Cursor locations, cursor types and lock types (the ADO values).
enum CursorLocation : int { adUseServer = 2, adUseClient = 3 };
enum CursorType : int {
  adOpenForwardOnly = 0,
  adOpenKeyset = 1,
  adOpenDynamic = 2,
  adOpenStatic = 3,
};
enum LockType : int {
  adLockReadOnly = 1,
  adLockPessimistic = 2,
  adLockOptimistic = 3,
  adLockBatchOptimistic = 4,
};

// Errors of the consumer itself (the ADO values).
constexpr HRESULT adErrItemNotFound = static_cast<HRESULT>(0x800A0CC1u);
constexpr HRESULT adErrNoCurrentRecord = static_cast<HRESULT>(0x800A0BCDu);
constexpr HRESULT adErrObjectClosed = static_cast<HRESULT>(0x800A0E78u);
constexpr HRESULT adErrObjectOpen = static_cast<HRESULT>(0x800A0E79u);
constexpr HRESULT adErrProviderNotFound = static_cast<HRESULT>(0x800A0E7Au);
constexpr HRESULT adErrInvalidConnection = static_cast<HRESULT>(0x800A0E7Du);

// The symbolic name of a result code ("DB_E_BADCOLUMNID"); empty for a code it does not know.
std::string_view errorName(HRESULT code);
// The display form: "DB_E_BADCOLUMNID (0x80040E11)", or "0x12345678" alone for an unknown code.
std::string errorDisplay(HRESULT code);

// One failure: its code, the description (the provider's own text when it left one, else
// the code's name or display form) and the source (the provider's ProgID when it said so).
struct Error {
  HRESULT code = S_OK;
  std::u16string description;
  std::u16string source;
};

// One keyword of a connection text.
struct ConnectionItem {
  std::string key;    // as written, blanks around it removed
  std::string value;  // quotes removed, doubled quotes inside made single
};

// Splits "Provider=NAME;Data Source=x;Password='a;b'" into its items. Keys are separated from
// values by '=', items by ';'; blanks around keys and unquoted values are ignored; a value may
// be enclosed in '"' or '\'' (then ';' and '=' are plain characters and a doubled quote stands
// for one); empty items are skipped. A key written twice keeps its last value. False with a
// reason in `error` for an item without '=', an empty key or an unterminated quote.
bool parseConnectionText(std::string_view text, std::vector<ConnectionItem>& items,
                         std::string& error);
// The value of `key` (compared without regard to case), null when absent.
const std::string* findConnectionItem(const std::vector<ConnectionItem>& items,
                                      std::string_view key);

class Recordset;

// A connection: one provider data source and one session on it.
class Connection {
 public:
  Connection();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Where cursors live. Stored and reported; set it before open().
  void setCursorLocation(CursorLocation location) { cursorLocation_ = location; }
  CursorLocation cursorLocation() const { return cursorLocation_; }

  // Parses the connection text (UTF-8), creates the provider named by "Provider" through
  // its ProgID, hands it the initialisation properties the text names ("Data Source",
  // "User ID", "Password", "Location", "Extended Properties", "Connect Timeout",
  // "Locale Identifier", "Persist Security Info", "Prompt"; other keys are left alone),
  // initialises it and creates a session. `userId` and `password`, when not empty, take the
  // place of the text's own. adErrObjectOpen when already open, adErrInvalidConnection for
  // a text that does not parse, adErrProviderNotFound when it names no provider, otherwise
  // the failing call's code.
  HRESULT open(std::string_view connectionText, std::string_view userId = {},
               std::string_view password = {});
  // Ends the session and uninitialises the provider. Recordsets still open keep their
  // rowsets until they are closed.
  void close();
  bool isOpen() const;

  // The errors of the last call that failed (cleared when a call starts).
  const std::vector<Error>& errors() const;
  // The most recent error, null when the last call succeeded.
  const Error* lastError() const;

  // The session object (null when closed).
  com::IUnknown* session() const;

 private:
  friend class Recordset;
  struct State;
  std::shared_ptr<State> state_;
  CursorLocation cursorLocation_ = adUseServer;
};

// One column of a recordset, read at the recordset's current row.
class Field {
 public:
  Field() = default;
  // False for a field asked for by a number or name that the recordset does not have.
  bool valid() const { return owner_ != nullptr; }
  const std::u16string& name() const;
  DBTYPE type() const;           // the column's DBTYPE
  DBLENGTH definedSize() const;  // the column's size as the provider reports it
  // The value at the current row: integers as VT_I4 (VT_I8 when they do not fit), reals as
  // VT_R8, text as VT_BSTR, booleans as VT_BOOL, bytes as a byte array, NULL as VT_EMPTY.
  // VT_EMPTY too when there is no current row.
  const Variant& value() const;

 private:
  friend class Recordset;
  Field(const Recordset* owner, std::size_t index) : owner_(owner), index_(index) {}
  const Recordset* owner_ = nullptr;
  std::size_t index_ = 0;
};

// The result of one command.
class Recordset {
 public:
  Recordset();
  ~Recordset();
  Recordset(const Recordset&) = delete;
  Recordset& operator=(const Recordset&) = delete;

  // Runs `commandText` on `connection` and positions on the first row. A forward-only cursor
  // fetches rows from the provider in batches as it moves; the other cursor types, and any
  // cursor of a client-side connection, read every row at open, so that recordCount() is
  // known. A command that returns no rowset succeeds with isOpen() false and its count in
  // recordsAffected(). adErrObjectOpen when already open, adErrObjectClosed when the
  // connection is not open, DB_E_ERRORSINCOMMAND for a command holding a NUL character
  // (nothing is sent to the provider), else the failing provider call's code.
  HRESULT open(std::u16string_view commandText, Connection& connection,
               CursorType cursorType = adOpenForwardOnly, LockType lockType = adLockReadOnly);
  // The same with the command in Shift-JIS.
  HRESULT open(std::string_view sjisCommandText, Connection& connection,
               CursorType cursorType = adOpenForwardOnly, LockType lockType = adLockReadOnly);
  // Releases the rowset and everything held for it.
  void close();
  bool isOpen() const { return open_; }

  CursorType cursorType() const { return cursorType_; }
  LockType lockType() const { return lockType_; }

  // Position. eof(): after the last row (also when there are none); bof(): before the first
  // (only for an empty recordset, since there is no moving backwards).
  bool eof() const;
  bool bof() const;
  // adErrNoCurrentRecord at eof(), adErrObjectClosed when closed, else the fetch's code.
  HRESULT moveNext();
  // Back to the first row: restarts the provider's rowset for a forward-only cursor.
  HRESULT moveFirst();
  // Rows in the result when known (cursors that read every row at open), else -1.
  std::ptrdiff_t recordCount() const;
  // Records touched by a command without rowset; -1 when the provider did not say.
  std::ptrdiff_t recordsAffected() const { return recordsAffected_; }

  // Fields, numbered from 0 without the provider's bookmark column.
  std::size_t fieldCount() const { return columns_.size(); }
  Field field(std::size_t index) const;
  // By name, without regard to case.
  Field field(std::u16string_view name) const;
  // The value of a field at the current row, with an error recorded when it cannot be read:
  // adErrItemNotFound for an unknown field, adErrNoCurrentRecord at eof().
  HRESULT value(std::size_t index, Variant& out);
  HRESULT value(std::u16string_view name, Variant& out);

 private:
  friend class Field;
  struct Column {
    std::u16string name;
    DBTYPE type = oledb::DBTYPE_EMPTY;
    DBLENGTH size = 0;
    oledb::DBORDINAL ordinal = 0;
  };
  struct Buffer;

  HRESULT fail(HRESULT code);
  HRESULT fetchBatch();
  HRESULT fetchAll();
  void releaseRowset();
  std::ptrdiff_t indexOf(std::u16string_view name) const;

  std::shared_ptr<Connection::State> connection_;
  com::ComPtr<oledb::ICommandText> command_;
  com::ComPtr<oledb::IRowset> rowset_;
  com::ComPtr<oledb::IAccessor> accessor_;
  oledb::HACCESSOR accessorHandle_ = oledb::DB_NULL_HACCESSOR;
  std::unique_ptr<Buffer> buffer_;
  std::vector<Column> columns_;
  // Rows fetched and not yet passed (all rows for a cached cursor), the current one at
  // `position_`.
  std::vector<std::vector<Variant>> rows_;
  std::size_t position_ = 0;
  bool endOfRowset_ = false;
  bool cached_ = false;
  bool open_ = false;
  bool empty_ = false;
  CursorType cursorType_ = adOpenForwardOnly;
  LockType lockType_ = adLockReadOnly;
  std::ptrdiff_t recordsAffected_ = -1;
};

}  // namespace qor::ado
