/*
 * Checks the byte-exact layouts of the link's request and reply bodies against hand-built strings.
 * It also checks that decoding an encoded body gives back its fields and refuses bodies that are
 * cut short, overlong or never terminated. The helpers build zero-padded 64-byte names and 18-byte
 * field descriptors, and a descriptor list always ends with an all-zero descriptor (kEnd). Every
 * multi-byte number in the expected strings is written low byte first.
 */
#include "link/messages.h"

#include <gtest/gtest.h>

#include <string>

namespace qor::link {
namespace {

// Builds a byte string from a list of byte values.
std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// Pads a name with zero bytes to the 64-byte name field; the name must not be longer than 64
// characters.
std::string name64(const std::string& n) { return n + std::string(64 - n.size(), '\0'); }

// One descriptor is 18 bytes: the name padded to 11, the type byte, the length low then high byte,
// the decimals byte, then three zeros; ("NAME", 'C', 20) gives "NAME", seven zeros, 'C', 20, 0, 0,
// 0, 0, 0.
std::string descriptorBytes(const std::string& name, char type, int length, int dec = 0) {
  return name + std::string(11 - name.size(), '\0') + std::string(1, type) +
         bytes({length & 0xFF, length >> 8, dec, 0, 0, 0});
}

// Terminator of every descriptor list: one descriptor's worth of zero bytes.
const std::string kEnd(18, '\0');

TEST(RequestLayout, PrefixIsFlagFormatAndConversation) {
  // Flag word 0x1000, format 0xC012 and conversation 0x01020304, each low byte first: 00 10, 12
  // C0, 04 03 02 01.
  EXPECT_EQ(requestPrefix({0x1000, 0xC012}, 0x01020304),
            bytes({0x00, 0x10, 0x12, 0xC0, 0x04, 0x03, 0x02, 0x01}));
}

TEST(RequestLayout, OpenWithoutIndexesSendsTableAndOneEmptyName) {
  OpenTableRequest r;
  r.table = "BYOUMEI.DBF";
  // With no indexes, the table name is followed by a single empty 64-byte name, which is what ends
  // the index list.
  EXPECT_EQ(encode(r), name64("BYOUMEI.DBF") + std::string(64, '\0'));

  // Each index entry is a 64-byte name and a 16-bit value; the list still ends with one empty
  // name, and decoding yields exactly the two entries.
  r.indexes = {{"BYID.NDX", 0}, {"BYNAME.NDX", 7}};
  EXPECT_EQ(encode(r), name64("BYOUMEI.DBF") + name64("BYID.NDX") + bytes({0, 0}) +
                           name64("BYNAME.NDX") + bytes({7, 0}) + std::string(64, '\0'));
  OpenTableRequest back;
  ASSERT_TRUE(decode(encode(r), &back));
  ASSERT_EQ(back.indexes.size(), 2u);
  EXPECT_EQ(back.indexes[1].name, "BYNAME.NDX");
  EXPECT_EQ(back.indexes[1].value, 7);
}

TEST(RequestLayout, ReadRecords) {
  ReadRecordsRequest r;
  r.handle = {1, 2, 3, 4, 5, 6, 7, 8};
  r.index = 2;
  r.rangeLow = 0;
  r.rangeHigh = 255;
  r.keyArea = "AB";
  r.matchLength = 1 | kMatchContinued;
  r.maxRecords = 30;
  r.fields = {FieldDescriptor::of("NAME", 'C', 20)};
  r.continuation = 0x11223344;
  // Traced: 8 handle bytes; index 2 as 2,0; range low and high as one byte each (0, 255); key area
  // "AB" padded to 64; matchLength 1|kMatchContinued as 0x81,0; maxRecords 30 as 30,0; the
  // descriptor, the terminator, then the continuation low byte first.
  const std::string expected = bytes({1, 2, 3, 4, 5, 6, 7, 8, 2, 0, 0, 255}) + "AB" +
                               std::string(62, '\0') + bytes({0x81, 0, 30, 0}) +
                               descriptorBytes("NAME", 'C', 20) + kEnd +
                               bytes({0x44, 0x33, 0x22, 0x11});
  EXPECT_EQ(encode(r), expected);
  ReadRecordsRequest back;
  ASSERT_TRUE(decode(expected, &back));
  EXPECT_EQ(back.fields, r.fields);
  EXPECT_EQ(back.continuation, r.continuation);
  EXPECT_EQ(back.matchLength, r.matchLength);
}

TEST(RequestLayout, WriteRecordCarriesValuesAfterTheList) {
  WriteRecordRequest r;
  r.handle = {9, 9, 9, 9, 9, 9, 0, 0};
  r.index = 1;
  r.recno = 258;
  r.mode = kWriteAppend;
  r.fields = {FieldDescriptor::of("ID", 'I', 4), FieldDescriptor::of("NAME", 'C', 3)};
  r.values = bytes({1, 0, 0, 0}) + "abc";
  // Traced: handle; index 1 as 1,0; recno 258 as 2,1,0,0; mode kWriteAppend as 2,0; two
  // descriptors and the terminator; the word 1,0; then the 7 value bytes, matching the descriptor
  // lengths 4 + 3.
  const std::string expected = bytes({9, 9, 9, 9, 9, 9, 0, 0, 1, 0, 2, 1, 0, 0, 2, 0}) +
                               descriptorBytes("ID", 'I', 4) + descriptorBytes("NAME", 'C', 3) +
                               kEnd + bytes({1, 0}) + bytes({1, 0, 0, 0}) + "abc";
  EXPECT_EQ(encode(r), expected);
  WriteRecordRequest back;
  ASSERT_TRUE(decode(expected, &back));
  EXPECT_EQ(back.values, r.values);
  // Values shorter than the descriptors announce are refused.
  EXPECT_FALSE(decode(expected.substr(0, expected.size() - 1), &back));
}

TEST(RequestLayout, FixedOperations) {
  const ServerHandle h{1, 0, 0, 0, 0x34, 0x12, 0, 0};
  // The raw 8 bytes of the handle, as they lead every handle-based request.
  const std::string hb(reinterpret_cast<const char*>(h.data()), 8);
  EXPECT_EQ(encode(HelloRequest{"file.tbl"}), name64("file.tbl"));
  EXPECT_EQ(encode(CloseTableRequest{h, 0}), hb + bytes({0, 0, 0, 0}));
  EXPECT_EQ(encode(CountRecordsRequest{h, 0}), hb + bytes({0, 0}));
  EXPECT_EQ(encode(FieldListRequest{h, {}}), hb + kEnd);

  IndexKeyRequest k;
  k.handle = h;
  k.index = 1;
  k.buffer.assign(64, '\0');
  // Index key request: handle, index as four bytes 1,0,0,0, the 64-byte buffer, then six zero
  // bytes.
  EXPECT_EQ(encode(k), hb + bytes({1, 0, 0, 0}) + std::string(64, '\0') + bytes({0, 0, 0, 0, 0, 0}));

  CreateTableRequest c;
  c.table = "NEW.DBF";
  c.second.assign(64, '\0');
  c.fields = {FieldDescriptor::of("A", 'N', 8)};
  // extra[0] is carried in the descriptor's decimals byte, so it shows up as dec = 2 below.
  c.fields[0].extra[0] = 2;
  // Create request: table name, the second 64-byte area, the word 3, then the descriptor list.
  EXPECT_EQ(encode(c), name64("NEW.DBF") + std::string(64, '\0') + bytes({3, 0}) +
                           descriptorBytes("A", 'N', 8, 2) + kEnd);

  CreateIndexRequest ci;
  ci.table = "NEW.DBF";
  ci.index = "NEWA.NDX";
  ci.keyFields = {FieldDescriptor::of("A", 'N', 8)};
  EXPECT_EQ(encode(ci), name64("NEW.DBF") + name64("NEWA.NDX") + bytes({3, 0}) +
                            descriptorBytes("A", 'N', 8) + kEnd);
}

TEST(ReplyLayout, HelloCarriesTheConversationBeforeTheCode) {
  const std::string block = helloReply({0x1000, 0xC001}, 7, 0);
  // Ten bytes: flags 0x1000, format 0xC001, conversation 7 as four bytes, then return code 0 as
  // two bytes.
  EXPECT_EQ(block, bytes({0, 0x10, 1, 0xC0, 7, 0, 0, 0, 0, 0}));
  MessageHeader header;
  std::uint32_t conversation = 0;
  std::uint16_t code = 1;
  std::string_view data;
  // Passing true makes splitReply read the conversation before the return code, as only a hello
  // reply carries it.
  ASSERT_TRUE(splitReply(block, true, &header, &conversation, &code, &data));
  EXPECT_EQ(conversation, 7u);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(data.empty());
}

TEST(ReplyLayout, OpenReadAndIndexKey) {
  OpenTableReply open;
  open.handle = {1, 2, 3, 4, 5, 6, 0, 0};
  open.indexNumbers = {1, 2};
  open.flag = 1;
  open.tableInfo.assign(148, 'x');
  const std::string openBytes = encode(open);
  // Open reply: 8-byte handle, one 16-bit number per index, the flag byte, then the 148 bytes of
  // table info.
  EXPECT_EQ(openBytes, bytes({1, 2, 3, 4, 5, 6, 0, 0, 1, 0, 2, 0, 1}) + std::string(148, 'x'));
  OpenTableReply openBack;
  // The count passed is the number of indexes sent, which must be matched by the numbers in the
  // reply.
  ASSERT_TRUE(decode(openBytes, 2, &openBack));
  EXPECT_EQ(openBack.indexNumbers, open.indexNumbers);
  EXPECT_FALSE(decode(openBytes, 3, &openBack));  // fewer numbers than indexes sent

  ReadRecordsReply read;
  read.records = {{5, "ab"}, {9, "cd"}};
  const std::string readBytes = encode(read);
  // Count 2 as 2,0, the flag byte 0, then each record as a 32-bit record number and its data.
  EXPECT_EQ(readBytes, bytes({2, 0, 0, 5, 0, 0, 0}) + "ab" + bytes({9, 0, 0, 0}) + "cd");
  ReadRecordsReply readBack;
  // The length passed is the bytes per record expected, here 2 for "ab" and "cd".
  ASSERT_TRUE(decode(readBytes, 2, &readBack));
  EXPECT_EQ(readBack.records[1].recno, 9u);
  EXPECT_EQ(readBack.records[1].data, "cd");
  EXPECT_FALSE(decode(readBytes, 3, &readBack));  // records shorter than the fields asked

  // With the flag, the reply's own descriptors say how long a record is.
  read.flag = 1;
  read.fields = {FieldDescriptor::of("X", 'C', 2)};
  // Length 0 is given: with the flag set, the descriptors in the reply fix the record length
  // instead.
  ASSERT_TRUE(decode(encode(read), 0, &readBack));
  EXPECT_EQ(readBack.fields, read.fields);

  IndexKeyReply key{7, "DIDNUM DVISIT"};
  // Key length 7 as 7,0, the expression's length 13 as 13,0, then its text.
  EXPECT_EQ(encode(key), bytes({7, 0, 13, 0}) + "DIDNUM DVISIT");
}

TEST(ReplyLayout, FieldListStopsAtThirtyThree) {
  std::vector<FieldDescriptor> many;
  for (int i = 0; i < 40; ++i) many.push_back(FieldDescriptor::of("F" + std::to_string(i), 'C', 1));
  const std::string block = encodeFieldList(many);
  // Only 33 of the 40 descriptors are written, plus the terminator: 34 × 18 = 612 bytes.
  EXPECT_EQ(block.size(), 34u * 18u);
  std::vector<FieldDescriptor> back;
  ASSERT_TRUE(decodeFieldList(block, &back));
  EXPECT_EQ(back.size(), 33u);
}

TEST(Decoding, RefusesShortAndOverlongBodies) {
  ReadRecordsRequest r;
  r.keyArea.assign(64, '\0');
  const std::string good = encode(r);
  ReadRecordsRequest back;
  EXPECT_TRUE(decode(good, &back));
  // Every seventh prefix of the valid body, from empty up, must be refused.
  for (std::size_t n = 0; n < good.size(); n += 7) {
    EXPECT_FALSE(decode(good.substr(0, n), &back)) << n;
  }
  // One trailing byte is as fatal as a missing one.
  EXPECT_FALSE(decode(good + "x", &back));

  // A descriptor list that never ends is refused, not read past.
  std::string endless = good.substr(0, 8 + 2 + 2 + 64 + 4);
  for (int i = 0; i < 40; ++i) endless += descriptorBytes("F", 'C', 1);
  // Forty descriptors follow and the input ends before any terminator.
  EXPECT_FALSE(decode(endless, &back));
}

}  // namespace
}  // namespace qor::link
