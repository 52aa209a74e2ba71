/*
 * Reads and edits a tag pool, a byte stream in which each record follows a marker and holds a
 * little-endian header (length, data type, tag number, owner kind, reference count, three zero
 * bytes, key length at byte 14), its key bytes and NUL-terminated text. scanTagPool copies the
 * stream and records where each live record starts; CTagPool then parses records on demand from
 * those offsets, and append and replace edit the stream while keeping the offsets in step.
 * serialisePool builds a new stream from whole records and pads it to a multiple of 15 bytes.
 */
#include "record_object/tag_pool.h"

#include <algorithm>

namespace qor::record {

namespace {

// Little-endian: bytes 0x39 0xE7 read as 0xE739. Callers make sure that n bytes from `at` lie
// inside the view.
std::uint32_t le(std::string_view s, std::size_t at, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = n; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

void putLe(std::string* s, std::uint32_t v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    s->push_back(static_cast<char>(v & 0xFF));
    v >>= 8;
  }
}

// The length of the record at `start` when it is live and fits in the stream; nullopt
// otherwise. Reads only the header, so a scan of the pool copies nothing.
std::optional<std::uint32_t> recordLengthAt(std::string_view s, std::size_t start) {
  if (start > s.size() || s.size() - start < kTagHeaderSize) return std::nullopt;
  const std::uint32_t length = le(s, start, 4);
  // A header whose length, data type and tag number are all zero marks an empty slot, not a
  // record.
  if (length == 0 && le(s, start + 4, 2) == 0 && le(s, start + 6, 2) == 0) return std::nullopt;
  const std::size_t keyLength = static_cast<unsigned char>(s[start + 14]);
  // The stated length must cover at least the header and key and must not run past the stream.
  if (length < kTagHeaderSize + keyLength || length > s.size() - start) return std::nullopt;
  return length;
}

// Parses the record at `start`; nullopt when it is not live or does not fit.
std::optional<TagRecord> parseAt(std::string_view s, std::size_t start) {
  const auto length = recordLengthAt(s, start);
  if (!length) return std::nullopt;
  TagRecord r;
  r.length = *length;
  r.dataType = static_cast<std::uint16_t>(le(s, start + 4, 2));
  r.tagNo = static_cast<std::uint16_t>(le(s, start + 6, 2));
  r.ownerKind = static_cast<std::uint16_t>(le(s, start + 8, 2));
  r.refCount = static_cast<std::uint8_t>(s[start + 10]);
  const std::size_t keyLength = static_cast<unsigned char>(s[start + 14]);
  r.key = std::string(s.substr(start + kTagHeaderSize, keyLength));
  const std::string_view data = s.substr(start + kTagHeaderSize + keyLength,
                                         r.length - kTagHeaderSize - keyLength);
  // The text runs to the first NUL in the data area, or to the record's end if there is none.
  r.text = std::string(data.substr(0, data.find('\0')));
  return r;
}

}  // namespace

// The key's first eight bytes, read little-endian; keyBytes writes the same order back, padding
// with zeros beyond eight bytes.
std::uint64_t TagRecord::keyValue() const {
  std::uint64_t v = 0;
  const std::size_t n = std::min<std::size_t>(key.size(), 8);
  for (std::size_t i = n; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(key[i]);
  return v;
}

std::string TagRecord::keyBytes(std::uint64_t value, std::size_t length) {
  std::string out;
  for (std::size_t i = 0; i < length; ++i) {
    out.push_back(static_cast<char>(value & 0xFF));
    value >>= 8;
  }
  return out;
}

std::optional<TagRecord> CTagPool::record(std::size_t i) const {
  if (i >= starts.size()) return std::nullopt;
  return parseAt(stream, starts[i]);
}

// A linear scan that returns the first match; records that do not parse are passed over.
std::optional<std::size_t> CTagPool::find(std::string_view key) const {
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const auto r = record(i);
    if (r && r->key == key) return i;
  }
  return std::nullopt;
}

// Starting at kFirstTagKey - 1 makes an empty pool yield kFirstTagKey.
std::uint64_t CTagPool::nextKey() const {
  std::uint64_t largest = kFirstTagKey - 1;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const auto r = record(i);
    if (r) largest = std::max(largest, r->keyValue());
  }
  // Keys are 2 bytes in practice; a damaged pool with an 8-byte all-ones key must not wrap
  // the next key around to 0.
  return largest == UINT64_MAX ? largest : largest + 1;
}

void CTagPool::append(const TagRecord& r) {
  // A pool with no records has its stream reset to a lone marker, dropping any earlier bytes.
  if (starts.empty()) {
    stream.assign(kPoolMarker);
  } else {
    const auto last = record(starts.size() - 1);
    const std::size_t end = starts.back() + (last ? last->length : 0);
    // When a marker already follows the last record, everything after it, such as padding, is cut;
    // otherwise the stream is cut at the record's end and a marker is added.
    if (end + kPoolMarker.size() <= stream.size() &&
        std::string_view(stream).substr(end, kPoolMarker.size()) == kPoolMarker) {
      stream.resize(end + kPoolMarker.size());
    } else {
      stream.resize(std::min(end, stream.size()));
      stream.append(kPoolMarker);
    }
  }
  starts.push_back(stream.size());
  stream += serialiseTagRecord(r);
  stream.append(kPoolMarker);
}

// The new record replaces the old one in place, and every later start shifts by the size
// difference: an old 20-byte record replaced by 26 bytes moves each following start by +6.
bool CTagPool::replace(std::size_t i, const TagRecord& r) {
  const auto old = record(i);
  if (!old) return false;
  const std::size_t start = starts[i];
  const std::size_t oldLength = std::min<std::size_t>(old->length, stream.size() - start);
  const std::string bytes = serialiseTagRecord(r);
  stream.replace(start, oldLength, bytes);
  const auto diff = static_cast<std::ptrdiff_t>(bytes.size()) - static_cast<std::ptrdiff_t>(oldLength);
  for (std::size_t k = i + 1; k < starts.size(); ++k) {
    starts[k] = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(starts[k]) + diff);
  }
  return true;
}

// The key is compared as two little-endian bytes, and any further bytes must be zero. For 0x0102,
// "\x02\x01" and "\x02\x01\x00" match. The one-byte "\x02" does not, because a one-byte key
// matches only values up to 0xFF. An empty key never matches.
bool tagKeyMatches(const std::string& recordKey, std::uint16_t key) {
  if (recordKey.empty()) return false;
  for (std::size_t i = 0; i < recordKey.size(); ++i) {
    const auto byte = static_cast<unsigned char>(recordKey[i]);
    const unsigned expected = i < 2 ? (key >> (8 * i)) & 0xFFu : 0u;
    if (byte != expected) return false;
  }
  return recordKey.size() >= 2 || key <= 0xFF;
}

CTagPool scanTagPool(std::string_view s) {
  CTagPool pool;
  pool.stream = std::string(s);
  // Room for as many records as could fit: each takes at least its marker and header.
  pool.starts.reserve(s.size() / (kPoolMarker.size() + kTagHeaderSize));
  // The scan stops at the first marker not followed by a live record, such as the closing marker
  // before padding. The search resumes past each record so that marker bytes inside the record's
  // data are skipped.
  std::size_t marker = s.find(kPoolMarker);
  while (marker != std::string_view::npos) {
    const std::size_t start = marker + kPoolMarker.size();
    if (s.size() - start < 8) break;
    const auto length = recordLengthAt(s, start);
    if (!length) break;
    pool.starts.push_back(start);
    marker = s.find(kPoolMarker, start + *length);
  }
  return pool;
}

std::string serialiseTagRecord(const TagRecord& r) {
  // The key length is stored in one byte, hence the 255 cap. The length field counts the header,
  // key, text and final NUL: a 2-byte key with text "ab" gives 15 + 2 + 2 + 1 = 20.
  const std::size_t keyLength = std::min<std::size_t>(r.key.size(), 255);
  std::string out;
  putLe(&out, static_cast<std::uint32_t>(kTagHeaderSize + keyLength + r.text.size() + 1), 4);
  putLe(&out, r.dataType, 2);
  putLe(&out, r.tagNo, 2);
  putLe(&out, r.ownerKind, 2);
  out.push_back(static_cast<char>(r.refCount));
  out.append(3, '\0');
  out.push_back(static_cast<char>(keyLength));
  out.append(r.key, 0, keyLength);
  out += r.text;
  out.push_back('\0');
  return out;
}

std::string serialisePool(const std::vector<TagRecord>& records) {
  // An empty list yields an empty stream, with not even a marker.
  if (records.empty()) return {};
  std::string out;
  for (const auto& r : records) {
    out.append(kPoolMarker);
    out += serialiseTagRecord(r);
  }
  out.append(kPoolMarker);
  // Zero padding to a multiple of 15: a 37-byte stream gets 8 bytes, making 45.
  const std::size_t rest = out.size() % 15;
  if (rest != 0) out.append(15 - rest, '\0');
  return out;
}

}  // namespace qor::record
