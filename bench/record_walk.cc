/*
 * Runs two read paths that the benchmarks time. RecordObjectWalk looks up its dispatch ids once in
 * create(), in the order of its enum, so call() can pick a member by enum value. walk() then reads
 * a range, optionally sets expandDO, moves to the top, and loops over property gets until MoveNext
 * stops answering 1. ProviderSession creates and initialises a data source, opens a session as
 * IDBCreateCommand, and hands that session to fetchAllRows, which runs a statement and pulls every
 * row through one accessor.
 */
#include "bench/record_walk.h"

#include "platform/oledb/properties.h"

namespace qor::bench {

using com::ComPtr;

bool RecordObjectWalk::create() {
  if (com::createInstance("QorDealObjectDll.Document", object_) != S_OK) return false;
  // These names must stay in the same order as the enum, because ids_ is indexed by enum value;
  // any name the object does not know makes create() fail.
  for (const char* name : {"dbfName", "CreateRowset", "ReadFromDB", "MoveTop", "MoveNext", "id",
                           "ncode", "vol", "expandDO"}) {
    com::DISPID id = 0;
    if (object_->GetIDsOfNames(std::u16string(name, name + std::char_traits<char>::length(name)),
                               &id) != S_OK) {
      return false;
    }
    ids_.push_back(id);
  }
  call(kDbfName, {com::Variant::i2(1)}, com::DISPATCH_PROPERTYPUT);
  // A table that failed to open shows in ReadFromDB's answer.
  call(kCreateRowset, {com::Variant(u"DNUM.NDX")});
  return true;
}

com::Variant RecordObjectWalk::call(std::size_t member, std::vector<com::Variant> args,
                                    std::uint16_t flags) {
  com::Variant result;
  com::EXCEPINFO exception;
  std::uint32_t argError = 0;
  // Invoke's HRESULT is discarded, so callers judge a call only by the Variant it returns.
  object_->Invoke(ids_[member], flags, args, &result, &exception, &argError);
  return result;
}

long long RecordObjectWalk::walk(const std::string& range, std::size_t* stops,
                                 std::int16_t expandDO) {
  const std::u16string request(range.begin(), range.end());
  const com::Variant read = call(kReadFromDB, {com::Variant(request)});
  // An answer that is not VT_I2, or is negative, counts as a failed read and ends the walk before
  // any cursor call.
  if (read.type() != com::VT_I2 || read.integer() < 0) return -1;
  if (expandDO != 0) call(kExpandDO, {com::Variant::i2(expandDO)}, com::DISPATCH_PROPERTYPUT);
  call(kMoveTop, {});
  std::size_t n = 0;
  double sink = 0;
  // The first element is read before any MoveNext, so the stop count is at least 1 even when
  // ReadFromDB answered 0.
  do {
    ++n;
    sink += static_cast<double>(call(kId, {}, com::DISPATCH_PROPERTYGET).integer());
    sink += static_cast<double>(call(kNcode, {}, com::DISPATCH_PROPERTYGET).integer());
    sink += call(kVol, {}, com::DISPATCH_PROPERTYGET).real();
  } while (call(kMoveNext, {}).integer() == 1);
  // The write to the volatile member keeps the compiler from dropping the gets.
  sink_ = sink;
  *stops = n;
  return read.integer();
}

bool ProviderSession::open(std::string* error) {
  ComPtr<com::IUnknown> sessionUnknown;
  if (failed(com::createInstance(kProviderProgId, source_)) || failed(source_->Initialize())) {
    *error = "cannot create and initialise the provider";
    return false;
  }
  auto creator = source_.as<oledb::IDBCreateSession>();
  // CreateSession is asked for IDBCreateCommand directly, and the result is narrowed again below.
  if (!creator || failed(creator->CreateSession(nullptr, oledb::IDBCreateCommand::kIid,
                                                sessionUnknown.put()))) {
    *error = "cannot open a session of the provider";
    return false;
  }
  session_ = sessionUnknown.as<oledb::IDBCreateCommand>();
  if (!session_) *error = "the provider's session has no IDBCreateCommand";
  return static_cast<bool>(session_);
}

long long ProviderSession::rows(const std::u16string& sql) {
  return fetchAllRows(session_.get(), sql);
}

long long fetchAllRows(oledb::IDBCreateCommand* session, const std::u16string& sql) {
  ComPtr<com::IUnknown> unknown;
  if (session->CreateCommand(nullptr, oledb::ICommandText::kIid, unknown.put()) != S_OK) return -1;
  auto command = unknown.as<oledb::ICommandText>();
  if (!command || command->SetCommandText(oledb::DBGUID_DEFAULT, sql.c_str()) != S_OK) return -1;
  ComPtr<com::IUnknown> result;
  if (command->Execute(nullptr, oledb::IRowset::kIid, nullptr, nullptr, result.put()) != S_OK) {
    return -1;
  }
  auto rowset = result.as<oledb::IRowset>();
  auto info = result.as<oledb::IColumnsInfo>();
  auto accessors = result.as<oledb::IAccessor>();
  if (!rowset || !info || !accessors) return -1;
  std::vector<oledb::DBCOLUMNINFO> columns;
  if (info->GetColumnInfo(columns) != S_OK) return -1;

  std::vector<oledb::DBBINDING> bindings;
  std::size_t offset = 0;
  for (const auto& c : columns) {
    oledb::DBBINDING b;
    b.iOrdinal = c.iOrdinal;
    b.wType = c.wType;
    // A string column gets one more byte for its terminator, so a DBTYPE_STR column of size 10
    // binds 11 bytes.
    b.cbMaxLen = c.wType == oledb::DBTYPE_STR ? c.ulColumnSize + 1 : c.ulColumnSize;
    b.dwPart = oledb::DBPART_VALUE | oledb::DBPART_LENGTH | oledb::DBPART_STATUS;
    // Each column takes status at its offset, length at +8, and value at +16, with the value area
    // rounded up to a multiple of 8. With cbMaxLen 11 that is 16 + 16 = 32 bytes, so the next
    // column starts 32 bytes later.
    b.obStatus = offset;
    b.obLength = offset + 8;
    b.obValue = offset + 16;
    offset += 16 + (b.cbMaxLen + 7) / 8 * 8;
    bindings.push_back(b);
  }
  oledb::HACCESSOR accessor = 0;
  if (accessors->CreateAccessor(oledb::DBACCESSOR_ROWDATA, bindings.size(), bindings.data(),
                                offset, &accessor, nullptr) != S_OK) {
    return -1;
  }
  // One buffer is reused for every row; only the row count is kept.
  std::vector<std::uint8_t> buffer(offset);
  long long rows = 0;
  std::vector<oledb::HROW> handles;
  for (;;) {
    // Rows come at most 100 per call and are released before the next batch is asked for.
    const HRESULT hr = rowset->GetNextRows(oledb::DB_NULL_HCHAPTER, 0, 100, handles);
    if (failed(hr)) return -1;
    for (oledb::HROW h : handles) {
      if (failed(rowset->GetData(h, accessor, buffer.data()))) return -1;
      ++rows;
    }
    if (!handles.empty()) {
      rowset->ReleaseRows(handles.size(), handles.data(), nullptr, nullptr, nullptr);
    }
    // The loop stops on DB_S_ENDOFROWSET or on an empty batch; any failed HRESULT returns -1 at
    // once.
    if (hr == oledb::DB_S_ENDOFROWSET || handles.empty()) break;
  }
  accessors->ReleaseAccessor(accessor, nullptr);
  return rows;
}

}  // namespace qor::bench
