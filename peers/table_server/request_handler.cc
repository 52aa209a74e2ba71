/*
 * Answers the table server's request blocks for each client. handle() splits a block into header,
 * conversation number and body, accepts hello from anyone, and passes every other code to
 * answer(), which has one method per code. Each method decodes its body, resolves the handle and
 * returns an encoded reply. Shared state lives across requests: conversations_ maps client to
 * conversation number, and handles_ maps a handle number to its client, table, index slots and
 * last key-read position. salt_ is mixed into every handle's check bytes. Handles close on
 * goodbye, on closeTable and in the destructor, each time returning the index slots and the table
 * to the store.
 */
#include "peers/table_server/request_handler.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "link/bulk_import.h"
#include "link/field_codec.h"
#include "link/group_write_codec.h"
#include "link/served_directory.h"
#include "link/verify_table.h"
#include "platform/text/text.h"

namespace qor::tabur {
namespace {

using link::FieldDescriptor;

// A reply never carries more than this many bytes of records, whatever the maximum asked.
constexpr std::size_t kMaxReplyBytes = 4u << 20;

// The handle's first four bytes, little-endian, as openTable writes them.
std::uint32_t handleNumber(const link::ServerHandle& h) {
  return static_cast<std::uint32_t>(h[0]) | (static_cast<std::uint32_t>(h[1]) << 8) |
         (static_cast<std::uint32_t>(h[2]) << 16) | (static_cast<std::uint32_t>(h[3]) << 24);
}

// Bytes 4 and 5 of the handle, little-endian: the check that find() compares with salt_.
std::uint16_t handleCheck(const link::ServerHandle& h) {
  return static_cast<std::uint16_t>(h[4] | (h[5] << 8));
}

// Little-endian into bytes that must already exist; tableInfo is sized before these are called.
void putU16(std::string& s, std::size_t at, std::uint16_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>(v >> 8);
}

void putU32(std::string& s, std::size_t at, std::uint32_t v) {
  putU16(s, at, static_cast<std::uint16_t>(v & 0xFFFF));
  putU16(s, at + 2, static_cast<std::uint16_t>(v >> 16));
}

FieldDescriptor descriptorOf(const FieldDef& f) {
  return FieldDescriptor::of(f.name, f.type, f.length, f.decimals);
}

// The bytes a field of a new record holds before a value is written to it: blanks for the
// text letters, an empty packed text for P, zero for the binary letters.
char blankByte(char type) {
  switch (type) {
    case 'C':
    case 'N':
    case 'Y':
      return ' ';
    case 'P':
      return static_cast<char>(0xFF);
    default:
      return '\0';
  }
}

// Maps requested descriptors onto the table's fields; every one must name a field of the
// same type and length.
ServerCode mapFields(const Table& table, const std::vector<FieldDescriptor>& wanted,
                     std::vector<int>* numbers) {
  // On an error the vector may hold the numbers mapped so far; callers return the error and drop
  // it.
  numbers->clear();
  const auto& fields = table.fields();
  for (const auto& d : wanted) {
    const int n = table.fieldNumber(d.name);
    if (n < 0) return kErrBadField;
    const FieldDef& f = fields[static_cast<std::size_t>(n)];
    // Only the requested letter is upper-cased, so 'c' matches a C field. Lengths must agree
    // because writeRecord copies each value at the requested length into the field's place.
    if (f.length != d.length ||
        std::toupper(static_cast<unsigned char>(d.type)) != static_cast<unsigned char>(f.type)) {
      return kErrBadField;
    }
    numbers->push_back(n);
  }
  return kOk;
}

}  // namespace

// A random salt, so the check bytes of a handle most likely differ from one handler instance to
// the next.
RequestHandler::RequestHandler(TableStore& store, std::uint16_t format)
    : store_(store), format_(format) {
  std::random_device rd;
  salt_ = static_cast<std::uint16_t>(rd());
}

// closeHandle() erases the entry, so the map shrinks each pass until every table and index slot is
// handed back.
RequestHandler::~RequestHandler() {
  while (!handles_.empty()) closeHandle(handles_.begin()->first);
}

std::vector<std::uint64_t> RequestHandler::clients() const {
  std::vector<std::uint64_t> out;
  for (const auto& [client, number] : conversations_) out.push_back(client);
  return out;
}

// The reply head carries the code and format; any data follows it unchanged.
std::string RequestHandler::reply(std::uint16_t code, std::string_view data) const {
  std::string block;
  block.reserve(link::kHeaderSize + 2 + data.size());
  block = link::replyHead({link::kBlockFlagRelease, format_}, code);
  block.append(data);
  return block;
}

std::string RequestHandler::handle(std::uint64_t client, std::uint16_t code,
                                   std::string_view block) {
  link::MessageHeader header;
  std::uint32_t conversation = 0;
  std::string_view body;
  // A hello that cannot be split still gets a hello-shaped reply, with conversation 0 and the
  // error code.
  if (!link::splitRequest(block, &header, &conversation, &body)) {
    return code == link::kMsgHello ? link::helloReply({link::kBlockFlagRelease, format_}, 0,
                                                      kErrBadRequest)
                                   : reply(kErrBadRequest);
  }
  if (code == link::kMsgHello) {
    link::HelloRequest r;
    // The hello body is decoded only to check its form; none of its fields is used.
    if (!link::decode(body, &r)) {
      return link::helloReply({link::kBlockFlagRelease, format_}, 0, kErrBadRequest);
    }
    return hello(client);
  }
  // Every other request belongs to the conversation its client opened with hello.
  auto it = conversations_.find(client);
  // A client must quote the conversation number hello gave it; any other number, or no hello, is a
  // bad request.
  if (it == conversations_.end() || it->second != conversation) return reply(kErrBadRequest);
  return answer(client, code, body);
}

std::string RequestHandler::answer(std::uint64_t client, std::uint16_t code,
                                   std::string_view body) {
  switch (code) {
    case link::kMsgGoodbye:
      if (!body.empty()) return reply(kErrBadRequest);
      // Closes every handle the client holds and forgets its conversation, so a later request
      // needs a new hello.
      endConversation(client);
      return reply(kOk);
    case link::kMsgOpenTable: return openTable(client, body);
    case link::kMsgReadRecords: return readRecords(client, body);
    case link::kMsgWriteRecord: return writeRecord(client, body);
    case link::kMsgCloseTable: return closeTable(client, body);
    case link::kMsgFieldList: return fieldList(client, body);
    case link::kMsgCountRecords: return countRecords(client, body);
    case link::kMsgIndexKey: return indexKey(client, body);
    case link::kMsgCreateTable: return createTable(body);
    case link::kMsgCreateIndex: return createIndex(body);
    // The tools' own request (tabur-admin check); no client of the table operations sends it.
    case link::kMsgVerifyTable: return verifyTable(client, body);
    // The import's own requests (tabur-admin import).
    case link::kMsgBulkAppend: return bulkAppend(client, body);
    case link::kMsgPlaceImport:
    case link::kMsgDiscardImport: return importFiles(code, body);
    // A visit's records written all or nothing, when they are still as the writer read them.
    case link::kMsgWriteGroup: return writeGroup(client, body);
    // The directory served, for messages that name where a table was looked for.
    case link::kMsgServedDirectory:
      if (!body.empty()) return reply(kErrBadRequest);
      return reply(kOk, link::encodeServedDirectory(store_.dataDir().string()));
    default: return reply(kErrUnknownOp);
  }
}

std::string RequestHandler::hello(std::uint64_t client) {
  // try_emplace leaves an existing entry alone: a repeated hello gets the same number back and the
  // counter does not move.
  auto [it, added] = conversations_.try_emplace(client, nextConversation_);
  if (added) ++nextConversation_;
  return link::helloReply({link::kBlockFlagRelease, format_}, it->second, kOk);
}

void RequestHandler::endConversation(std::uint64_t client) {
  // The numbers are gathered first because closeHandle() erases from handles_, which would break a
  // loop over it.
  std::vector<std::uint32_t> mine;
  for (const auto& [number, h] : handles_) {
    if (h.client == client) mine.push_back(number);
  }
  for (auto number : mine) closeHandle(number);
  conversations_.erase(client);
}

void RequestHandler::closeHandle(std::uint32_t number) {
  auto it = handles_.find(number);
  if (it == handles_.end()) return;
  for (int slot : it->second.slots) it->second.table->closeIndex(slot);
  store_.release(it->second.table);
  handles_.erase(it);
}

RequestHandler::OpenHandle* RequestHandler::find(std::uint64_t client,
                                                 const link::ServerHandle& handle) {
  // A handle counts only if it exists, belongs to the asking client and carries the right check.
  // E.g. salt 0x1234 and number 5 need check 0x1234 ^ 0x0005 = 0x1231.
  const std::uint32_t number = handleNumber(handle);
  auto it = handles_.find(number);
  if (it == handles_.end() || it->second.client != client) return nullptr;
  if (handleCheck(handle) != static_cast<std::uint16_t>(salt_ ^ (number & 0xFFFF))) {
    return nullptr;
  }
  return &it->second;
}

std::string RequestHandler::openTable(std::uint64_t client, std::string_view body) {
  link::OpenTableRequest r;
  if (!link::decode(body, &r)) return reply(kErrBadRequest);
  std::shared_ptr<Table> table;
  ServerCode rc = store_.openTable(r.table, &table);
  if (rc != kOk) return reply(rc);

  OpenHandle h;
  h.client = client;
  h.table = table;
  for (const auto& index : r.indexes) {
    int slot = -1;
    rc = table->openIndex(index.name, &slot);
    // An index that fails to open undoes the slots opened so far and the table reference, so no
    // half-open handle remains.
    if (rc != kOk) {
      for (int s : h.slots) table->closeIndex(s);
      store_.release(table);
      return reply(rc);
    }
    h.slots.push_back(slot);
  }

  // Numbers only increase, so a closed handle's number is not given out again while this handler
  // lives.
  const std::uint32_t number = nextHandle_++;
  link::OpenTableReply out;
  const std::uint16_t check = static_cast<std::uint16_t>(salt_ ^ (number & 0xFFFF));
  for (int i = 0; i < 4; ++i) out.handle[static_cast<std::size_t>(i)] =
      static_cast<std::uint8_t>((number >> (8 * i)) & 0xFF);
  out.handle[4] = static_cast<std::uint8_t>(check & 0xFF);
  out.handle[5] = static_cast<std::uint8_t>(check >> 8);
  // The client names indexes 1..n, mapped to slots[k - 1]; 0 is kept for reads by record number.
  for (std::size_t k = 1; k <= h.slots.size(); ++k) {
    out.indexNumbers.push_back(static_cast<std::uint16_t>(k));
  }
  // Table information: record count, record length, field count, then the file name.
  out.flag = 1;
  // Layout: record count (4 bytes) at 0, record length (2) at 4, field count (2) at 6, the file
  // name from 8, cut at 64 bytes; other bytes stay NUL.
  out.tableInfo.assign(link::kTableInfoSize, '\0');
  putU32(out.tableInfo, 0, table->recordCount());
  putU16(out.tableInfo, 4, table->recordLength());
  putU16(out.tableInfo, 6, static_cast<std::uint16_t>(table->fields().size()));
  const std::string& file = table->fileName();
  std::memcpy(out.tableInfo.data() + 8, file.data(), std::min<std::size_t>(file.size(), 64));
  handles_.emplace(number, std::move(h));
  return reply(kOk, link::encode(out));
}

std::string RequestHandler::readRecords(std::uint64_t client, std::string_view body) {
  link::ReadRecordsRequest r;
  if (!link::decode(body, &r)) return reply(kErrBadRequest);
  OpenHandle* h = find(client, r.handle);
  if (h == nullptr) return reply(kErrBadHandle);
  std::vector<int> fields;
  // No fields asked for means every field in table order, and the reply then describes them (the
  // builder's describe flag).
  if (r.fields.empty()) {
    for (std::size_t i = 0; i < h->table->fields().size(); ++i) {
      fields.push_back(static_cast<int>(i));
    }
  } else if (ServerCode rc = mapFields(*h->table, r.fields, &fields); rc != kOk) {
    return reply(rc);
  }
  if (r.index == 0) return readByRecordNumbers(*h, r, fields);
  // An index number above those opened with the handle is refused like an unknown handle.
  if (r.index > h->slots.size()) return reply(kErrBadHandle);
  return readByKey(*h, h->slots[r.index - 1u], r, fields);
}

namespace {

// Builds a read reply record by record, keeping to the size limit. Records are written
// straight into the reply's bytes (the layout of link::ReadRecordsReply): the count, the
// flag and the descriptors first, the count filled in at the end.
class ReadReplyBuilder {
 public:
  // The head is encoded with a count of zero and take() patches it. Each record then costs its
  // 4-byte number plus imageLength_, the sum of the chosen field lengths.
  ReadReplyBuilder(const Table& table, const std::vector<int>& fields, bool describe)
      : table_(table), fields_(fields) {
    link::ReadRecordsReply head;
    if (describe) {
      head.flag = 1;
      for (int n : fields) {
        head.fields.push_back(descriptorOf(table.fields()[static_cast<std::size_t>(n)]));
      }
    }
    out_ = link::encode(head);
    for (int n : fields) imageLength_ += table.fields()[static_cast<std::size_t>(n)].length;
  }
  void reserve(std::size_t records) {
    // Capped at the reply limit, so a huge maximum asked for does not reserve more than a reply
    // can hold.
    out_.reserve(out_.size() + std::min(records * (imageLength_ + 4), kMaxReplyBytes));
  }
  bool full(std::size_t maxRecords) const {
    // Stops before the record that would pass 4 MiB. With 1000-byte images each record costs 1004
    // bytes, so 4177 fit (4193708 bytes) and the 4178th does not.
    return count_ >= maxRecords || (count_ + 1) * (imageLength_ + 4) > kMaxReplyBytes;
  }
  void add(std::uint32_t recno, const std::string& record) {
    // The record number as four little-endian bytes, then the chosen fields' bytes in the order
    // asked for.
    out_.append(link::littleEndian(recno, 4));
    for (int n : fields_) {
      const auto& f = table_.fields()[static_cast<std::size_t>(n)];
      out_.append(record, table_.fieldOffset(n), f.length);
    }
    ++count_;
  }
  std::string take() {
    // The count goes into the reply's first two bytes, little-endian; higher bits are not written.
    out_[0] = static_cast<char>(count_ & 0xFF);
    out_[1] = static_cast<char>((count_ >> 8) & 0xFF);
    return std::move(out_);
  }

 private:
  const Table& table_;
  const std::vector<int>& fields_;
  std::string out_;
  std::size_t count_ = 0;
  std::size_t imageLength_ = 0;
};

}  // namespace

std::string RequestHandler::readByRecordNumbers(OpenHandle& h, const link::ReadRecordsRequest& r,
                                                const std::vector<int>& fields) {
  ReadReplyBuilder out(*h.table, fields, r.fields.empty());
  std::string record;
  // The key area holds 4-byte little-endian record numbers. Zero, numbers past the end, unreadable
  // and deleted records are all skipped without an error.
  for (std::size_t i = 0; i < link::kMaxRecordNumbersPerRead; ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(r.keyArea.data() + 4 * i);
    const std::uint32_t recno = p[0] | (p[1] << 8) | (p[2] << 16) |
                                (static_cast<std::uint32_t>(p[3]) << 24);
    if (recno == 0 || recno > h.table->recordCount()) continue;
    bool deleted = false;
    if (h.table->read(recno, &record, &deleted) != kOk || deleted) continue;
    if (out.full(link::kMaxRecordNumbersPerRead)) break;
    out.add(recno, record);
  }
  return reply(kOk, out.take());
}

std::string RequestHandler::readByKey(OpenHandle& h, int slot, const link::ReadRecordsRequest& r,
                                      const std::vector<int>& fields) {
  const Table& table = *h.table;
  const IndexInfo* info = table.index(slot);
  if (info == nullptr) return reply(kErrBadHandle);
  const std::size_t keyLength = info->keyLength;
  // Bits above the low byte and the continued flag are masked off, then capped at the key length.
  // A length of 6 on a 4-byte key matches 4 bytes.
  const std::size_t match =
      std::min<std::size_t>(r.matchLength & ~link::kMatchContinued & 0xFFu, keyLength);
  // Range mode: either range byte set means entries are taken by their first key byte between
  // rangeLow and rangeHigh.
  const bool ranged = r.rangeLow != 0 || r.rangeHigh != 0;
  const std::string_view keyArea(r.keyArea);

  // Where to start: after the last record received, or at the first entry not below the key
  // area (with range bytes: not below the low range byte).
  IndexEntry entry;
  bool found = false;
  if (r.continuation != 0) {
    // When this handle's last key read on the same slot ended at the continuation record, h.last
    // resumes the walk. Otherwise the position is rebuilt from the record's key as now stored.
    if (h.lastSlot == slot && h.last.recno == r.continuation) {
      found = table.next(slot, h.last, &entry);
    } else {
      std::string record;
      bool deleted = false;
      if (table.read(r.continuation, &record, &deleted) != kOk) return reply(kErrBadRecord);
      found = table.next(slot, IndexEntry{table.keyOf(slot, record), r.continuation}, &entry);
    }
  } else if (ranged) {
    // A one-byte key is a prefix, so the seek lands on the first entry whose first byte is at
    // least rangeLow.
    found = table.seek(slot, std::string(1, static_cast<char>(r.rangeLow)), 0, &entry);
  } else {
    // Cut to the key length; a shorter key area seeks as a prefix, below every entry that starts
    // with it.
    found = table.seek(slot, keyArea.substr(0, std::min(keyLength, keyArea.size())), 0, &entry);
  }

  ReadReplyBuilder out(table, fields, r.fields.empty());
  out.reserve(r.maxRecords);
  std::string record;
  for (; found && !out.full(r.maxRecords); found = table.next(slot, entry, &entry)) {
    const std::string_view key(entry.key);
    if (ranged) {
      const auto first = static_cast<unsigned char>(key.empty() ? 0 : key[0]);
      // Entries are sorted by key, so a first byte above rangeHigh ends the scan. A mismatch in
      // bytes 1..match-1 is only skipped, since later entries with other first bytes may still
      // match.
      if (first > r.rangeHigh) break;
      if (first < r.rangeLow) continue;
      if (match > 1 && key.substr(1, match - 1) != keyArea.substr(1, match - 1)) continue;
    } else if (match > 0 && key.substr(0, match) != keyArea.substr(0, match)) {
      break;
    }
    bool deleted = false;
    // Deleted records are passed over without ending the scan. h.last moves only with records
    // sent, so a continuation resumes after the last record the client got.
    if (table.read(entry.recno, &record, &deleted) != kOk || deleted) continue;
    out.add(entry.recno, record);
    h.lastSlot = slot;
    h.last = entry;
  }
  return reply(kOk, out.take());
}

std::string RequestHandler::writeRecord(std::uint64_t client, std::string_view body) {
  link::WriteRecordRequest r;
  if (!link::decode(body, &r)) return reply(kErrBadRequest);
  OpenHandle* h = find(client, r.handle);
  if (h == nullptr) return reply(kErrBadHandle);
  Table& table = *h->table;
  std::vector<int> fields;
  if (ServerCode rc = mapFields(table, r.fields, &fields); rc != kOk) return reply(rc);

  std::string record;
  std::uint32_t recno = r.recno;
  ServerCode rc = kOk;
  // A new record starts as blanks, then each field gets its own blank byte; bytes outside the
  // fields stay ' '.
  if (r.mode == link::kWriteAppend) {
    record.assign(table.recordLength(), ' ');
    for (std::size_t i = 0; i < table.fields().size(); ++i) {
      const auto& f = table.fields()[i];
      std::fill_n(record.begin() + static_cast<std::ptrdiff_t>(table.fieldOffset(static_cast<int>(i))),
                  f.length, blankByte(f.type));
    }
  } else if (r.mode == link::kWriteFields || r.mode == link::kWriteRecord ||
             r.mode == link::kWriteDelete) {
    bool deleted = false;
    rc = table.read(recno, &record, &deleted);
    if (rc != kOk) return reply(rc);
    // Changing fields of a deleted record is refused, while a whole-record write (kWriteRecord)
    // over it is let through.
    if (deleted && r.mode == link::kWriteFields) return reply(kErrDeleted);
    if (r.mode == link::kWriteDelete) {
      // Through the group path (without its journal): a write the file system refuses is
      // taken back whole and the table stays as it was.
      std::vector<std::uint32_t> written;
      // Deleting an already deleted record changes nothing and still answers kOk with its number.
      if (!deleted) {
        rc = table.applyGroup({GroupChange{GroupChange::kDelete, recno, {}}}, false, &written);
      }
      return reply(rc, link::encodeRecordNumber(rc == kOk ? recno : 0));
    }
  } else {
    return reply(kErrBadRequest);
  }

  // The values are laid end to end in request order, each the length mapFields checked against the
  // table.
  std::size_t at = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::size_t length = r.fields[i].length;
    record.replace(table.fieldOffset(fields[i]), length, r.values, at, length);
    at += length;
  }
  // A write the client is told succeeded must outlive the server: the group path writes the
  // table through, and takes a refused write back whole.
  std::vector<std::uint32_t> written;
  rc = table.applyGroup({GroupChange{r.mode == link::kWriteAppend ? GroupChange::kAppend
                                                                  : GroupChange::kOverwrite,
                                     recno, record}},
                        false, &written);
  // An append learns its new number from `written`; an overwrite keeps the number asked for.
  if (rc == kOk && !written.empty()) recno = written.front();
  return reply(rc, link::encodeRecordNumber(rc == kOk ? recno : 0));
}

std::string RequestHandler::closeTable(std::uint64_t client, std::string_view body) {
  link::CloseTableRequest r;
  if (!link::decode(body, &r)) return reply(kErrBadRequest);
  // find() checks owner and check bytes first, so a client cannot close another client's handle by
  // its number.
  if (find(client, r.handle) == nullptr) return reply(kErrBadHandle);
  closeHandle(handleNumber(r.handle));
  return reply(kOk);
}

std::string RequestHandler::fieldList(std::uint64_t client, std::string_view body) {
  link::FieldListRequest r;
  if (!link::decode(body, &r)) return reply(kErrBadRequest);
  OpenHandle* h = find(client, r.handle);
  if (h == nullptr) return reply(kErrBadHandle);
  std::vector<FieldDescriptor> out;
  // No names means every field; otherwise one unknown name fails the whole request.
  if (r.slots.empty()) {
    for (const auto& f : h->table->fields()) out.push_back(descriptorOf(f));
  } else {
    for (const auto& slot : r.slots) {
      const int n = h->table->fieldNumber(slot.name);
      if (n < 0) return reply(kErrBadField);
      out.push_back(descriptorOf(h->table->fields()[static_cast<std::size_t>(n)]));
    }
  }
  return reply(kOk, link::encodeFieldList(out));
}

std::string RequestHandler::countRecords(std::uint64_t client, std::string_view body) {
  link::CountRecordsRequest r;
  if (!link::decode(body, &r)) return reply(kErrBadRequest);
  OpenHandle* h = find(client, r.handle);
  if (h == nullptr) return reply(kErrBadHandle);
  return reply(kOk, link::encodeCount(h->table->recordCount()));
}

std::string RequestHandler::indexKey(std::uint64_t client, std::string_view body) {
  link::IndexKeyRequest r;
  if (!link::decode(body, &r)) return reply(kErrBadRequest);
  OpenHandle* h = find(client, r.handle);
  if (h == nullptr) return reply(kErrBadHandle);
  // Index numbers count from 1, as openTable hands them out.
  if (r.index == 0 || r.index > h->slots.size()) return reply(kErrBadHandle);
  const IndexInfo* info = h->table->index(h->slots[r.index - 1u]);
  if (info == nullptr) return reply(kErrBadHandle);
  link::IndexKeyReply out;
  out.keyLength = info->keyLength;
  // The expression is the key field names joined by single spaces.
  for (const auto& name : info->keyFields) {
    if (!out.expression.empty()) out.expression += ' ';
    out.expression += name;
  }
  return reply(kOk, link::encode(out));
}

std::string RequestHandler::createTable(std::string_view body) {
  link::CreateTableRequest r;
  if (!link::decode(body, &r) || r.fields.empty()) return reply(kErrBadRequest);
  std::vector<FieldDef> fields;
  for (const auto& d : r.fields) {
    FieldDef f;
    // Names are upper-cased (Shift JIS aware) and type letters upper-cased before the store
    // creates the table; extra[0] becomes the decimals.
    f.name = text::toUpperSjis(d.name);
    f.type = static_cast<char>(std::toupper(static_cast<unsigned char>(d.type)));
    f.length = d.length;
    f.decimals = d.extra[0];
    fields.push_back(std::move(f));
  }
  return reply(store_.createTable(r.table, fields));
}

std::string RequestHandler::createIndex(std::string_view body) {
  link::CreateIndexRequest r;
  if (!link::decode(body, &r) || r.keyFields.empty()) return reply(kErrBadRequest);
  std::vector<std::string> names;
  for (const auto& d : r.keyFields) names.push_back(d.name);
  return reply(store_.createIndex(r.table, r.index, names));
}

// Verifies the table and the indexes opened with the handle against the files themselves.
// Problems found are the reply's content, not a failure of the request.
std::string RequestHandler::verifyTable(std::uint64_t client, std::string_view body) {
  link::VerifyTableRequest r;
  if (!link::decode(body, &r)) return reply(kErrBadRequest);
  OpenHandle* h = find(client, r.handle);
  if (h == nullptr) return reply(kErrBadHandle);
  link::VerifyTableReply out;
  // The check's findings and live-record count go back in the reply whatever they are.
  h->table->check(h->slots, &out.problems, &out.liveRecords);
  return reply(kOk, link::encode(out));
}

// Appends the request's records in order and writes them through once, at the end: the
// import's records at the speed of the table file rather than one exchange each.
std::string RequestHandler::bulkAppend(std::uint64_t client, std::string_view body) {
  // The body starts with a handle encoded as in a verify request. Those bytes alone are decoded
  // first to find the table, whose record length is needed to decode the rest.
  link::VerifyTableRequest head;
  if (body.size() < head.handle.size() || !link::decode(body.substr(0, head.handle.size()), &head)) {
    return reply(kErrBadRequest);
  }
  OpenHandle* h = find(client, head.handle);
  if (h == nullptr) return reply(kErrBadHandle);
  Table& table = *h->table;
  // Images leave out the record's first byte; each is copied to offset 1 and byte 0 stays ' '.
  const std::size_t length = table.recordLength() - 1u;
  link::BulkAppendRequest r;
  if (!link::decode(body, length, &r)) return reply(kErrBadRequest);
  std::string record(table.recordLength(), ' ');
  std::uint32_t recno = 0;
  ServerCode rc = kOk;
  // Appending stops at the first failure; records already appended remain. The write-through runs
  // either way, and its error is reported only if every append succeeded.
  for (std::uint32_t i = 0; i < r.count && rc == kOk; ++i) {
    record.replace(1, length, r.images, static_cast<std::size_t>(i) * length, length);
    rc = table.append(record, &recno);
  }
  const ServerCode written = table.writeThroughRecords();
  if (rc == kOk) rc = written;
  return reply(rc, link::encodeRecordNumber(rc == kOk ? recno : 0));
}

// Applies a group of writes all or nothing, after comparing what the writer read with the
// table as it is now. The server answers one request at a time (one thread), so nothing can
// come between the compare and the writes.
std::string RequestHandler::writeGroup(std::uint64_t client, std::string_view body) {
  link::WriteGroupRequest r;
  if (!link::decode(body, &r)) return reply(kErrBadRequest);
  OpenHandle* h = find(client, r.handle);
  if (h == nullptr) return reply(kErrBadHandle);
  Table& table = *h->table;
  const std::size_t length = table.recordLength() - 1u;

  std::vector<GroupChange> changes;
  for (const link::GroupWrite& w : r.writes) {
    GroupChange c;
    c.recno = w.recno;
    if (w.mode == link::kWriteRecord) {
      c.kind = GroupChange::kOverwrite;
    } else if (w.mode == link::kWriteAppend) {
      c.kind = GroupChange::kAppend;
    } else if (w.mode == link::kWriteAppendDeleted) {
      c.kind = GroupChange::kAppendDeleted;
    } else if (w.mode == link::kWriteDelete) {
      c.kind = GroupChange::kDelete;
    } else {
      return reply(kErrBadRequest);
    }
    // A delete may come without an image; any image given must be exactly the record length
    // without the flag byte, and gets kLiveFlag in front.
    if (!w.image.empty() || c.kind != GroupChange::kDelete) {
      if (w.image.size() != length) return reply(kErrBadRequest);
      c.image.reserve(length + 1);
      c.image.push_back(kLiveFlag);
      c.image.append(w.image);
    }
    changes.push_back(std::move(c));
  }

  // The records the writer replaces must still be live and hold what it read.
  const link::GroupExpectation& e = r.expected;
  std::string record;
  for (std::size_t i = 0; i < e.recnos.size(); ++i) {
    if (e.images[i].size() != length) return reply(kErrBadRequest);
    bool deleted = false;
    // A number outside the table means the table no longer matches what the writer read, so the
    // answer is kErrChanged rather than a bad request.
    if (e.recnos[i] == 0 || e.recnos[i] > table.recordCount()) return reply(kErrChanged);
    if (ServerCode rc = table.read(e.recnos[i], &record, &deleted); rc != kOk) return reply(rc);
    // The compare leaves out the flag byte; deletion is checked on its own.
    if (deleted || std::string_view(record).substr(1) != e.images[i]) return reply(kErrChanged);
  }
  // And the key's live records must be exactly those it read.
  if (!e.key.empty()) {
    if (r.index == 0 || r.index > h->slots.size()) return reply(kErrBadHandle);
    const int slot = h->slots[r.index - 1u];
    std::vector<std::uint32_t> live;
    IndexEntry entry;
    // The expected key is a prefix: every entry starting with it is collected. Both lists are
    // sorted, so order does not matter but a missing, extra or repeated number does.
    for (bool found = table.seek(slot, e.key, 0, &entry);
         found && std::string_view(entry.key).substr(0, e.key.size()) == e.key;
         found = table.next(slot, entry, &entry)) {
      live.push_back(entry.recno);
    }
    std::vector<std::uint32_t> wanted = e.keyRecnos;
    std::sort(live.begin(), live.end());
    std::sort(wanted.begin(), wanted.end());
    if (live != wanted) return reply(kErrChanged);
  }

  std::vector<std::uint32_t> recnos;
  // Passes true where single-record writes pass false; no change is made when any check above
  // failed.
  const ServerCode rc = table.applyGroup(changes, true, &recnos);
  if (rc != kOk) return reply(rc);
  return reply(kOk, link::encodeGroupReply(recnos));
}

// Moves an import into place, or discards what one left. Only names of the import's own
// (beginning with "~") are taken, so that the requests never move or remove another file.
std::string RequestHandler::importFiles(std::uint16_t code, std::string_view body) {
  link::ImportFiles r;
  if (!link::decode(body, &r)) return reply(kErrBadRequest);
  // Only names starting with '~' and longer than it count; "~" alone is refused.
  const auto temporary = [](const std::string& name) { return name.size() > 1 && name[0] == '~'; };
  if (!temporary(r.temporaryTable)) return reply(kErrBadName);
  std::vector<std::string> temporaries;
  for (const auto& [from, to] : r.indexes) {
    if (!temporary(from)) return reply(kErrBadName);
    temporaries.push_back(from);
  }
  // Discarding takes only the temporary names; placing takes each temporary name with the name it
  // moves to.
  if (code == link::kMsgDiscardImport) {
    return reply(store_.discardImport(r.temporaryTable, temporaries));
  }
  return reply(store_.placeImport(r.temporaryTable, r.table, r.indexes));
}

}  // namespace qor::tabur
