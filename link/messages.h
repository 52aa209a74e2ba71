// The table operations' message layouts, shared by the link's client side and by the table
// server. Every request and reply travels as one memory block; all integers are
// little-endian.
//
//   request = header (16-bit flag word, 16-bit data format) + 32-bit conversation number
//             + the operation's fields
//   reply   = header + 16-bit return code + the operation's data
//             (hello: header + 32-bit conversation number + return code)
//
// The encoders write and the decoders read only the part after the prefix (requests) or
// after the header and return code (replies). Decoders never read past the block they are
// given and refuse anything short, overlong or inconsistent.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::link {

// Message codes (the item of each poke and of its data reply).
enum MessageCode : std::uint16_t {
  kMsgHello = 380,
  kMsgGoodbye = 382,
  kMsgOpenTable = 400,
  kMsgReadRecords = 401,
  kMsgWriteRecord = 402,
  kMsgCloseTable = 403,
  kMsgCreateTable = 405,
  kMsgCreateIndex = 406,
  kMsgFieldList = 420,
  kMsgCountRecords = 515,
  kMsgIndexKey = 546,
};

// Link-level results beside the server's own codes.
constexpr std::uint16_t kLinkOk = 0;
constexpr std::uint16_t kLinkNoReply = 1;
constexpr std::uint16_t kLinkNoMemory = 0x48;

// The header's flag word: set in every request; a reply block is freed by its receiver only
// when it is set.
constexpr std::uint16_t kBlockFlagRelease = 0x1000;

constexpr std::size_t kHeaderSize = 4;
constexpr std::size_t kRequestPrefixSize = 8;
constexpr std::size_t kNameSize = 64;      // file names
constexpr std::size_t kKeyAreaSize = 64;   // read key area
constexpr std::size_t kDescriptorSize = 18;
constexpr std::size_t kMaxDescriptors = 33;
constexpr std::size_t kMaxIndexes = 8;
constexpr std::size_t kTableInfoSize = 148;
constexpr std::size_t kMaxRecordNumbersPerRead = 15;
constexpr std::size_t kFieldNameSize = 11;

// Write modes.
enum WriteMode : std::uint16_t {
  kWriteFields = 1,  // overwrite the listed fields of record n
  kWriteAppend = 2,  // append a record; the reply names it
  kWriteDelete = 3,  // mark record n deleted
  kWriteRecord = 4,  // overwrite record n with the request's fields
};

// The read match length's flag for a continued read.
constexpr std::uint16_t kMatchContinued = 0x80;

// A field descriptor: 18 bytes on the wire (name 11 bytes NUL-padded, type letter, 16-bit
// length, 4 further bytes carried unchanged; the table server puts the decimal count of an
// N field in the first of them). A descriptor with an empty name ends a list.
struct FieldDescriptor {
  std::string name;  // at most 11 bytes
  char type = 0;
  std::uint16_t length = 0;
  std::array<std::uint8_t, 4> extra{};

  std::uint8_t decimals() const { return extra[0]; }
  // A descriptor by its parts (`decimals`: an N field's decimal count).
  static FieldDescriptor of(std::string name, char type, std::uint16_t length,
                            std::uint8_t decimals = 0) {
    FieldDescriptor d;
    d.name = std::move(name);
    d.type = type;
    d.length = length;
    d.extra[0] = decimals;
    return d;
  }
  bool operator==(const FieldDescriptor&) const = default;
};

// The 8 table-handle bytes the server returns on open. The server tells tables apart by
// bytes 0-5 only (callers overwrite bytes 6 and 7 with their own bookkeeping).
using ServerHandle = std::array<std::uint8_t, 8>;

struct MessageHeader {
  std::uint16_t flags = 0;
  std::uint16_t format = 0;
};

// ---- requests -------------------------------------------------------------------------

struct HelloRequest {
  std::string tableList;  // "file.tbl"
};

struct OpenTableRequest {
  std::string table;
  struct Index {
    std::string name;
    std::uint16_t value = 0;
  };
  std::vector<Index> indexes;  // at most 8
};

struct ReadRecordsRequest {
  ServerHandle handle{};
  // 0 reads by record numbers: the key area then holds up to 15 32-bit record numbers, the
  // rest zero (zero entries are skipped). Any other value names an index opened with the
  // table and reads in its key order.
  std::uint16_t index = 0;
  std::uint8_t rangeLow = 0;
  std::uint8_t rangeHigh = 0;
  std::string keyArea;  // exactly 64 bytes
  std::uint16_t matchLength = 0;
  std::uint16_t maxRecords = 0;
  std::vector<FieldDescriptor> fields;  // empty: every field
  std::uint32_t continuation = 0;
};

struct WriteRecordRequest {
  ServerHandle handle{};
  std::uint16_t index = 0;
  std::uint32_t recno = 0;
  std::uint16_t mode = 0;
  std::vector<FieldDescriptor> fields;
  std::uint16_t value = 1;
  std::string values;  // each field's bytes, exactly its length, in list order
};

struct CloseTableRequest {
  ServerHandle handle{};
  std::uint32_t argument = 0;
};

struct FieldListRequest {
  ServerHandle handle{};
  std::vector<FieldDescriptor> slots;  // empty: ask for every field
};

struct CountRecordsRequest {
  ServerHandle handle{};
  std::uint16_t value = 0;
};

struct IndexKeyRequest {
  ServerHandle handle{};
  std::uint16_t index = 0;
  std::uint16_t zero = 0;
  std::string buffer;  // 64 bytes, carried as they are
  std::uint16_t value = 0;
  std::uint32_t value2 = 0;
};

struct CreateTableRequest {
  std::string table;
  std::string second;  // 64 bytes, zero
  std::uint16_t value = 3;
  std::vector<FieldDescriptor> fields;
};

struct CreateIndexRequest {
  std::string table;
  std::string index;
  std::uint16_t value = 3;
  std::vector<FieldDescriptor> keyFields;
};

std::string encode(const HelloRequest& r);
std::string encode(const OpenTableRequest& r);
std::string encode(const ReadRecordsRequest& r);
std::string encode(const WriteRecordRequest& r);
std::string encode(const CloseTableRequest& r);
std::string encode(const FieldListRequest& r);
std::string encode(const CountRecordsRequest& r);
std::string encode(const IndexKeyRequest& r);
std::string encode(const CreateTableRequest& r);
std::string encode(const CreateIndexRequest& r);

bool decode(std::string_view body, HelloRequest* r);
bool decode(std::string_view body, OpenTableRequest* r);
bool decode(std::string_view body, ReadRecordsRequest* r);
bool decode(std::string_view body, WriteRecordRequest* r);
bool decode(std::string_view body, CloseTableRequest* r);
bool decode(std::string_view body, FieldListRequest* r);
bool decode(std::string_view body, CountRecordsRequest* r);
bool decode(std::string_view body, IndexKeyRequest* r);
bool decode(std::string_view body, CreateTableRequest* r);
bool decode(std::string_view body, CreateIndexRequest* r);

// ---- replies (the data after the return code) ------------------------------------------

struct OpenTableReply {
  ServerHandle handle{};
  std::vector<std::uint16_t> indexNumbers;  // one per index sent
  std::uint8_t flag = 0;
  std::string tableInfo;  // 148 bytes when the flag is set
};

// One record of a read reply: its number and the requested fields' bytes.
struct RecordImage {
  std::uint32_t recno = 0;
  std::string data;
};

struct ReadRecordsReply {
  std::uint8_t flag = 0;  // set: `fields` describes the returned fields
  std::vector<FieldDescriptor> fields;
  std::vector<RecordImage> records;
};

struct IndexKeyReply {
  std::uint16_t keyLength = 0;
  std::string expression;  // field names separated by blanks
};

std::string encode(const OpenTableReply& r);
std::string encode(const ReadRecordsReply& r);
std::string encode(const IndexKeyReply& r);
std::string encodeRecordNumber(std::uint32_t recno);  // write reply
std::string encodeCount(std::uint32_t count);         // count reply
std::string encodeFieldList(const std::vector<FieldDescriptor>& fields);  // ended, at most 33

// `indexesSent` tells how many index numbers follow the handle.
bool decode(std::string_view data, std::size_t indexesSent, OpenTableReply* r);
// `recordLength` is the byte length of one record's fields (the sum of the lengths of the
// fields asked for; when the reply's flag is set the returned descriptors decide instead).
bool decode(std::string_view data, std::size_t recordLength, ReadRecordsReply* r);
bool decode(std::string_view data, IndexKeyReply* r);
bool decodeRecordNumber(std::string_view data, std::uint32_t* recno);
bool decodeCount(std::string_view data, std::uint32_t* count);
bool decodeFieldList(std::string_view data, std::vector<FieldDescriptor>* fields);

// ---- whole blocks ---------------------------------------------------------------------

std::string requestPrefix(MessageHeader header, std::uint32_t conversation);
std::string replyHead(MessageHeader header, std::uint16_t code);
std::string helloReply(MessageHeader header, std::uint32_t conversation, std::uint16_t code);

// Splits a request block into header, conversation number and body.
bool splitRequest(std::string_view block, MessageHeader* header, std::uint32_t* conversation,
                  std::string_view* body);
// Splits a reply block into header, return code and data (hello: set `isHello`).
bool splitReply(std::string_view block, bool isHello, MessageHeader* header,
                std::uint32_t* conversation, std::uint16_t* code, std::string_view* data);

// A fixed-width name field: the bytes up to the first NUL.
std::string fixedName(std::string_view field);

}  // namespace qor::link
