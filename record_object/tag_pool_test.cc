/*
 * Tests the tag pool's byte format and its scanner: records made by the tag helper are serialised,
 * scanned back and compared field by field. The tests check one record's exact bytes, the padding
 * of a pool to a multiple of 15, key lookup and the next-key rule, where scanning stops in damaged
 * or cut streams, and that appended records survive a rescan.
 */
#include "record_object/tag_pool.h"

#include <gtest/gtest.h>

namespace qor::record {
namespace {

// Leaves length at 0, so serialisation computes L and the record equals a scanned one once its
// length is reset.
TagRecord tag(std::uint64_t key, std::string text, std::uint16_t tagNo = 196) {
  TagRecord r;
  r.dataType = 1;
  r.tagNo = tagNo;
  r.ownerKind = 2;
  r.refCount = 1;
  r.key = TagRecord::keyBytes(key);
  r.text = std::move(text);
  return r;
}

TEST(TagPoolTest, RecordLayoutIsByteExact) {
  const std::string bytes = serialiseTagRecord(tag(1000, "abc"));
  // Tag number 196 is 0xC4; L counts the header, both key bytes, three text bytes and the NUL.
  const std::string expected("\x15\x00\x00\x00"  // L = 15 + 2 + 3 + 1 = 21
                             "\x01\x00"          // data type
                             "\xC4\x00"          // tag number 196
                             "\x02\x00"          // owner kind
                             "\x01"              // reference count
                             "\x00\x00\x00"
                             "\x02"              // key length
                             "\xE8\x03"          // key 1000, little-endian
                             "abc\x00",
                             21);
  EXPECT_EQ(bytes, expected);
}

TEST(TagPoolTest, SerialisedPoolScansBack) {
  const std::vector<TagRecord> records = {tag(1000, "first"), tag(1001, ""), tag(1200, "x", 197)};
  const std::string stream = serialisePool(records);
  EXPECT_EQ(stream.size() % 15, 0u);
  EXPECT_EQ(stream.substr(0, 5), "$QoR$");
  const CTagPool pool = scanTagPool(stream);
  ASSERT_EQ(pool.count(), 3u);
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto r = pool.record(i);
    ASSERT_TRUE(r);
    // A scanned record carries its stored L while the built one holds 0, and operator== compares
    // length too.
    r->length = 0;
    EXPECT_EQ(*r, records[i]);
  }
  EXPECT_EQ(pool.find(TagRecord::keyBytes(1200)), 2u);
  EXPECT_FALSE(pool.find(TagRecord::keyBytes(1199)));
  EXPECT_EQ(pool.nextKey(), 1201u);
  EXPECT_TRUE(serialisePool({}).empty());
}

TEST(TagPoolTest, NextKeyOfAnEmptyOrLowPoolIs1000) {
  EXPECT_EQ(scanTagPool("").nextKey(), 1000u);
  // Key 5 is below 999, so max(999, 5) + 1 gives 1000.
  EXPECT_EQ(scanTagPool(serialisePool({tag(5, "low")})).nextKey(), 1000u);
  // A damaged pool holding the largest 8-byte key does not wrap around to 0.
  TagRecord huge = tag(0, "huge");
  huge.key = std::string(8, '\xFF');
  // Eight 0xFF key bytes are the largest 8-byte value, so nextKey stays there instead of adding 1.
  EXPECT_EQ(scanTagPool(serialisePool({huge})).nextKey(), UINT64_MAX);
}

TEST(TagPoolTest, ScanStopsWhereThePoolEnds) {
  const std::string two = serialisePool({tag(1000, "first"), tag(1001, "second")});
  const std::string firstOnly = "$QoR$" + serialiseTagRecord(tag(1000, "first")) + "$QoR$";
  // The second record's start in `two`, which holds the same marker, first record and marker
  // before it.
  const std::size_t secondStart = firstOnly.size();
  struct Case {
    const char* name;
    std::string stream;
    std::size_t records;
  };
  // Cutting `two` at 12 bytes leaves 7 after the first marker, under the 8 the scan needs; cutting
  // 10 bytes into the second record leaves a record that does not fit.
  const Case cases[] = {
      {"no marker", serialiseTagRecord(tag(1000, "x")), 0},
      {"only a marker", "$QoR$", 0},
      {"garbage before the first marker", "xyz" + two, 2},
      {"cut in the second record", two.substr(0, secondStart + 10), 1},
      {"cut in the first record", two.substr(0, 12), 0},
      {"a record that is not live",
       "$QoR$" + std::string(20, '\0') + "$QoR$" + serialiseTagRecord(tag(1000, "x")), 0},
      {"fewer than 8 bytes after a marker", firstOnly + "\x05\x00\x00", 1},
      {"trailing bytes after the last marker", two + "junkjunkjunk", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scanTagPool(c.stream).count(), c.records) << c.name;
  }
}

TEST(TagPoolTest, AppendKeepsTheStreamScannable) {
  CTagPool pool;
  pool.append(tag(pool.nextKey(), "one"));
  EXPECT_EQ(pool.stream.substr(0, 5), "$QoR$");
  pool.append(tag(pool.nextKey(), "two"));
  ASSERT_EQ(pool.count(), 2u);
  EXPECT_EQ(pool.record(1)->keyValue(), 1001u);
  // A pool read with its zero padding takes the new record before the padding.
  CTagPool read = scanTagPool(serialisePool({tag(1000, "a"), tag(1001, "b")}));
  read.append(tag(read.nextKey(), "c"));
  // Rescanning the raw stream shows the new record and its closing marker went before the old zero
  // padding.
  const CTagPool again = scanTagPool(read.stream);
  ASSERT_EQ(again.count(), 3u);
  EXPECT_EQ(again.record(2)->text, "c");
  EXPECT_EQ(again.record(2)->keyValue(), 1002u);
}

}  // namespace
}  // namespace qor::record
