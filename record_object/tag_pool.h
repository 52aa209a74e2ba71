// A visit's tag pool: variable-length tag records stored as one byte stream in the visit's
// tag-pool records, each record preceded by the marker "$QoR$":
//
//   "$QoR$" record "$QoR$" record ... "$QoR$" record "$QoR$", zero bytes to a multiple of 15
//
// A tag record: bytes 0-3 its length L (little-endian; 15 + key length + text length + 1,
// the marker not counted), 4-5 data type, 6-7 tag number, 8-9 owner kind (little-endian),
// 10 reference count, 11-13 zero, 14 key length K, then K key bytes (a little-endian serial
// number, normally K = 2) and the Shift-JIS text with its NUL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::record {

inline constexpr std::string_view kPoolMarker = "$QoR$";
inline constexpr std::size_t kTagHeaderSize = 15;
inline constexpr std::size_t kMaxTagKeyLength = 8;
inline constexpr std::uint32_t kFirstTagKey = 1000;

struct TagRecord {
  std::uint16_t dataType = 0;
  std::uint16_t tagNo = 0;     // 196 comment sentence, 197 guidance sentence
  std::uint16_t ownerKind = 0; // tagShozokuShurui
  std::uint8_t refCount = 0;   // tagSanshouCt
  std::string key;             // K bytes, little-endian serial
  std::string text;            // Shift-JIS, without its NUL
  std::uint32_t length = 0;    // L as stored (0: computed on serialisation)
  bool operator==(const TagRecord&) const = default;

  // The key as a number (little-endian, up to 8 bytes; a longer key counts its first 8).
  std::uint64_t keyValue() const;
  // A record with a 2-byte key of `value`.
  static std::string keyBytes(std::uint64_t value, std::size_t length = 2);
};

// True when a record's key (a little-endian serial of any length) is the serial `key` that
// a tag element names: its bytes beyond the second are zero.
bool tagKeyMatches(const std::string& recordKey, std::uint16_t key);

// The pool as held by a visit (`CTagPool`): the stored byte stream and the start of every
// tag record in it (the byte after its marker).
struct CTagPool {
  std::string stream;
  std::vector<std::size_t> starts;

  std::size_t count() const { return starts.size(); }
  // The record at `starts[i]`; nullopt when i is out of range.
  std::optional<TagRecord> record(std::size_t i) const;
  // The index of the record whose key equals `key`, or nullopt.
  std::optional<std::size_t> find(std::string_view key) const;
  // max(999, largest key value) + 1: the key of the next new record (never wrapping past
  // the largest 8-byte value).
  std::uint64_t nextKey() const;
  // Appends a record at the end of the stream (starting it with the marker when the stream
  // is empty, ending it with a marker), keeping `starts` current. The stream then holds no
  // zero padding; serialisePool pads.
  void append(const TagRecord& record);
  // Replaces record i in place: the stream is shifted to fit the new length and every later
  // record start moves by the difference. False when i is out of range.
  bool replace(std::size_t i, const TagRecord& record);
};

// Scans a pool byte stream: the first record starts after the first marker; after a record
// its length is skipped and the next marker searched for. Scanning stops when fewer than 8
// bytes remain, when a marker is the last thing in the buffer, at a record that is not live
// (length, data type and tag number all 0) and at a record that does not fit in the stream
// (a pool cut short keeps only the records before the cut). A stream without a marker gives
// an empty pool; bytes after the last marker are ignored.
CTagPool scanTagPool(std::string_view stream);

// One record's bytes (L recomputed from the key and text).
std::string serialiseTagRecord(const TagRecord& record);

// "$QoR$" record ... "$QoR$", zero-padded to a multiple of 15; empty for no records.
std::string serialisePool(const std::vector<TagRecord>& records);

}  // namespace qor::record
