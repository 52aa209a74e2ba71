// The server's answers to requests, block in and block out, without windows.
#include "peers/table_server/request_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "link/bulk_import.h"
#include "link/field_codec.h"
#include "link/group_write_codec.h"
#include "link/verify_table.h"

namespace qor::tabur {
namespace {

namespace fs = std::filesystem;
using link::MessageHeader;

constexpr std::uint16_t kFormat = 0xC0DE;
constexpr std::uint64_t kClient = 0x1234;

class RequestHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qor-handler-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    store_ = std::make_unique<TableStore>(dir_);
    ASSERT_EQ(store_->createTable("T.DBF", {{"NAME", 'C', 4, 0}, {"ID", 'I', 2, 0}}), kOk);
    ASSERT_EQ(store_->createIndex("T.DBF", "TID.NDX", {"ID"}), kOk);
    handler_ = std::make_unique<RequestHandler>(*store_, kFormat);
    conversation_ = hello(kClient);
  }
  void TearDown() override {
    handler_.reset();
    store_.reset();
    fs::remove_all(dir_);
  }

  std::uint32_t hello(std::uint64_t client) {
    const std::string reply = handler_->handle(
        client, link::kMsgHello, prefix(0) + link::encode(link::HelloRequest{"file.tbl"}));
    MessageHeader header;
    std::uint32_t conversation = 0;
    std::uint16_t code = 0;
    std::string_view data;
    EXPECT_TRUE(link::splitReply(reply, true, &header, &conversation, &code, &data));
    EXPECT_EQ(header.flags, link::kBlockFlagRelease);
    EXPECT_EQ(header.format, kFormat);
    EXPECT_EQ(code, 0);
    return conversation;
  }
  std::string prefix(std::uint32_t conversation) const {
    return link::requestPrefix({link::kBlockFlagRelease, kFormat}, conversation);
  }
  // Sends a request body; returns the return code and the data through `data`.
  std::uint16_t call(std::uint16_t code, const std::string& body, std::string* data = nullptr,
                     std::uint64_t client = kClient, std::uint32_t conversation = 0) {
    const std::string reply =
        handler_->handle(client, code, prefix(conversation ? conversation : conversation_) + body);
    MessageHeader header;
    std::uint32_t unused = 0;
    std::uint16_t rc = 0xFFFF;
    std::string_view rest;
    EXPECT_TRUE(link::splitReply(reply, false, &header, &unused, &rc, &rest));
    if (data != nullptr) data->assign(rest);
    return rc;
  }
  link::ServerHandle open() {
    link::OpenTableRequest r;
    r.table = "t.dbf";
    r.indexes = {{"tid.ndx", 0}};
    std::string data;
    EXPECT_EQ(call(link::kMsgOpenTable, link::encode(r), &data), kOk);
    link::OpenTableReply reply;
    EXPECT_TRUE(link::decode(data, 1, &reply));
    return reply.handle;
  }

  fs::path dir_;
  std::unique_ptr<TableStore> store_;
  std::unique_ptr<RequestHandler> handler_;
  std::uint32_t conversation_ = 0;
};

TEST_F(RequestHandlerTest, EachClientHasItsOwnConversation) {
  const std::uint32_t other = hello(0x9999);
  EXPECT_NE(other, conversation_);
  EXPECT_EQ(hello(kClient), conversation_);  // a repeated hello keeps the number
}

TEST_F(RequestHandlerTest, MalformedRequestsGetErrorReplies) {
  const link::ServerHandle h = open();
  const std::string hb(reinterpret_cast<const char*>(h.data()), 8);
  EXPECT_EQ(call(link::kMsgCountRecords, hb + std::string(2, '\0')), kOk);
  EXPECT_EQ(call(link::kMsgCountRecords, hb), kErrBadRequest);                  // short
  EXPECT_EQ(call(link::kMsgCountRecords, hb + std::string(3, '\0')), kErrBadRequest);  // long
  EXPECT_EQ(call(999, hb), kErrUnknownOp);
  // The whole block shorter than its prefix.
  const std::string reply = handler_->handle(kClient, link::kMsgCountRecords, "abc");
  EXPECT_EQ(reply.size(), 6u);
  // A conversation number that is not the client's.
  EXPECT_EQ(call(link::kMsgCountRecords, hb + std::string(2, '\0'), nullptr, kClient,
                 conversation_ + 100),
            kErrBadRequest);
}

TEST_F(RequestHandlerTest, HandlesAreKnownByTheirFirstSixBytesAndTheirClient) {
  link::ServerHandle h = open();
  // Bytes 6 and 7 belong to the caller's bookkeeping.
  h[6] = 0xAB;
  h[7] = 0xCD;
  std::string data;
  EXPECT_EQ(call(link::kMsgCountRecords, link::encode(link::CountRecordsRequest{h, 0}), &data), kOk);
  // Another client may not use it, and a changed check byte is no handle.
  hello(0x5555);
  EXPECT_EQ(call(link::kMsgCountRecords, link::encode(link::CountRecordsRequest{h, 0}), &data,
                 0x5555, hello(0x5555)),
            kErrBadHandle);
  link::ServerHandle forged = h;
  forged[4] ^= 1;
  EXPECT_EQ(call(link::kMsgCountRecords, link::encode(link::CountRecordsRequest{forged, 0}), &data),
            kErrBadHandle);
  // Index numbers beyond those opened.
  link::IndexKeyRequest k;
  k.handle = h;
  k.index = 2;
  k.buffer.assign(64, '\0');
  EXPECT_EQ(call(link::kMsgIndexKey, link::encode(k)), kErrBadHandle);
}

TEST_F(RequestHandlerTest, EndingTheConversationClosesItsTables) {
  open();
  open();
  EXPECT_EQ(handler_->openHandles(), 2u);
  EXPECT_EQ(call(link::kMsgGoodbye, ""), kOk);
  EXPECT_EQ(handler_->openHandles(), 0u);
  // Requests after goodbye have no conversation.
  EXPECT_EQ(call(link::kMsgCountRecords, std::string(10, '\0')), kErrBadRequest);
}

TEST_F(RequestHandlerTest, CreateTableChecksItsFields) {
  link::CreateTableRequest r;
  r.table = "N.DBF";
  r.second.assign(64, '\0');
  EXPECT_EQ(call(link::kMsgCreateTable, link::encode(r)), kErrBadRequest);  // no fields
  link::FieldDescriptor f;
  f.name = "A";
  f.type = 'C';
  f.length = 0;
  r.fields = {f};
  EXPECT_NE(call(link::kMsgCreateTable, link::encode(r)), kOk);  // zero length
  r.fields[0].length = 3;
  r.fields[0].type = 'Q';
  EXPECT_NE(call(link::kMsgCreateTable, link::encode(r)), kOk);  // unknown letter
  r.fields[0].type = 'c';
  EXPECT_EQ(call(link::kMsgCreateTable, link::encode(r)), kOk);
  EXPECT_EQ(call(link::kMsgCreateTable, link::encode(r)), kErrExists);
}

// The tools' verify request: answered for the handle's own indexes, with the findings as the
// reply's content; refused for a handle that is not the client's, and when malformed.
TEST_F(RequestHandlerTest, VerifyTableReportsWhatItFinds) {
  const link::ServerHandle h = open();
  link::WriteRecordRequest w;
  w.handle = h;
  w.mode = link::kWriteAppend;
  w.fields = {link::FieldDescriptor::of("NAME", 'C', 4), link::FieldDescriptor::of("ID", 'I', 2)};
  for (int id : {7, 3}) {
    w.values = "abcd" + link::littleEndian(id, 2);
    ASSERT_EQ(call(link::kMsgWriteRecord, link::encode(w)), kOk);
  }
  std::string data;
  ASSERT_EQ(call(link::kMsgVerifyTable, link::encode(link::VerifyTableRequest{h}), &data), kOk);
  link::VerifyTableReply reply;
  ASSERT_TRUE(link::decode(data, &reply));
  EXPECT_EQ(reply.liveRecords, 2u);
  EXPECT_TRUE(reply.problems.empty()) << reply.problems.front();

  // Record 1's key field changed behind the index's back: its entry stays under the old key.
  handler_.reset();
  store_.reset();
  {
    std::fstream f(dir_ / "T.DBF", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(32 + 2 * 32 + 1 + 1 + 4);  // header, two fields, terminator; flag, NAME
    f.write("\x08\x00", 2);           // ID 7 becomes 8: still first in key order
  }
  store_ = std::make_unique<TableStore>(dir_);
  handler_ = std::make_unique<RequestHandler>(*store_, kFormat);
  conversation_ = hello(kClient);
  const link::ServerHandle again = open();
  ASSERT_EQ(call(link::kMsgVerifyTable, link::encode(link::VerifyTableRequest{again}), &data), kOk);
  ASSERT_TRUE(link::decode(data, &reply));
  EXPECT_EQ(reply.problems, std::vector<std::string>{"index TID.NDX: record 1 has a wrong key"});

  // The table alone, opened without its index: nothing to find.
  link::OpenTableRequest plain;
  plain.table = "T.DBF";
  ASSERT_EQ(call(link::kMsgOpenTable, link::encode(plain), &data), kOk);
  link::OpenTableReply opened;
  ASSERT_TRUE(link::decode(data, 0, &opened));
  ASSERT_EQ(call(link::kMsgVerifyTable, link::encode(link::VerifyTableRequest{opened.handle}),
                 &data),
            kOk);
  ASSERT_TRUE(link::decode(data, &reply));
  EXPECT_EQ(reply.liveRecords, 2u);
  EXPECT_TRUE(reply.problems.empty());

  const std::string hb(reinterpret_cast<const char*>(again.data()), 8);
  EXPECT_EQ(call(link::kMsgVerifyTable, hb + "x"), kErrBadRequest);
  EXPECT_EQ(call(link::kMsgVerifyTable, hb, nullptr, 0x5555, hello(0x5555)), kErrBadHandle);
}

// The import's requests: records appended in bulk, in order; the table and its indexes moved
// into place only whole, never over an existing table, never while open; leftovers discarded;
// and only names of the import's own ("~...") taken.
TEST_F(RequestHandlerTest, ImportRequestsAppendPlaceAndDiscard) {
  ASSERT_EQ(store_->createTable("~U.DBF", {{"NAME", 'C', 4, 0}, {"ID", 'I', 2, 0}}), kOk);
  link::OpenTableRequest r;
  r.table = "~U.DBF";
  std::string data;
  ASSERT_EQ(call(link::kMsgOpenTable, link::encode(r), &data), kOk);
  link::OpenTableReply opened;
  ASSERT_TRUE(link::decode(data, 0, &opened));
  link::BulkAppendRequest bulk;
  bulk.handle = opened.handle;
  for (int id : {5, 2, 9}) bulk.images += "ab" + std::to_string(id) + " " + link::littleEndian(id, 2);
  bulk.count = 3;
  ASSERT_EQ(call(link::kMsgBulkAppend, link::encode(bulk), &data), kOk);
  std::uint32_t last = 0;
  ASSERT_TRUE(link::decodeRecordNumber(data, &last));
  EXPECT_EQ(last, 3u);
  // A count that disagrees with the images, and a record of the wrong length, are refused.
  bulk.count = 4;
  EXPECT_EQ(call(link::kMsgBulkAppend, link::encode(bulk)), kErrBadRequest);
  bulk.count = 1;
  bulk.images = "abc";
  EXPECT_EQ(call(link::kMsgBulkAppend, link::encode(bulk)), kErrBadRequest);

  link::ImportFiles files{"~U.DBF", "U.DBF", {{"~UID.NDX", "UID.NDX"}}};
  // Still open: neither placed nor discarded.
  ASSERT_EQ(store_->createIndex("~U.DBF", "~UID.NDX", {"ID"}), kOk);
  EXPECT_EQ(call(link::kMsgPlaceImport, link::encode(files)), kErrInUse);
  EXPECT_EQ(call(link::kMsgDiscardImport, link::encode(files)), kErrInUse);
  link::CloseTableRequest close{opened.handle, 0};
  ASSERT_EQ(call(link::kMsgCloseTable, link::encode(close)), kOk);

  // Names that are not the import's own are refused before anything is touched.
  for (const link::ImportFiles& bad :
       {link::ImportFiles{"T.DBF", "U.DBF", {}}, link::ImportFiles{"~U.DBF", "U.DBF", {{"TID.NDX", "X.NDX"}}},
        link::ImportFiles{"~../U.DBF", "U.DBF", {}}}) {
    EXPECT_EQ(call(link::kMsgDiscardImport, link::encode(bad)), kErrBadName) << bad.temporaryTable;
    EXPECT_EQ(call(link::kMsgPlaceImport, link::encode(bad)), kErrBadName) << bad.temporaryTable;
  }
  EXPECT_TRUE(fs::exists(dir_ / "T.DBF"));
  EXPECT_TRUE(fs::exists(dir_ / "TID.NDX"));
  // Never over an existing table.
  EXPECT_EQ(call(link::kMsgPlaceImport, link::encode(link::ImportFiles{"~U.DBF", "t.dbf", {}})),
            kErrExists);

  ASSERT_EQ(call(link::kMsgPlaceImport, link::encode(files)), kOk);
  EXPECT_FALSE(fs::exists(dir_ / "~U.DBF"));
  EXPECT_FALSE(fs::exists(dir_ / "~UID.NDX"));
  r.table = "U.DBF";
  r.indexes = {{"UID.NDX", 0}};
  ASSERT_EQ(call(link::kMsgOpenTable, link::encode(r), &data), kOk);
  ASSERT_TRUE(link::decode(data, 1, &opened));
  link::ReadRecordsRequest read;
  read.handle = opened.handle;
  read.index = 1;
  read.keyArea.assign(64, '\0');
  read.maxRecords = 10;
  read.fields = {link::FieldDescriptor::of("NAME", 'C', 4)};
  ASSERT_EQ(call(link::kMsgReadRecords, link::encode(read), &data), kOk);
  link::ReadRecordsReply rows;
  ASSERT_TRUE(link::decode(data, 4, &rows));
  ASSERT_EQ(rows.records.size(), 3u);
  EXPECT_EQ(rows.records[0].data, "ab2 ");
  EXPECT_EQ(rows.records[0].recno, 2u);
  EXPECT_EQ(rows.records[2].data, "ab9 ");

  // Discarding what a killed import left: the table, its marker, its indexes and their
  // unfinished builds; nothing there is no failure.
  ASSERT_EQ(store_->createTable("~V.DBF", {{"ID", 'I', 2, 0}}), kOk);
  for (const char* left : {".~V.DBF.dirty", "~VID.NDX", ".~VX.NDX.tmp"}) {
    std::ofstream(dir_ / left) << "x";
  }
  const link::ImportFiles leftovers{"~V.DBF", "V.DBF", {{"~VID.NDX", "VID.NDX"}, {"~VX.NDX", "VX.NDX"}}};
  ASSERT_EQ(call(link::kMsgDiscardImport, link::encode(leftovers)), kOk);
  for (const char* left : {"~V.DBF", ".~V.DBF.dirty", "~VID.NDX", ".~VX.NDX.tmp"}) {
    EXPECT_FALSE(fs::exists(dir_ / left)) << left;
  }
  EXPECT_EQ(call(link::kMsgDiscardImport, link::encode(leftovers)), kOk);
  EXPECT_EQ(call(link::kMsgPlaceImport, link::encode(leftovers)), kErrNoTable);
}

// A write group is refused whole, before anything is written, when its body is malformed or
// any one of its writes cannot be applied; a good one returns a record number per write.
TEST_F(RequestHandlerTest, WriteGroupsAreCheckedWholeBeforeAnythingIsWritten) {
  link::WriteGroupRequest seed;
  seed.handle = open();
  seed.index = 1;
  const std::string a = std::string("ANNA") + '\x01' + '\0';
  const std::string b = std::string("BERT") + '\x02' + '\0';
  seed.writes = {{link::kWriteAppend, 0, a}, {link::kWriteAppend, 0, b}};
  std::string data;
  ASSERT_EQ(call(link::kMsgWriteGroup, link::encode(seed), &data), kOk);
  std::vector<std::uint32_t> recnos;
  ASSERT_TRUE(link::decodeGroupReply(data, &recnos));
  EXPECT_EQ(recnos, (std::vector<std::uint32_t>{1, 2}));

  const std::string body = link::encode(seed);
  struct Case {
    const char* what;
    std::vector<link::GroupWrite> writes;
    std::uint16_t code;
  };
  const std::string c = std::string("CARL") + '\x03' + '\0';
  const Case cases[] = {
      {"a record beyond the table after a good write",
       {{link::kWriteRecord, 1, c}, {link::kWriteRecord, 9, c}}, kErrBadRecord},
      {"an image of the wrong length after an append",
       {{link::kWriteAppend, 0, c}, {link::kWriteRecord, 2, "short"}}, kErrBadRequest},
      {"an unknown mode", {{link::kWriteRecord, 1, c}, {link::kWriteFields, 2, c}},
       kErrBadRequest},
      {"record 0", {{link::kWriteDelete, 0, {}}}, kErrBadRecord},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    link::WriteGroupRequest r = seed;
    r.writes = k.writes;
    EXPECT_EQ(call(link::kMsgWriteGroup, link::encode(r)), k.code);
  }
  // Bodies cut short, or with counts they cannot hold.
  for (std::size_t cut : {std::size_t(3), std::size_t(9), body.size() - 1}) {
    EXPECT_EQ(call(link::kMsgWriteGroup, body.substr(0, cut)), kErrBadRequest) << cut;
  }
  std::string huge = body;
  huge[10] = '\xFF';  // the write count
  EXPECT_EQ(call(link::kMsgWriteGroup, huge), kErrBadRequest);
  EXPECT_EQ(call(link::kMsgWriteGroup, body + "x"), kErrBadRequest);

  // Nothing of the refused groups was written.
  EXPECT_EQ(call(link::kMsgCountRecords, link::encode(link::CountRecordsRequest{seed.handle, 0}),
                 &data),
            kOk);
  EXPECT_EQ(data, link::encodeCount(2));
  link::WriteGroupRequest check = seed;
  check.writes = {{link::kWriteRecord, 1, a}};
  check.expected.recnos = {1, 2};
  check.expected.images = {a, b};
  EXPECT_EQ(call(link::kMsgWriteGroup, link::encode(check)), kOk);

  // A record appended deleted within a group is in the table, deleted, and in no index.
  link::WriteGroupRequest history = seed;
  history.writes = {{link::kWriteAppendDeleted, 0, c}, {link::kWriteAppend, 0, c}};
  ASSERT_EQ(call(link::kMsgWriteGroup, link::encode(history), &data), kOk);
  ASSERT_TRUE(link::decodeGroupReply(data, &recnos));
  EXPECT_EQ(recnos, (std::vector<std::uint32_t>{3, 4}));
  std::shared_ptr<Table> table;
  ASSERT_EQ(store_->openTable("T.DBF", &table), kOk);
  int slot = -1;
  ASSERT_EQ(table->openIndex("TID.NDX", &slot), kOk);
  std::string record;
  bool deleted = false;
  ASSERT_EQ(table->read(3, &record, &deleted), kOk);
  EXPECT_TRUE(deleted);
  EXPECT_EQ(record.substr(1), c);
  ASSERT_EQ(table->read(4, &record, &deleted), kOk);
  EXPECT_FALSE(deleted);
  std::vector<std::uint32_t> indexed;
  IndexEntry entry;
  for (bool found = table->seek(slot, "", 0, &entry); found; found = table->next(slot, entry, &entry))
    indexed.push_back(entry.recno);
  std::sort(indexed.begin(), indexed.end());
  EXPECT_EQ(indexed, (std::vector<std::uint32_t>{1, 2, 4}));
  table->closeIndex(slot);
  store_->release(table);
}

}  // namespace
}  // namespace qor::tabur
