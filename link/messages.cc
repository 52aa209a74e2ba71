/*
 * Encodes and decodes the bodies of table requests and replies, and splits whole blocks into
 * prefix or header and body. Writer appends little-endian integers, fixed-width fields and
 * descriptor lists to a string. Reader takes bytes from a view and fails stickily, so each decoder
 * reads every field in the order its encoder wrote them and then checks once. Most decoders
 * require the body to be used up exactly. The field list request accepts trailing bytes.
 */
#include "link/messages.h"

#include <cstring>

namespace qor::link {
namespace {

// Collects one body; take moves the buffer out, so each body uses its own Writer.
class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v & 0xFF));
    u8(static_cast<std::uint8_t>(v >> 8));
  }
  // Low half first: 0x12345678 is written as 78 56 34 12.
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v & 0xFFFF));
    u16(static_cast<std::uint16_t>(v >> 16));
  }
  // A fixed-width field: the text cut or NUL-padded to `width`.
  void fixed(std::string_view text, std::size_t width) {
    const std::size_t n = text.size() < width ? text.size() : width;
    out_.append(text.data(), n);
    out_.append(width - n, '\0');
  }
  void bytes(std::string_view b) { out_.append(b); }
  template <std::size_t N>
  void bytes(const std::array<std::uint8_t, N>& b) {
    out_.append(reinterpret_cast<const char*>(b.data()), N);
  }
  // 11 name bytes, 1 type byte, 2 length bytes and 4 extra bytes make the 18 of kDescriptorSize.
  void descriptor(const FieldDescriptor& d) {
    fixed(d.name, kFieldNameSize);
    u8(static_cast<std::uint8_t>(d.type));
    u16(d.length);
    bytes(d.extra);
  }
  // A descriptor list ended by an empty descriptor.
  void descriptors(const std::vector<FieldDescriptor>& list) {
    for (const auto& d : list) descriptor(d);
    // 18 zero bytes; their empty name is what the reader treats as the end of the list.
    out_.append(kDescriptorSize, '\0');
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Once a take runs short, every later read returns zero or empty.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool ok() const { return ok_; }
  // A failed reader is never at its end, so an ended decoder refuses a body that is short as well
  // as one with bytes left over.
  bool atEnd() const { return ok_ && pos_ == in_.size(); }
  std::size_t remaining() const { return in_.size() - pos_; }

  std::string_view take(std::size_t n) {
    if (!ok_ || remaining() < n) {
      ok_ = false;
      return {};
    }
    std::string_view v = in_.substr(pos_, n);
    pos_ += n;
    return v;
  }
  std::uint8_t u8() {
    auto b = take(1);
    // The ok_ check guards b[0], because a failed take returns an empty view.
    return ok_ ? static_cast<std::uint8_t>(b[0]) : 0;
  }
  std::uint16_t u16() {
    auto b = take(2);
    if (!ok_) return 0;
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(b[0]) |
                                      (static_cast<std::uint8_t>(b[1]) << 8));
  }
  std::uint32_t u32() {
    const std::uint32_t lo = u16();
    const std::uint32_t hi = u16();
    // When the low half fails, the high half fails too and the result is 0.
    return lo | (hi << 16);
  }
  std::string name(std::size_t width) { return fixedName(take(width)); }
  template <std::size_t N>
  void bytes(std::array<std::uint8_t, N>* out) {
    auto b = take(N);
    if (ok_) std::memcpy(out->data(), b.data(), N);
  }
  // One descriptor; false (with ok still set) for the empty descriptor ending a list.
  bool descriptor(FieldDescriptor* d) {
    auto raw = take(kDescriptorSize);
    if (!ok_) return false;
    // Offsets in the 18 bytes: name 0 to 10, type 11, length 12 and 13, extra 14 to 17.
    d->name = fixedName(raw.substr(0, kFieldNameSize));
    // Only the name marks the terminator; its other bytes are not checked.
    if (d->name.empty()) return false;
    d->type = raw[11];
    d->length = static_cast<std::uint16_t>(static_cast<std::uint8_t>(raw[12]) |
                                           (static_cast<std::uint8_t>(raw[13]) << 8));
    std::memcpy(d->extra.data(), raw.data() + 14, 4);
    return true;
  }
  // A descriptor list ended by an empty descriptor, at most `limit` entries before it.
  bool descriptors(std::vector<FieldDescriptor>* list, std::size_t limit) {
    list->clear();
    FieldDescriptor d;
    while (descriptor(&d)) {
      // The check comes before the push, so a limit of 33 accepts 33 descriptors followed by the
      // terminator and refuses a 34th.
      if (list->size() == limit) {
        ok_ = false;
        return false;
      }
      list->push_back(d);
    }
    return ok_;
  }
  void fail() { ok_ = false; }

 private:
  std::string_view in_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// The sum is a size_t, so many 16-bit lengths add up without wrapping.
std::size_t fieldBytes(const std::vector<FieldDescriptor>& fields) {
  std::size_t n = 0;
  for (const auto& f : fields) n += f.length;
  return n;
}

}  // namespace

// "AB\0C" gives "AB"; a field with no NUL is kept whole.
std::string fixedName(std::string_view field) {
  const auto nul = field.find('\0');
  return std::string(nul == std::string_view::npos ? field : field.substr(0, nul));
}

// ---- requests -------------------------------------------------------------------------

std::string encode(const HelloRequest& r) {
  Writer w;
  w.fixed(r.tableList, kNameSize);
  return w.take();
}

// The body must be exactly the 64-byte name.
bool decode(std::string_view body, HelloRequest* r) {
  Reader in(body);
  r->tableList = in.name(kNameSize);
  return in.atEnd();
}

std::string encode(const OpenTableRequest& r) {
  Writer w;
  w.fixed(r.table, kNameSize);
  for (const auto& index : r.indexes) {
    w.fixed(index.name, kNameSize);
    w.u16(index.value);
  }
  w.fixed("", kNameSize);
  return w.take();
}

// The list of indexes ends with an empty name. A ninth index refuses the body.
bool decode(std::string_view body, OpenTableRequest* r) {
  Reader in(body);
  r->table = in.name(kNameSize);
  r->indexes.clear();
  for (;;) {
    std::string name = in.name(kNameSize);
    // A body that runs out before the empty name leaves the reader failed, so atEnd refuses it.
    if (!in.ok() || name.empty()) break;
    if (r->indexes.size() == kMaxIndexes) return false;
    const std::uint16_t value = in.u16();
    r->indexes.push_back({std::move(name), value});
  }
  return in.atEnd();
}

std::string encode(const ReadRecordsRequest& r) {
  Writer w;
  w.bytes(r.handle);
  w.u16(r.index);
  w.u8(r.rangeLow);
  w.u8(r.rangeHigh);
  w.fixed(r.keyArea, kKeyAreaSize);
  w.u16(r.matchLength);
  w.u16(r.maxRecords);
  w.descriptors(r.fields);
  w.u32(r.continuation);
  return w.take();
}

bool decode(std::string_view body, ReadRecordsRequest* r) {
  Reader in(body);
  in.bytes(&r->handle);
  r->index = in.u16();
  r->rangeLow = in.u8();
  r->rangeHigh = in.u8();
  // The key area is kept raw, not cut at a NUL, because a read by record numbers fills it with
  // binary numbers.
  r->keyArea = std::string(in.take(kKeyAreaSize));
  r->matchLength = in.u16();
  r->maxRecords = in.u16();
  // A failed list leaves the reader failed, so the reads after it give zeros and atEnd refuses the
  // body.
  in.descriptors(&r->fields, kMaxDescriptors);
  r->continuation = in.u32();
  return in.atEnd();
}

std::string encode(const WriteRecordRequest& r) {
  Writer w;
  w.bytes(r.handle);
  w.u16(r.index);
  w.u32(r.recno);
  w.u16(r.mode);
  w.descriptors(r.fields);
  w.u16(r.value);
  w.bytes(r.values);
  return w.take();
}

bool decode(std::string_view body, WriteRecordRequest* r) {
  Reader in(body);
  in.bytes(&r->handle);
  r->index = in.u16();
  r->recno = in.u32();
  r->mode = in.u16();
  in.descriptors(&r->fields, kMaxDescriptors);
  r->value = in.u16();
  // The values length follows from the decoded descriptors; fields of 10 and 8 bytes give 18.
  r->values = std::string(in.take(fieldBytes(r->fields)));
  return in.atEnd();
}

std::string encode(const CloseTableRequest& r) {
  Writer w;
  w.bytes(r.handle);
  w.u32(r.argument);
  return w.take();
}

bool decode(std::string_view body, CloseTableRequest* r) {
  Reader in(body);
  in.bytes(&r->handle);
  r->argument = in.u32();
  return in.atEnd();
}

std::string encode(const FieldListRequest& r) {
  Writer w;
  w.bytes(r.handle);
  w.descriptors(r.slots);
  return w.take();
}

bool decode(std::string_view body, FieldListRequest* r) {
  Reader in(body);
  in.bytes(&r->handle);
  in.descriptors(&r->slots, kMaxDescriptors);
  // The caller's slots may follow the terminator as they are; they carry no meaning.
  return in.ok();
}

std::string encode(const CountRecordsRequest& r) {
  Writer w;
  w.bytes(r.handle);
  w.u16(r.value);
  return w.take();
}

bool decode(std::string_view body, CountRecordsRequest* r) {
  Reader in(body);
  in.bytes(&r->handle);
  r->value = in.u16();
  return in.atEnd();
}

std::string encode(const IndexKeyRequest& r) {
  Writer w;
  w.bytes(r.handle);
  w.u16(r.index);
  w.u16(r.zero);
  w.fixed(r.buffer, kNameSize);
  w.u16(r.value);
  w.u32(r.value2);
  return w.take();
}

bool decode(std::string_view body, IndexKeyRequest* r) {
  Reader in(body);
  in.bytes(&r->handle);
  r->index = in.u16();
  r->zero = in.u16();
  r->buffer = std::string(in.take(kNameSize));
  r->value = in.u16();
  r->value2 = in.u32();
  return in.atEnd();
}

std::string encode(const CreateTableRequest& r) {
  Writer w;
  w.fixed(r.table, kNameSize);
  w.fixed(r.second, kNameSize);
  w.u16(r.value);
  w.descriptors(r.fields);
  return w.take();
}

bool decode(std::string_view body, CreateTableRequest* r) {
  Reader in(body);
  r->table = in.name(kNameSize);
  // The second name is kept as its raw 64 bytes.
  r->second = std::string(in.take(kNameSize));
  r->value = in.u16();
  // A new table may have more fields than a field list reply can carry.
  in.descriptors(&r->fields, 255);
  return in.atEnd();
}

std::string encode(const CreateIndexRequest& r) {
  Writer w;
  w.fixed(r.table, kNameSize);
  w.fixed(r.index, kNameSize);
  w.u16(r.value);
  w.descriptors(r.keyFields);
  return w.take();
}

bool decode(std::string_view body, CreateIndexRequest* r) {
  Reader in(body);
  r->table = in.name(kNameSize);
  r->index = in.name(kNameSize);
  r->value = in.u16();
  in.descriptors(&r->keyFields, kMaxDescriptors);
  return in.atEnd();
}

// ---- replies --------------------------------------------------------------------------

std::string encode(const OpenTableReply& r) {
  Writer w;
  w.bytes(r.handle);
  for (auto n : r.indexNumbers) w.u16(n);
  w.u8(r.flag);
  // The 148 bytes of table info are present only when the flag is nonzero.
  if (r.flag != 0) w.fixed(r.tableInfo, kTableInfoSize);
  return w.take();
}

bool decode(std::string_view data, std::size_t indexesSent, OpenTableReply* r) {
  Reader in(data);
  in.bytes(&r->handle);
  r->indexNumbers.clear();
  // The reply carries no count of index numbers, so the caller passes the number of indexes it
  // sent.
  for (std::size_t i = 0; i < indexesSent && in.ok(); ++i) r->indexNumbers.push_back(in.u16());
  r->flag = in.u8();
  r->tableInfo = r->flag != 0 ? std::string(in.take(kTableInfoSize)) : std::string();
  return in.atEnd();
}

std::string encode(const ReadRecordsReply& r) {
  Writer w;
  w.u16(static_cast<std::uint16_t>(r.records.size()));
  w.u8(r.flag);
  if (r.flag != 0) w.descriptors(r.fields);
  for (const auto& rec : r.records) {
    w.u32(rec.recno);
    w.bytes(rec.data);
  }
  return w.take();
}

bool decode(std::string_view data, std::size_t recordLength, ReadRecordsReply* r) {
  Reader in(data);
  const std::uint16_t count = in.u16();
  r->flag = in.u8();
  r->fields.clear();
  if (r->flag != 0) {
    in.descriptors(&r->fields, 255);
    // Returned descriptors replace the caller's length: fields of 10 and 4 bytes make each record
    // 14 bytes.
    recordLength = fieldBytes(r->fields);
  }
  r->records.clear();
  // The count comes from 16 bits, so the reserve is at most 65535 records.
  r->records.reserve(count);
  // The loop stops at the first failure, so a short body does not append a run of empty records.
  for (std::uint16_t i = 0; i < count && in.ok(); ++i) {
    RecordImage rec;
    rec.recno = in.u32();
    rec.data = std::string(in.take(recordLength));
    r->records.push_back(std::move(rec));
  }
  return in.atEnd();
}

std::string encode(const IndexKeyReply& r) {
  Writer w;
  w.u16(r.keyLength);
  w.u16(static_cast<std::uint16_t>(r.expression.size()));
  w.bytes(r.expression);
  return w.take();
}

bool decode(std::string_view data, IndexKeyReply* r) {
  Reader in(data);
  r->keyLength = in.u16();
  const std::uint16_t n = in.u16();
  // The expression carries a 16-bit byte length before it.
  r->expression = std::string(in.take(n));
  return in.atEnd();
}

std::string encodeRecordNumber(std::uint32_t recno) {
  Writer w;
  w.u32(recno);
  return w.take();
}

bool decodeRecordNumber(std::string_view data, std::uint32_t* recno) {
  Reader in(data);
  *recno = in.u32();
  return in.atEnd();
}

// A count reply has the same 4-byte layout as a write reply's record number.
std::string encodeCount(std::uint32_t count) { return encodeRecordNumber(count); }
bool decodeCount(std::string_view data, std::uint32_t* count) {
  return decodeRecordNumber(data, count);
}

std::string encodeFieldList(const std::vector<FieldDescriptor>& fields) {
  Writer w;
  std::size_t n = 0;
  for (const auto& f : fields) {
    // At most 33 descriptors are written; given 40 fields, the last 7 are dropped before the
    // terminator.
    if (n++ == kMaxDescriptors) break;
    w.descriptor(f);
  }
  // The same 18 zero bytes that Writer::descriptors ends a list with.
  w.fixed("", kDescriptorSize);
  return w.take();
}

bool decodeFieldList(std::string_view data, std::vector<FieldDescriptor>* fields) {
  Reader in(data);
  in.descriptors(fields, kMaxDescriptors);
  return in.atEnd();
}

// ---- whole blocks ---------------------------------------------------------------------

std::string requestPrefix(MessageHeader header, std::uint32_t conversation) {
  // 2 + 2 + 4 bytes, the 8 of kRequestPrefixSize.
  Writer w;
  w.u16(header.flags);
  w.u16(header.format);
  w.u32(conversation);
  return w.take();
}

// 6 bytes: flags, format and return code.
std::string replyHead(MessageHeader header, std::uint16_t code) {
  Writer w;
  w.u16(header.flags);
  w.u16(header.format);
  w.u16(code);
  return w.take();
}

// 10 bytes: the conversation number comes between the header and the return code.
std::string helloReply(MessageHeader header, std::uint32_t conversation, std::uint16_t code) {
  Writer w;
  w.u16(header.flags);
  w.u16(header.format);
  w.u32(conversation);
  w.u16(code);
  return w.take();
}

bool splitRequest(std::string_view block, MessageHeader* header, std::uint32_t* conversation,
                  std::string_view* body) {
  Reader in(block);
  header->flags = in.u16();
  header->format = in.u16();
  *conversation = in.u32();
  if (!in.ok()) return false;
  *body = block.substr(kRequestPrefixSize);
  return true;
}

bool splitReply(std::string_view block, bool isHello, MessageHeader* header,
                std::uint32_t* conversation, std::uint16_t* code, std::string_view* data) {
  Reader in(block);
  header->flags = in.u16();
  header->format = in.u16();
  *conversation = isHello ? in.u32() : 0;
  *code = in.u16();
  if (!in.ok()) return false;
  *data = block.substr(block.size() - in.remaining());
  return true;
}

}  // namespace qor::link
