// The clinical tables' record layout: the five table kinds, the field list read by type
// letter, the visit key, visit codes and the key strings that address visits in text.
//
// A visit (patient number, visit code) is stored as several records with the same key. The
// deal family (kinds 1-4) carries three 15-byte packets in every DCONT field (type C); the
// examination table (kind 5) carries examination items in its M fields. Every read goes
// through the kind's index on (patient number, visit code), whose key is the patient number
// big-endian in its field length followed by the visit code big-endian in its field length.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/messages.h"

namespace qor::record {

inline constexpr std::size_t kPacketSize = 15;
inline constexpr std::size_t kPacketsPerField = 3;
inline constexpr std::size_t kDcontFieldSize = kPacketSize * kPacketsPerField;  // 45
inline constexpr std::size_t kNewItemSize = 30;   // examination item, new format
inline constexpr std::size_t kOldItemSize = 21;   // examination item, old format
inline constexpr std::size_t kOldItemsPerField = 3;
inline constexpr std::size_t kReadBatch = 40;     // records asked for per read request
inline constexpr std::uint32_t kTagMasterPatient = 3;
inline constexpr std::size_t kMaxKeyList = 100;   // keys accepted in one key list
inline constexpr std::size_t kKeyStringSize = 16; // "0x" + 8 + 6 hexadecimal digits
inline constexpr std::size_t kKeyStride = 17;     // a key and its separator

// ---- table kinds ------------------------------------------------------------------------

struct TableKind {
  int kind = 1;                  // 1-5 (any other value is treated as 1)
  const char* table = "";        // "DEAL.DBF"
  const char* defaultIndex = ""; // "DNUM.NDX"
  const char* patientField = ""; // "DIDNUM"
  const char* visitField = "";   // "DVISIT"
  bool examination = false;      // kind 5
};

// The kind's files and key fields; any value other than 1-5 gives DEAL.DBF / DNUM.NDX.
TableKind tableKind(int kind);

// ---- field list -------------------------------------------------------------------------

// How one table's records are laid out, taken from its field list by names and type letters.
struct RecordLayout {
  int kind = 1;
  bool examination = false;
  std::vector<link::FieldDescriptor> fields;  // in record order
  std::size_t didnumLength = 4;  // the patient field's length (default 4)
  std::size_t dvisitLength = 3;  // the visit field's length (default 3)
  std::size_t dcontsNum = 0;     // DCONT fields (deal family) or M fields (examination)
  std::size_t recordLength = 0;  // sum of the field lengths

  // Packets (deal family) or new-format items (examination) one record holds.
  std::size_t slotsPerRecord() const {
    return examination ? dcontsNum : dcontsNum * kPacketsPerField;
  }
  // The key length of the visit index.
  std::size_t keyLength() const { return didnumLength + dvisitLength; }
};

// Builds the layout of a table of `kind` from its field list. Names are compared without
// regard to case; the DCONT fields are those whose name has 'C' as its second character
// (kind 5: the M fields, 'M' as the fourth character).
RecordLayout layoutOf(int kind, const std::vector<link::FieldDescriptor>& fields);

// The field list the system's own tables are made with: for kinds 1-4 DIDNUM I 4, DVISIT V 3,
// DSEQ H 1, DFLAG X 4, DNUMBER B 4 and `slots` DCONT fields (DCONT1...) of 45 bytes; for
// kind 5 MK_F F 1, MK_IDNUM I 4, MK_VISIT V 3, MK_NUM N 4 and `slots` M fields (MK_MEISAI1...)
// of 63 bytes, wide enough for the old format's three items.
std::vector<link::FieldDescriptor> standardFields(int kind, std::size_t slots);

// ---- visit key ---------------------------------------------------------------------------

struct VisitKey {
  std::uint32_t patient = 0;
  std::uint32_t visit = 0;
  auto operator<=>(const VisitKey&) const = default;
};

// The index key of a visit: patient number big-endian in `layout.didnumLength` bytes, then
// the visit code big-endian in `layout.dvisitLength` bytes.
std::string indexKey(const VisitKey& key, const RecordLayout& layout);

// The all-ones visit code of a visit field of `length` bytes (0xFFFFFF for 3 bytes; fields
// longer than 4 bytes are held in 4).
std::uint32_t allOnesVisit(std::size_t length);

// The TagMaster's key in a table with that visit-field length.
inline VisitKey tagMasterKey(std::size_t visitLength) {
  return VisitKey{kTagMasterPatient, allOnesVisit(visitLength)};
}

// ---- visit codes --------------------------------------------------------------------------

// Results of encodeVisitCode, in the order the parts are checked.
enum VisitCodeResult : int {
  kVisitCodeOk = 0,
  kVisitCodeBadYear = 2,   // year not in 1985-2199
  kVisitCodeBadMonth = 4,  // month not in 1-12
  kVisitCodeBadDay = 8,    // day not in 1-31 (1-30 in April, June, September, November)
  kVisitCodeBadTimes = 16, // same-day visit number not in 1-8
};

struct VisitDate {
  int year = 0;
  int month = 0;
  int day = 0;
  int times = 0;  // 1-8: the visit's number on that day
  bool operator==(const VisitDate&) const = default;
};

// (year - 1985) * 3072 + (month - 1) * 256 + day * 8 + (times - 1). Checks year, month, day,
// times in this order and returns the first failing check's code; `code` is written only on
// success.
int encodeVisitCode(const VisitDate& date, std::uint32_t* code);

// Decodes the low 24 bits of a visit code.
VisitDate decodeVisitCode(std::uint32_t code);

// ---- key strings -----------------------------------------------------------------------

// "0x%08x%06x": 16 characters.
std::string keyString(const VisitKey& key);
// "0x%08x%06x-0x%08x%06x": 33 characters.
std::string rangeString(const VisitKey& low, const VisitKey& high);

// The key at the start of `text`: characters 2-9 the patient number and 10-15 the visit
// code, hexadecimal in either case. nullopt when the text is shorter or not hexadecimal.
std::optional<VisitKey> parseKeyString(std::string_view text);

struct KeyRange {
  VisitKey low;
  VisitKey high;
  bool operator==(const KeyRange&) const = default;
};

// How a read request text was understood.
enum class KeyRequestError {
  kNone,
  kTooManyKeys,  // a list of more than 100 keys
  kMalformed,    // a key that does not parse
};

// Parses a read request: one key; keys separated by "," (key i at character 17 * i, the
// count taken as length / 17 + 1, more than 100 refused); one range "low-high"; or ranges
// separated by ",", which are sorted by their low key and merged where they overlap
// (reading stops at the first item without "-"). Every result is a list of ranges; a single
// key is the range from itself to itself.
std::vector<KeyRange> parseKeyRequest(std::string_view text, KeyRequestError* error);

}  // namespace qor::record
