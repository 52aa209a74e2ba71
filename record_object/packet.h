// The 15-byte packets of a visit's packet stream: their kinds and classes, the fields of
// every kind the system interprets, the prescription headers (kind 199) and the packed
// dosage values (kind 198).
//
// Multi-byte numbers inside packets are big-endian unless a field says otherwise.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record_object/record_format.h"

namespace qor::record {

using Packet = std::array<std::uint8_t, kPacketSize>;

enum PacketKind : std::uint8_t {
  kKindEmpty = 0,
  kKindNoQuantity = 71,  // 'G': quantity in bits 0-1 of byte 6
  kKindDateJ = 106,      // 'j'
  kKindDateK = 107,      // 'k'
  kKindTagParent = 120,
  kKindDays150 = 150,
  kKindDateTime = 194,
  kKindTag = 197,
  kKindDosage = 198,
  kKindHeader = 199,
  kKindDo = 200,
};

// The class of a kind (`vxKind`).
enum PacketClass : int {
  kClassOrdinary = 1,
  kClassDo = 2,
  kClassHeader = 3,
  kClassDosage = 4,
  kClassTag = 5,
};

PacketClass packetClass(std::uint8_t kind);

// Day byte that marks a day count continued in the next packet.
inline constexpr std::uint8_t kContinuedDays = 127;

// ---- byte helpers ------------------------------------------------------------------------

inline std::uint32_t getBE(const std::uint8_t* p, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}
inline void putBE(std::uint8_t* p, std::size_t n, std::uint32_t v) {
  for (std::size_t i = n; i-- > 0;) {
    p[i] = static_cast<std::uint8_t>(v & 0xFF);
    v >>= 8;
  }
}
inline std::uint32_t getLE(const std::uint8_t* p, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = n; i-- > 0;) v = (v << 8) | p[i];
  return v;
}
inline void putLE(std::uint8_t* p, std::size_t n, std::uint32_t v) {
  for (std::size_t i = 0; i < n; ++i) {
    p[i] = static_cast<std::uint8_t>(v & 0xFF);
    v >>= 8;
  }
}

// ---- prescription number -----------------------------------------------------------------

// The prescription number of any packet: byte 3 for kinds 120, 197, 198; for 199 byte 8 with
// subtype 1, byte 2 with subtypes 2-10, byte 8 with any other subtype (which is reported to
// the trace hook: 255 as data from before August 1992, 0 and 11-254 as unsupported); byte
// 11 for every other kind. `reportOddHeader` false keeps the trace hook quiet.
std::uint8_t prescriptionNumber(const Packet& p, bool reportOddHeader = true);

// ---- ordinary elements -------------------------------------------------------------------

// Fields of an ordinary element (class 1).
inline std::uint16_t elementCode(const Packet& p) { return static_cast<std::uint16_t>(getBE(&p[1], 2)); }
inline void setElementCode(Packet& p, std::uint16_t code) { putBE(&p[1], 2, code); }
// The quantity: an IEEE single in bytes 3-6 little-endian; kind 71 holds bits 0-1 of byte 6.
float elementVolume(const Packet& p);
void setElementVolume(Packet& p, float volume);
// Kind 150 keeps its day count in bits 0-6 of byte 8; every element's day count is read so.
inline std::uint8_t elementDays(const Packet& p) { return static_cast<std::uint8_t>(p[8] & 0x7F); }

// Kind 194: a date and time.
struct DateTimePacket {
  int year = 0;  // byte 3 + 1900
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
};
DateTimePacket decodeDateTime(const Packet& p);

// ---- DO packets (kind 200) ---------------------------------------------------------------

struct DoPacket {
  std::uint16_t code = 0;            // 1: never expanded
  std::uint32_t formerVisit = 0;     // source visit code (bytes 3-4 low 16 bits, byte 7 high 8)
  std::uint8_t formerDepartment = 0; // byte 5
  std::uint8_t formerPrescription = 0;  // byte 6
  std::uint8_t days = 0;             // byte 8: days of the expanded copies (0 means 1)
  std::uint8_t indent = 0;           // byte 9
  std::uint8_t department = 0;       // byte 10: department of the expanded copies
  std::uint8_t prescription = 0;     // byte 11
  std::uint8_t sequence = 0;         // byte 12
  bool operator==(const DoPacket&) const = default;
};
DoPacket decodeDo(const Packet& p);
Packet encodeDo(const DoPacket& d);  // bytes 13-14 zero
inline bool isDoPacketType1(const Packet& p) { return p[0] == kKindDo && getBE(&p[1], 2) == 1; }

// ---- tag elements (kinds 120, 197) -----------------------------------------------------

// The owner of a tag element's record: the table kind and index kind holding its pool, and
// the owner visit's key in one of three layouts (7: patient 4 bytes + visit 3 bytes; 5: 3 + 2;
// 4: 2 + 2).
struct TagOwner {
  std::uint8_t tableKind = 0;  // byte 5
  std::uint8_t indexKind = 0;  // byte 6
  std::uint8_t layout = 7;     // byte 7
  std::uint32_t patient = 0;
  std::uint32_t visit = 0;
  bool operator==(const TagOwner&) const = default;
};

// The patient and visit widths of an owner-key layout; false for a layout other than 4, 5, 7.
bool ownerLayoutWidths(std::uint8_t layout, std::size_t* patientBytes, std::size_t* visitBytes);

inline std::uint16_t tagKey(const Packet& p) { return static_cast<std::uint16_t>(getBE(&p[1], 2)); }
inline void setTagKey(Packet& p, std::uint16_t key) { putBE(&p[1], 2, key); }
// The owner of a tag element; nullopt when its layout is not 4, 5 or 7.
std::optional<TagOwner> decodeTagOwner(const Packet& p);
// Writes bytes 5-14 (the unused owner bytes 0); false for a layout other than 4, 5, 7.
bool encodeTagOwner(const TagOwner& owner, Packet* p);
// The text form of an owner key: "0x%08x%06x" (7), "0x%06x%04x" (5), "0x%04x%04x" (4); empty
// for any other layout.
std::string ownerKeyText(const TagOwner& owner);
// Reads an owner key text in `owner->layout`: from the first "x", two hexadecimal fields of
// widths 8 and 6, 6 and 4, or 4 and 4. False when it does not parse.
bool parseOwnerKeyText(std::string_view text, TagOwner* owner);
// True when the owner key names `key` (each part compared in its layout width).
bool ownerIs(const TagOwner& owner, const VisitKey& key);

// ---- prescription headers (kind 199) ---------------------------------------------------

// The disease handles of a prescription: a growable list of 16-bit values held inline up to
// 14 entries (the subtype-1 header's two and two subtype-2 headers' six each), since every
// element of a group carries a copy. A longer list lives on the heap, exactly its size.
class DiseaseList {
 public:
  using value_type = std::uint16_t;
  using iterator = std::uint16_t*;
  using const_iterator = const std::uint16_t*;
  static constexpr std::size_t kInline = 14;

  DiseaseList() : size_(2) {}  // two zero handles
  DiseaseList(std::initializer_list<std::uint16_t> values) {
    resize(values.size());
    std::copy(values.begin(), values.end(), begin());
  }
  DiseaseList(const DiseaseList& other) { *this = other; }
  DiseaseList(DiseaseList&& other) noexcept
      : inline_(other.inline_), size_(other.size_), heap_(std::move(other.heap_)) {
    other.size_ = 0;
  }
  DiseaseList& operator=(const DiseaseList& other) {
    if (this == &other) return *this;
    if (other.size_ <= kInline) {
      heap_.reset();
      inline_ = other.inline_;
    } else {
      heap_ = std::make_unique<std::uint16_t[]>(other.size_);
      std::copy(other.begin(), other.end(), heap_.get());
    }
    size_ = other.size_;
    return *this;
  }
  DiseaseList& operator=(DiseaseList&& other) noexcept {
    inline_ = other.inline_;
    size_ = other.size_;
    heap_ = std::move(other.heap_);
    other.size_ = 0;
    return *this;
  }
  ~DiseaseList() = default;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint16_t* data() { return size_ <= kInline ? inline_.data() : heap_.get(); }
  const std::uint16_t* data() const { return size_ <= kInline ? inline_.data() : heap_.get(); }
  iterator begin() { return data(); }
  iterator end() { return data() + size_; }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size_; }
  std::uint16_t& operator[](std::size_t i) { return data()[i]; }
  std::uint16_t operator[](std::size_t i) const { return data()[i]; }
  std::uint16_t back() const { return data()[size_ - 1]; }

  void resize(std::size_t n, std::uint16_t value = 0) {
    if (n > kInline) {
      if (n != size_) {
        auto grown = std::make_unique<std::uint16_t[]>(n);
        const std::size_t kept = std::min<std::size_t>(size_, n);
        std::copy(data(), data() + kept, grown.get());
        std::fill(grown.get() + kept, grown.get() + n, value);
        heap_ = std::move(grown);
      }
    } else if (size_ > kInline) {
      std::copy(heap_.get(), heap_.get() + n, inline_.begin());
      heap_.reset();
    } else {
      for (std::size_t i = size_; i < n; ++i) inline_[i] = value;
    }
    size_ = static_cast<std::uint32_t>(n);
  }
  void assign(std::size_t n, std::uint16_t value) {
    resize(0);
    resize(n, value);
  }
  void push_back(std::uint16_t value) { resize(size_ + 1, value); }
  void pop_back() { resize(size_ - 1); }

  bool operator==(const DiseaseList& other) const {
    return std::equal(begin(), end(), other.begin(), other.end());
  }

 private:
  // The count sits beside the inline values, where it fills what would be padding before
  // the heap pointer.
  std::array<std::uint16_t, kInline> inline_{};
  std::uint32_t size_ = 0;
  std::unique_ptr<std::uint16_t[]> heap_;  // the values when more than kInline
};

// The prescription fields shared by every element of a group.
struct PrescriptionFields {
  std::uint8_t changeFlag = 0;  // 1 superseded, 2 replacement, 3 deleted
  bool order = false;
  bool executed = false;
  std::uint8_t department = 0;     // shinryoukaNo
  std::uint16_t time = 0;          // jikan
  std::uint32_t insurance = 0;     // hokenHandle, 24 bits
  std::uint8_t prescriptionNo = 0; // from the subtype-1 header
  std::uint16_t doctor = 0;        // ishiNo
  DiseaseList diseases;  // byoukiHandle 1, 2, ... (at least 2)
  std::uint8_t year = 0;  // shohoYY
  std::uint8_t month = 0;
  std::uint8_t day = 0;
  std::uint8_t sourcePrescription = 0;  // motoShohou
  std::uint16_t inputPerson = 0;        // nyuryokushaNo
  std::uint16_t terminal = 0;           // tammatsuNo
  std::uint16_t inputYearMonth = 0;     // nyuryokuNengetsu
  std::uint16_t inputDayHourMinute = 0; // nyuryokuHijifun
  bool operator==(const PrescriptionFields&) const = default;
};

inline std::uint8_t headerSubtype(const Packet& p) { return p[1]; }

// Applies one header packet to the fields (subtypes 1-9; `diseaseBlock` is the number of
// subtype-2 headers of the group already applied, which places this one's six handles).
// Other subtypes change nothing. Trailing zero disease handles beyond the first two are
// dropped, so the fields compare equal after a write and a read.
void applyHeader(const Packet& header, std::size_t diseaseBlock, PrescriptionFields* fields);

// The headers of one group in their written order: subtype 1; one subtype 2 per six disease
// handles beyond the first two; subtype 3 when the date is not all zero; 4 when `order`; 5
// when `executed`; then 6, 8 or 9 for change flag 1, 2 or 3. `number` is the group's
// prescription number.
std::vector<Packet> buildHeaders(const PrescriptionFields& fields, std::uint8_t number);

// ---- dosage instructions (kind 198) ----------------------------------------------------

inline constexpr std::size_t kMaxDosageValues = 8;

// One packed value: its size (1, 2 or 4 bytes) and its bytes as an unsigned number.
struct DosageValue {
  std::uint8_t size = 1;
  std::uint32_t bits = 0;
  bool operator==(const DosageValue&) const = default;
};

// The values of bytes 4-14: two descriptor bytes of four 2-bit codes each (most significant
// pair first; 0 ends, 1 one byte, 2 two bytes, 3 four bytes, little-endian), the values from
// byte 6 on. At most 8; a value that would run past the packet ends the list.
std::vector<DosageValue> decodeDosageValues(const Packet& p);

// Replaces bytes 4-14 by the descriptor and values. Values that do not fit in the nine bytes
// after the descriptor are not stored; false when a size is not 1, 2 or 4 or more than 8
// values are given (nothing is changed then).
bool encodeDosageValues(const std::vector<DosageValue>& values, Packet* p);

}  // namespace qor::record
