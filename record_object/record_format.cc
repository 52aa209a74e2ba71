/*
 * Maps table kinds to their files and key fields, derives a record layout from a table's field
 * list, builds the field lists of new tables, and converts visit keys and visit codes to index
 * keys, hexadecimal key strings and dates and back. tableKind is the one source of kind data:
 * layoutOf and standardFields both consult it, and the lengths layoutOf finds are what indexKey
 * and allOnesVisit later work with. parseKeyRequest sits on parseKeyString and turns request text
 * into a list of key ranges.
 */
#include "record_object/record_format.h"

#include <algorithm>
#include <cstdio>

#include "link/field_codec.h"
#include "platform/text/text.h"

namespace qor::record {

// Every value outside 2-5, including 0 and negatives, lands in the default branch, so callers
// should read the kind back from the result rather than keep the one they passed.
TableKind tableKind(int kind) {
  switch (kind) {
    case 2:
      return {2, "SETMENU.DBF", "SNUM.NDX", "DIDNUM", "DVISIT", false};
    case 3:
      return {3, "TAGDIC.DBF", "TNUM.NDX", "DIDNUM", "DVISIT", false};
    case 4:
      return {4, "HDEAL.DBF", "HNUM.NDX", "DIDNUM", "DVISIT", false};
    case 5:
      return {5, "MKENSA.DBF", "MKENSA.NDX", "MK_IDNUM", "MK_VISIT", true};
    default:
      return {1, "DEAL.DBF", "DNUM.NDX", "DIDNUM", "DVISIT", false};
  }
}

namespace {

// ASCII-only upper-casing, so the single-character name tests in layoutOf do not depend on the
// locale.
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

RecordLayout layoutOf(int kind, const std::vector<link::FieldDescriptor>& fields) {
  const TableKind k = tableKind(kind);
  RecordLayout layout;
  layout.kind = k.kind;
  layout.examination = k.examination;
  layout.fields = fields;
  // Only the first field matching each key name sets a length; when a name never appears, the
  // layout keeps its defaults of 4 and 3.
  bool sawPatient = false;
  bool sawVisit = false;
  for (const auto& f : fields) {
    layout.recordLength += f.length;
    if (!sawPatient && text::equalsNoCase(f.name, k.patientField)) {
      layout.didnumLength = f.length;
      sawPatient = true;
    } else if (!sawVisit && text::equalsNoCase(f.name, k.visitField)) {
      layout.dvisitLength = f.length;
      sawVisit = true;
    }
    // Slot fields are counted by one character's position, whatever their type letter: "DCONT1"
    // and "XCONT" both count for the deal family, while in "MK_MEISAI1" the fourth character is
    // 'M' but "MK_NUM" and "MK_IDNUM" do not count.
    if (k.examination) {
      if (f.name.size() >= 4 && upper(f.name[3]) == 'M') ++layout.dcontsNum;
    } else if (f.name.size() >= 2 && upper(f.name[1]) == 'C') {
      ++layout.dcontsNum;
    }
  }
  return layout;
}

// Examination slot fields are sized for the old format, 21 * 3 = 63 bytes; deal-family DCONT
// fields hold three 15-byte packets, 45 bytes.
std::vector<link::FieldDescriptor> standardFields(int kind, std::size_t slots) {
  using link::FieldDescriptor;
  std::vector<FieldDescriptor> fields;
  if (tableKind(kind).examination) {
    fields = {FieldDescriptor::of("MK_F", 'F', 1), FieldDescriptor::of("MK_IDNUM", 'I', 4),
              FieldDescriptor::of("MK_VISIT", 'V', 3), FieldDescriptor::of("MK_NUM", 'N', 4)};
    for (std::size_t i = 0; i < slots; ++i) {
      fields.push_back(FieldDescriptor::of("MK_MEISAI" + std::to_string(i + 1), 'M',
                                           static_cast<std::uint16_t>(kOldItemSize * kOldItemsPerField)));
    }
  } else {
    fields = {FieldDescriptor::of("DIDNUM", 'I', 4), FieldDescriptor::of("DVISIT", 'V', 3),
              FieldDescriptor::of("DSEQ", 'H', 1), FieldDescriptor::of("DFLAG", 'X', 4),
              FieldDescriptor::of("DNUMBER", 'B', 4)};
    for (std::size_t i = 0; i < slots; ++i) {
      fields.push_back(FieldDescriptor::of("DCONT" + std::to_string(i + 1), 'C',
                                           static_cast<std::uint16_t>(kDcontFieldSize)));
    }
  }
  return fields;
}

std::string indexKey(const VisitKey& key, const RecordLayout& layout) {
  return link::visitKey(key.patient, layout.didnumLength, key.visit, layout.dvisitLength);
}

// Four bytes is handled on its own because shifting a 32-bit 1u by 32 is undefined. Length 3 gives
// (1 << 24) - 1 = 0xFFFFFF, and length 0 gives 0.
std::uint32_t allOnesVisit(std::size_t length) {
  const std::size_t n = std::min<std::size_t>(length, 4);
  if (n == 0) return 0;
  return n == 4 ? 0xFFFFFFFFu : (1u << (8 * n)) - 1;
}

// Worked example: 2004-04-07, visit 2, gives 19 * 3072 + 3 * 256 + 7 * 8 + 1 = 59193. The largest
// month-day-times part is 11 * 256 + 31 * 8 + 7 = 3071, which stays below 3072, so it never spills
// into the year. February is accepted up to the 30th.
int encodeVisitCode(const VisitDate& d, std::uint32_t* code) {
  if (d.year <= 1984 || d.year >= 2200) return kVisitCodeBadYear;
  if (d.month < 1 || d.month > 12) return kVisitCodeBadMonth;
  const bool longMonth = d.month == 1 || d.month == 3 || d.month == 5 || d.month == 7 ||
                         d.month == 8 || d.month == 10 || d.month == 12;
  if (d.day < 1 || d.day > (longMonth ? 31 : 30)) return kVisitCodeBadDay;
  if (d.times < 1 || d.times > 8) return kVisitCodeBadTimes;
  *code = static_cast<std::uint32_t>((d.year - 1985) * 3072 + (d.month - 1) * 256 + d.day * 8 +
                                     (d.times - 1));
  return kVisitCodeOk;
}

// 3072 is 12 * 256 and day * 8 + times - 1 stays below 256, so bits 8 and up divided by 12 leave
// the year, and their remainder is the month. The day is bits 3-7 and the times bits 0-2.
VisitDate decodeVisitCode(std::uint32_t code) {
  code &= 0xFFFFFF;
  VisitDate d;
  d.year = static_cast<int>(code / 3072 + 1985);
  d.month = static_cast<int>((code >> 8) % 12 + 1);
  d.day = static_cast<int>((code >> 3) & 31);
  d.times = static_cast<int>((code & 7) + 1);
  return d;
}

std::string keyString(const VisitKey& key) {
  char text[40];
  std::snprintf(text, sizeof text, "0x%08x%06x", static_cast<unsigned>(key.patient),
                static_cast<unsigned>(key.visit));
  return text;
}

std::string rangeString(const VisitKey& low, const VisitKey& high) {
  return keyString(low) + "-" + keyString(high);
}

namespace {

// Digits are accumulated four bits at a time; callers pass exactly 8 or 6 characters, so the value
// always fits.
std::optional<std::uint32_t> parseHex(std::string_view digits) {
  std::uint32_t value = 0;
  for (char c : digits) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = (value << 4) | static_cast<std::uint32_t>(v);
  }
  return value;
}

}  // namespace

// The first two characters are skipped without being checked, so "0X" is accepted. Anything after
// the 16th character is ignored, which is what lets range and list parsing hand over the remaining
// text.
std::optional<VisitKey> parseKeyString(std::string_view text) {
  if (text.size() < kKeyStringSize) return std::nullopt;
  const auto patient = parseHex(text.substr(2, 8));
  const auto visit = parseHex(text.substr(10, 6));
  if (!patient || !visit) return std::nullopt;
  return VisitKey{*patient, *visit};
}

namespace {

// The low key is read from the start, character 16 must be '-', and the high key starts at 17;
// text beyond 33 characters is ignored.
std::optional<KeyRange> parseRange(std::string_view item) {
  const auto low = parseKeyString(item);
  if (!low || item.size() < 2 * kKeyStringSize + 1 || item[kKeyStringSize] != '-') {
    return std::nullopt;
  }
  const auto high = parseKeyString(item.substr(kKeyStringSize + 1));
  if (!high) return std::nullopt;
  return KeyRange{*low, *high};
}

}  // namespace

std::vector<KeyRange> parseKeyRequest(std::string_view text, KeyRequestError* error) {
  *error = KeyRequestError::kNone;
  // The shape of the request is chosen only by whether a ',' and a '-' appear anywhere in the
  // text.
  const bool hasComma = text.find(',') != std::string_view::npos;
  const bool hasDash = text.find('-') != std::string_view::npos;
  std::vector<KeyRange> out;
  auto malformed = [&] {
    *error = KeyRequestError::kMalformed;
    return std::vector<KeyRange>{};
  };
  if (!hasComma && !hasDash) {
    const auto key = parseKeyString(text);
    if (!key) return malformed();
    out.push_back({*key, *key});
  } else if (hasComma && !hasDash) {
    // n keys take 16n + n - 1 characters, so size / 17 + 1 = n. For 100 keys, 1699 / 17 + 1 = 100;
    // for 101 keys, 1716 / 17 + 1 = 101, which is refused. Keys are read at fixed offsets, not by
    // finding commas.
    const std::size_t count = text.size() / kKeyStride + 1;
    if (count > kMaxKeyList) {
      *error = KeyRequestError::kTooManyKeys;
      return {};
    }
    for (std::size_t i = 0; i < count; ++i) {
      // std::min keeps the substring start in range; an offset at the end yields an empty view,
      // and that fails to parse.
      const auto key = parseKeyString(text.substr(std::min(text.size(), i * kKeyStride)));
      if (!key) return malformed();
      out.push_back({*key, *key});
    }
  } else if (!hasComma) {
    const auto range = parseRange(text);
    if (!range) return malformed();
    out.push_back(*range);
  } else {
    std::size_t at = 0;
    // Setting the next start past the last comma pushes it beyond the text size, which ends the
    // loop after the final item.
    while (at <= text.size()) {
      std::size_t end = text.find(',', at);
      if (end == std::string_view::npos) end = text.size();
      const std::string_view item = text.substr(at, end - at);
      if (item.find('-') == std::string_view::npos) break;
      const auto range = parseRange(item);
      if (!range) return malformed();
      out.push_back(*range);
      at = end + 1;
    }
    // Ranges that touch merge too, because the test is <=. For example, a-b, b-d and c-e merge
    // into a-e. A single range on its own is returned as written, without being sorted or merged.
    std::sort(out.begin(), out.end(),
              [](const KeyRange& a, const KeyRange& b) { return a.low < b.low; });
    std::vector<KeyRange> merged;
    for (const auto& r : out) {
      if (!merged.empty() && r.low <= merged.back().high) {
        merged.back().high = std::max(merged.back().high, r.high);
      } else {
        merged.push_back(r);
      }
    }
    out = std::move(merged);
  }
  return out;
}

}  // namespace qor::record
