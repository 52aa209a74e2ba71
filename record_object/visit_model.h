// What a decoded visit holds: its records, its prescription groups and their elements, and
// its tag pool. Ownership runs downwards: a visit owns its records, groups and pool; a group
// owns its elements; an element owns its saved pre-change copy. A decoded visit's groups and
// their elements lie in one block of memory (visit_block.h).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "record_object/packet.h"
#include "record_object/record_format.h"
#include "record_object/tag_pool.h"
#include "record_object/visit_block.h"

namespace qor::record {

// Record categories.
enum RecordCategory : int {
  kRecordPackets = 1,
  kRecordTagPool = 2,
  kRecordHistory = 5,
  kRecordTagPoolHistory = 6,
};

// The X flag byte that marks a tag-pool record.
inline constexpr std::uint8_t kTagPoolFlag = 0x80;

// The slots of one record (its packets, or an examination record's items), back to back in
// one buffer. Every slot of a record has the same width: 15 bytes for packets, 21 or 30 for
// examination items. The first slot stored sets the width; a later slot of another width is
// cut or zero-padded to it.
class SlotList {
 public:
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    const_iterator() = default;
    const_iterator(const SlotList* list, std::size_t i) : list_(list), i_(i) {}
    std::string_view operator*() const { return (*list_)[i_]; }
    std::string_view operator[](difference_type n) const {
      return (*list_)[static_cast<std::size_t>(static_cast<difference_type>(i_) + n)];
    }
    const_iterator& operator++() { ++i_; return *this; }
    const_iterator operator++(int) { auto at = *this; ++i_; return at; }
    const_iterator& operator--() { --i_; return *this; }
    const_iterator operator--(int) { auto at = *this; --i_; return at; }
    const_iterator& operator+=(difference_type n) { i_ = static_cast<std::size_t>(static_cast<difference_type>(i_) + n); return *this; }
    const_iterator& operator-=(difference_type n) { return *this += -n; }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.i_) - static_cast<difference_type>(b.i_);
    }
    bool operator==(const const_iterator& other) const { return i_ == other.i_; }
    auto operator<=>(const const_iterator& other) const { return i_ <=> other.i_; }

   private:
    const SlotList* list_ = nullptr;
    std::size_t i_ = 0;
  };
  using iterator = const_iterator;
  using value_type = std::string_view;

  SlotList() = default;
  SlotList(std::initializer_list<std::string_view> slots) {
    for (auto s : slots) push_back(s);
  }
  // Implicit, so that a vector of slot strings can be assigned to a record's slots.
  SlotList(const std::vector<std::string>& slots) {
    for (const auto& s : slots) push_back(s);
  }

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::size_t width() const { return width_; }
  std::string_view operator[](std::size_t i) const {
    return std::string_view(bytes_).substr(i * width_, width_);
  }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, count_}; }
  // Every slot's bytes, in order.
  std::string_view bytes() const { return bytes_; }

  // Room for `n` slots of `width` bytes (sets the width of an empty list).
  void reserve(std::size_t n, std::size_t width) {
    if (count_ == 0) width_ = width;
    bytes_.reserve(n * width_);
  }
  void push_back(std::string_view slot) {
    if (count_ == 0) width_ = slot.size();
    append(slot, 1);
  }
  // Adds `n` slots cut from `bytes`, in order; bytes short of n slots read as zero.
  void append(std::string_view bytes, std::size_t n) {
    const std::size_t total = n * width_;
    const std::size_t copied = std::min(bytes.size(), total);
    bytes_.append(bytes.data(), copied);
    if (copied < total) bytes_.append(total - copied, '\0');
    count_ += n;
  }
  void resize(std::size_t n, std::string_view fill = {}) {
    if (n <= count_) {
      bytes_.resize(n * width_);
      count_ = n;
      return;
    }
    while (count_ < n) push_back(fill);
  }
  void clear() {
    bytes_.clear();
    count_ = 0;
  }

  bool operator==(const SlotList& other) const {
    return count_ == other.count_ && std::equal(begin(), end(), other.begin());
  }
  friend bool operator==(const SlotList& list, const std::vector<std::string>& slots) {
    return list.size() == slots.size() && std::equal(list.begin(), list.end(), slots.begin());
  }

 private:
  std::string bytes_;
  std::size_t width_ = 0;
  std::size_t count_ = 0;
};

// One table record of a visit.
struct CDealRecord {
  std::uint32_t recno = 0;  // 0: not stored yet
  std::array<std::uint8_t, 4> x{};
  std::uint8_t h = 0;
  std::uint32_t patient = 0;
  std::uint32_t visit = 0;
  std::uint32_t number = 0;  // the B field (deal family) or the N field (examination)
  std::uint8_t f = 1;        // examination format flag (1: new format)
  int category = kRecordPackets;
  // Deal family: the record's packets (15 bytes each) in field order, empty ones included.
  // Examination table: its items (30 bytes new format, 21 bytes old format).
  SlotList slots;

  bool isTagPool() const { return (x[0] & kTagPoolFlag) != 0; }
};

// A string that costs one pointer while it is empty: the tag key and tag text of an element,
// which only tag elements fill. Reads as a std::string_view.
class CompactString {
 public:
  CompactString() = default;
  // Implicit, like the std::string it stands for.
  CompactString(std::string_view text) { assign(text); }
  CompactString(const std::string& text) { assign(text); }
  CompactString(const char* text) { assign(text); }
  CompactString(const CompactString& other) { assign(other.view()); }
  CompactString(CompactString&&) noexcept = default;
  CompactString& operator=(const CompactString& other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  CompactString& operator=(CompactString&&) noexcept = default;
  CompactString& operator=(std::string_view text) {
    assign(text);
    return *this;
  }
  CompactString& operator=(const std::string& text) { return *this = std::string_view(text); }
  CompactString& operator=(const char* text) { return *this = std::string_view(text); }
  CompactString& operator=(std::string&& text) {
    if (text.empty()) {
      text_.reset();
    } else if (text_) {
      *text_ = std::move(text);
    } else {
      text_ = std::make_unique<std::string>(std::move(text));
    }
    return *this;
  }

  bool empty() const { return !text_ || text_->empty(); }
  std::size_t size() const { return text_ ? text_->size() : 0; }
  const char* data() const { return text_ ? text_->data() : ""; }
  char operator[](std::size_t i) const { return (*text_)[i]; }
  const char* begin() const { return data(); }
  const char* end() const { return data() + size(); }
  std::string_view view() const { return {data(), size()}; }
  operator std::string_view() const { return view(); }
  std::string str() const { return std::string(view()); }

  friend bool operator==(const CompactString& a, const CompactString& b) {
    return a.view() == b.view();
  }
  friend bool operator==(const CompactString& a, std::string_view b) { return a.view() == b; }

 private:
  void assign(std::string_view text) {
    if (text.empty()) {
      text_.reset();
    } else if (text_) {
      text_->assign(text);
    } else {
      text_ = std::make_unique<std::string>(text);
    }
  }

  std::unique_ptr<std::string> text_;  // null while empty
};

// Element states.
enum ElementState : int {
  kStateUnchanged = 0,
  kStateModified = 1,
  kStateAdded = 3,
  kStateDeletedBy199 = 5,
  kStateDeletedByApi = 6,
};

// One packet (or examination item) with what the decode learnt about it. A read builds one
// of these for every packet, so the members are ordered to leave no padding between them.
struct CDealElement {
  // Every member is initialised where it is declared. The constructor is spelled out so
  // that making an element (as a read does for every packet) runs just those initialisers
  // instead of first zero-filling the whole element.
  CDealElement() {}

  // The packet bytes (15), or an examination item's bytes (21 old format, 30 new format).
  std::array<std::uint8_t, 30> bytes{};
  std::uint8_t size = kPacketSize;
  std::uint8_t h = 0;

  std::uint32_t patient = 0;
  std::uint32_t visit = 0;
  std::array<std::uint8_t, 4> x{};

  int state = kStateUnchanged;
  PrescriptionFields prescription;

  // Day count: the total over merged continuation packets, how many packets were merged
  // into this one, and the high bit of byte 8.
  std::uint32_t dayTotal = 0;
  std::uint32_t mergedPackets = 0;

  // Tag fields (tag elements, filled by tag resolution).
  std::uint32_t tagDataLen = 0;
  std::uint16_t tagDataType = 0;
  std::uint16_t tagNo = 0;
  std::uint16_t tagOwnerKind = 0;
  std::uint8_t tagRefCount = 0;

  bool highDayBit = false;
  bool expanded = false;  // a copy made by DO expansion: never stored

  CompactString tagKey;   // up to 8 bytes
  CompactString tagText;  // Shift-JIS

  // The element as it was before its first change (nullptr until then).
  std::shared_ptr<const CDealElement> saved;

  std::uint8_t kind() const { return bytes[0]; }
  Packet packet() const {
    Packet p;
    std::memcpy(p.data(), bytes.data(), kPacketSize);
    return p;
  }
  void setPacket(const Packet& p) {
    std::memcpy(bytes.data(), p.data(), kPacketSize);
    size = kPacketSize;
  }
};

// One prescription group: its header packets first, then its elements, in stream order.
struct COneShoho {
  std::uint8_t number = 0;
  bool changed = false;
  bool appended = false;  // made at store time for appended elements
  BlockVector<CDealElement> elements;
};

// One visit.
struct COneVisit {
  std::uint32_t patient = 0;
  std::uint32_t visit = 0;
  std::uint8_t f = 1;  // the F value of its first record (examination table)
  std::vector<CDealRecord> records;  // ordered by H (examination: latest read first)
  std::vector<std::uint32_t> recnos; // in read order
  // The record images the visit was read with (or last written as), one after another in
  // the order of `recnos`, each of the table's record length: what a store of the visit
  // expects the table still to hold.
  std::string imagesAsRead;
  // Changed since it was read or last stored (a put, a deletion, an appended element, a
  // tag change): a store writes back only the visits that are.
  bool changed = false;
  BlockVector<COneShoho> groups;  // with their elements in one block when decoded
  CTagPool pool;
  std::string poolAsRead;  // the pool stream as it was read (for history records)
  std::uint64_t nextTagKey = 0;

  VisitKey key() const { return VisitKey{patient, visit}; }
};

}  // namespace qor::record
