/*
 * Carries each table operation as one request-reply exchange with the table server's window. The
 * body is encoded, given a prefix of flags, format and conversation from the link state, and
 * placed in a shareable global memory block; the reply block is locked, split into header, return
 * code and data, then freed when its flags ask. Each wrapper builds its request struct, calls
 * exchange and decodes the reply data, and reply data that cannot be decoded is reported as no
 * reply. openTable keeps a bookkeeping record for a table when the reply's flag is set, numbered
 * in a process-wide map under a mutex and stored in bytes 6 to 9 of the TableHandle; a successful
 * closeTable erases it.
 */
#include "link/table_ops.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "link/link_log.h"
#include "platform/shell/shell.h"
#include "platform/winmsg/winmsg.h"

namespace qor::link {
namespace {

namespace w = qor::winmsg;

// Tries to lock a reply block before the user is asked whether to go on.
constexpr int kLockAttempts = 18;

// Bookkeeping records of open handles, by number.
struct BookkeepingTable {
  // Guards both records and next; every access in this file takes it.
  std::mutex mutex;
  std::map<std::uint32_t, TableBookkeeping> records;
  // Numbering starts at 1, so 0 in a handle means no record is kept and bookkeeping() finds
  // nothing.
  std::uint32_t next = 1;
};

BookkeepingTable& bookkeepingTable() {
  // A function-local static: built on first use, with thread-safe initialization.
  static BookkeepingTable table;
  return table;
}

void splitFileName(std::string_view file, std::string* name, std::string* extension) {
  // Splits at the last dot: "A.B.DBF" gives "A.B" and "DBF"; a name with no dot gets an empty
  // extension.
  const auto dot = file.rfind('.');
  if (dot == std::string_view::npos) {
    *name = std::string(file);
    extension->clear();
  } else {
    *name = std::string(file.substr(0, dot));
    *extension = std::string(file.substr(dot + 1));
  }
}

const char* operationName(std::uint16_t code) {
  switch (code) {
    case kMsgHello: return "Hello";
    case kMsgGoodbye: return "Goodbye";
    case kMsgOpenTable: return "Open";
    case kMsgReadRecords: return "Read";
    case kMsgWriteRecord: return "Write";
    case kMsgCloseTable: return "Close";
    case kMsgCreateTable: return "Create";
    case kMsgCreateIndex: return "CreateIndex";
    case kMsgFieldList: return "FieldList";
    case kMsgCountRecords: return "Count";
    case kMsgIndexKey: return "IndexKey";
    // Any other code is reported in messages as "Request".
    default: return "Request";
  }
}

// Allocates and fills a request block; 0 when memory cannot be had even after compacting.
HGLOBAL buildRequest(std::string_view body) {
  const std::size_t size = kRequestPrefixSize + body.size();
  const w::UINT flags = w::GMEM_MOVEABLE | w::GMEM_DDESHARE;
  HGLOBAL block = w::globalAlloc(flags, size);
  // One retry after compacting; if that also fails the shortage is logged and shown to the user.
  if (block == 0) {
    w::globalCompact(size);
    block = w::globalAlloc(flags, size);
  }
  if (block == 0) {
    char text[128];
    std::snprintf(text, sizeof text, "DBLIB:1000 Not enough memory for %s. Alloc= %d", "DDEAlloc",
                  static_cast<int>(size));
    logLine(text, 1000);
    shell::messageBox(text, "", shell::MB_OK | shell::MB_ICONSTOP);
    return 0;
  }
  auto* p = static_cast<char*>(w::globalLock(block));
  const LinkState& state = linkState();
  // The flag word is kBlockFlagRelease, the same flag readReply checks before it frees a reply.
  const std::string prefix = requestPrefix(
      {kBlockFlagRelease, static_cast<std::uint16_t>(state.ddeFormat)}, state.conversation);
  std::memcpy(p, prefix.data(), prefix.size());
  if (!body.empty()) std::memcpy(p + prefix.size(), body.data(), body.size());
  w::globalUnlock(block);
  return block;
}

// Locks a reply block, asking the user whether to go on after every 18 failed attempts.
const char* lockReply(HGLOBAL reply, std::uint16_t code) {
  for (;;) {
    // Eighteen tries per round; rounds repeat for as long as the user answers yes.
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
      if (const void* p = w::globalLock(reply)) return static_cast<const char*>(p);
    }
    char text[160];
    std::snprintf(text, sizeof text, "DBLIB:1001 Can't lock Gmem[%d:%ld:%4.4x] loc=%s",
                  static_cast<int>(code), static_cast<long>(w::globalSize(reply)),
                  static_cast<unsigned>(reply & 0xFFFF), operationName(code));
    logLine(text, 1001);
    if (shell::messageBox(text, "Retry ?", shell::MB_YESNO | shell::MB_ICONQUESTION) !=
        shell::IDYES) {
      return nullptr;
    }
  }
}

// Reads a reply block: header into the link state, return code, data. Frees the block when
// its flag word asks for it.
std::uint16_t readReply(HGLOBAL reply, std::uint16_t code, std::string* data,
                        std::uint32_t* helloConversation) {
  const char* p = lockReply(reply, code);
  if (p == nullptr) return kLinkNoReply;
  const std::string_view block(p, w::globalSize(reply));
  MessageHeader header;
  std::uint32_t conversation = 0;
  std::uint16_t rc = kLinkNoReply;
  std::string_view rest;
  // Hello replies carry the conversation before the code. When the block does not split, rc stays
  // kLinkNoReply, and data and the link state's header are left as they were.
  if (splitReply(block, code == kMsgHello, &header, &conversation, &rc, &rest)) {
    linkState().lastReplyHeader = header;
    data->assign(rest);
    if (helloConversation != nullptr) *helloConversation = conversation;
  }
  w::globalUnlock(reply);
  // The block is freed only when the reply's flag asks; otherwise it is left alone and the flags
  // are logged.
  if ((header.flags & kBlockFlagRelease) != 0) {
    w::globalFree(reply);
  } else {
    logLine("DDEFree Not GlobalFree", header.flags);
  }
  return rc;
}

// The one place that decides how undecodable reply data is reported: as no reply.
std::uint16_t malformedReply() { return kLinkNoReply; }

}  // namespace

ServerHandle TableHandle::server() const {
  ServerHandle h{};
  // The first eight bytes of a table handle are the server's own handle.
  std::memcpy(h.data(), bytes.data(), h.size());
  return h;
}

std::uint32_t TableHandle::bookkeeping() const {
  std::uint32_t v = 0;
  // Bytes 6 to 9 read as a 32-bit number low byte first: byte 9 ends up highest.
  for (int i = 3; i >= 0; --i) v = (v << 8) | bytes[static_cast<std::size_t>(6 + i)];
  return v;
}

const TableBookkeeping* bookkeeping(const TableHandle& handle) {
  auto& table = bookkeepingTable();
  std::lock_guard lock(table.mutex);
  auto it = table.records.find(handle.bookkeeping());
  // The pointer is to the map's entry, which stays where it is until closeTable erases it; an
  // unknown or 0 number gives nullptr.
  return it == table.records.end() ? nullptr : &it->second;
}

std::uint16_t exchange(HWND window, std::uint16_t code, std::string_view body,
                       std::string* data, std::uint32_t* helloConversation) {
  const HGLOBAL request = buildRequest(body);
  if (request == 0) return kLinkNoMemory;
  const HGLOBAL reply = sendRequest(window, request, code);
  // A window that sends nothing back is reported as no reply.
  if (reply == 0) return kLinkNoReply;
  return readReply(reply, code, data, helloConversation);
}

std::uint16_t hello(HWND window, std::string_view tableList, std::uint32_t* conversation) {
  std::string data;
  // The conversation number is taken from the hello reply, which carries it before the return
  // code.
  return exchange(window, kMsgHello, encode(HelloRequest{std::string(tableList)}), &data,
                  conversation);
}

std::uint16_t goodbye(HWND window) {
  std::string data;
  return exchange(window, kMsgGoodbye, {}, &data);
}

std::uint16_t openTable(HWND window, std::string_view table,
                        const std::vector<std::string>& indexes, TableHandle* handle,
                        std::vector<std::uint16_t>* indexNumbers) {
  OpenTableRequest request;
  request.table = std::string(table);
  // Every index is sent with value 0.
  for (const auto& name : indexes) request.indexes.push_back({name, 0});
  std::string data;
  const std::uint16_t rc = exchange(window, kMsgOpenTable, encode(request), &data);
  if (rc != kLinkOk) return rc;
  OpenTableReply reply;
  // The reply must hold one number per index sent.
  if (!decode(data, request.indexes.size(), &reply)) return malformedReply();

  // The server handle is copied first, then bytes 6 to 9 are overwritten with the record number,
  // which stays 0 when the flag is clear.
  handle->bytes.fill(0);
  std::memcpy(handle->bytes.data(), reply.handle.data(), reply.handle.size());
  std::uint32_t number = 0;
  if (reply.flag != 0) {
    TableBookkeeping record;
    splitFileName(table, &record.tableName, &record.tableExtension);
    // Only the first index's name and number are recorded.
    if (!indexes.empty()) splitFileName(indexes[0], &record.indexName, &record.indexExtension);
    if (!reply.indexNumbers.empty()) record.indexNumber = reply.indexNumbers[0];
    record.tableInfo = reply.tableInfo;
    auto& book = bookkeepingTable();
    std::lock_guard lock(book.mutex);
    number = book.next++;
    book.records.emplace(number, std::move(record));
  }
  for (int i = 0; i < 4; ++i) {
    handle->bytes[static_cast<std::size_t>(6 + i)] =
        static_cast<std::uint8_t>((number >> (8 * i)) & 0xFF);
  }
  if (indexNumbers != nullptr) *indexNumbers = reply.indexNumbers;
  return kLinkOk;
}

std::uint16_t readRecords(HWND window, const TableHandle& handle, ReadRecordsRequest request,
                          ReadRecordsReply* reply) {
  request.handle = handle.server();
  // A non-zero continuation forces the continued bit, as in 1 | kMatchContinued encoding as 0x81.
  if (request.continuation != 0) request.matchLength |= kMatchContinued;
  std::size_t recordLength = 0;
  // The bytes per record expected: the sum of the requested field lengths, such as 20 for a single
  // 'C' field of 20.
  for (const auto& f : request.fields) recordLength += f.length;
  std::string data;
  const std::uint16_t rc = exchange(window, kMsgReadRecords, encode(request), &data);
  // Link failures return quietly; a server error code is also shown in a box, such as "Ret=0x05".
  if (rc == kLinkNoReply || rc == kLinkNoMemory) return rc;
  if (rc != kLinkOk) {
    char text[32];
    std::snprintf(text, sizeof text, "Ret=0x%2.2x", static_cast<unsigned>(rc));
    shell::messageBox(text, "Kmatch Error", shell::MB_OK | shell::MB_ICONEXCLAMATION);
    return rc;
  }
  if (!decode(data, recordLength, reply)) return malformedReply();
  return kLinkOk;
}

std::uint16_t writeRecord(HWND window, const TableHandle& handle, std::uint16_t index,
                          std::uint32_t recno, std::uint16_t mode,
                          const std::vector<FieldDescriptor>& fields, std::string_view values,
                          std::uint32_t* recnoOut) {
  WriteRecordRequest request;
  request.handle = handle.server();
  request.index = index;
  request.recno = recno;
  request.mode = mode;
  request.fields = fields;
  // The word after the descriptor list is always 1 here.
  request.value = 1;
  request.values = std::string(values);
  std::string data;
  const std::uint16_t rc = exchange(window, kMsgWriteRecord, encode(request), &data);
  if (rc != kLinkOk) return rc;
  std::uint32_t written = 0;
  // The reply data is the number of the record written.
  if (!decodeRecordNumber(data, &written)) return malformedReply();
  if (recnoOut != nullptr) *recnoOut = written;
  return kLinkOk;
}

std::uint16_t closeTable(HWND window, TableHandle* handle, std::uint32_t argument) {
  std::string data;
  const std::uint16_t rc =
      exchange(window, kMsgCloseTable, encode(CloseTableRequest{handle->server(), argument}),
               &data);
  if (rc == kLinkOk) {
    auto& book = bookkeepingTable();
    std::lock_guard lock(book.mutex);
    // The record is erased only on success, so after a failed close bookkeeping() still finds it.
    book.records.erase(handle->bookkeeping());
  }
  return rc;
}

std::uint16_t fieldList(HWND window, const TableHandle& handle,
                        std::vector<FieldDescriptor>* slots) {
  FieldListRequest request;
  request.handle = handle.server();
  for (const auto& slot : *slots) {
    // Slots are sent up to the first one with an empty name; the reply's list is then decoded into
    // the same vector.
    if (slot.name.empty()) break;
    request.slots.push_back(slot);
  }
  std::string data;
  const std::uint16_t rc = exchange(window, kMsgFieldList, encode(request), &data);
  if (rc != kLinkOk) return rc;
  if (!decodeFieldList(data, slots)) return malformedReply();
  return kLinkOk;
}

std::uint16_t countRecords(HWND window, const TableHandle& handle, std::uint32_t* count) {
  std::string data;
  const std::uint16_t rc =
      exchange(window, kMsgCountRecords, encode(CountRecordsRequest{handle.server(), 0}), &data);
  if (rc != kLinkOk) return rc;
  return decodeCount(data, count) ? kLinkOk : malformedReply();
}

std::uint16_t indexKey(HWND window, const TableHandle& handle, std::uint16_t index,
                       std::uint16_t* keyLength, std::string* expression) {
  IndexKeyRequest request;
  request.handle = handle.server();
  request.index = index;
  // An empty name-sized buffer is sent in the request.
  request.buffer.assign(kNameSize, '\0');
  std::string data;
  const std::uint16_t rc = exchange(window, kMsgIndexKey, encode(request), &data);
  if (rc != kLinkOk) return rc;
  IndexKeyReply reply;
  if (!decode(data, &reply)) return malformedReply();
  *keyLength = reply.keyLength;
  *expression = reply.expression;
  return kLinkOk;
}

std::uint16_t createTable(HWND window, std::string_view table,
                          const std::vector<FieldDescriptor>& fields) {
  CreateTableRequest request;
  request.table = std::string(table);
  request.second.assign(kNameSize, '\0');
  // The word 3 follows the second name area, as it does in createIndex.
  request.value = 3;
  request.fields = fields;
  std::string data;
  // Only the return code matters; the reply data is not read.
  return exchange(window, kMsgCreateTable, encode(request), &data);
}

std::uint16_t createIndex(HWND window, std::string_view table, std::string_view index,
                          const std::vector<FieldDescriptor>& keyFields) {
  CreateIndexRequest request;
  request.table = std::string(table);
  request.index = std::string(index);
  request.value = 3;
  request.keyFields = keyFields;
  std::string data;
  return exchange(window, kMsgCreateIndex, encode(request), &data);
}

}  // namespace qor::link
