/*
 * Reads and writes the fixed-size record packets: which class a kind belongs to, where each kind
 * keeps its prescription number, quantities, date/time and DO fields, the owner key of a tag
 * packet in three layouts and as text, and the prescription header packets (kind 199) folded into
 * PrescriptionFields and rebuilt from them. Multi-byte fields are big-endian except the quantity
 * single, the insurance low half and the dosage values, which are little-endian. Dosage packets
 * keep a 2-byte descriptor at bytes 4-5 followed by up to nine bytes of values. applyHeader and
 * buildHeaders are inverses: buildHeaders emits the subtypes that applyHeader reads back.
 */
#include "record_object/packet.h"

#include <cstdio>
#include <cstring>

#include "record_object/trace.h"

namespace qor::record {

PacketClass packetClass(std::uint8_t kind) {
  switch (kind) {
    case kKindTagParent:
    case kKindTag:
      return kClassTag;
    case kKindDosage:
      return kClassDosage;
    case kKindHeader:
      return kClassHeader;
    case kKindDo:
      return kClassDo;
    default:
      return kClassOrdinary;
  }
}

// Header subtype 1 keeps the number at byte 8 and subtypes 2-10 at byte 2, matching the layout
// buildHeaders writes. Other kinds, DO packets included, keep it at byte 11.
std::uint8_t prescriptionNumber(const Packet& p, bool reportOddHeader) {
  switch (p[0]) {
    case kKindTagParent:
    case kKindTag:
    case kKindDosage:
      return p[3];
    case kKindHeader: {
      const std::uint8_t subtype = p[1];
      if (subtype == 1) return p[8];
      if (subtype >= 2 && subtype <= 10) return p[2];
      if (reportOddHeader) {
        if (subtype == 255) {
          trace("199パケットについての情報", "%s",
                "1992年8月以前のデータです。サポートにお問い合わせください。");
        } else {
          trace("199パケットについての情報", "本プログラムがサポートしないフォーマット(%02XH)です。",
                static_cast<unsigned>(subtype));
        }
      }
      // Any other subtype falls back to byte 8, after the optional trace.
      return p[8];
    }
    default:
      return p[11];
  }
}

float elementVolume(const Packet& p) {
  // Packets of this kind keep only a 0-3 count in the low two bits of byte 6; every other kind
  // keeps a single in bytes 3-6.
  if (p[0] == kKindNoQuantity) return static_cast<float>(p[6] & 0x03);
  const std::uint32_t bits = getLE(&p[3], 4);
  float v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

void setElementVolume(Packet& p, float volume) {
  if (p[0] == kKindNoQuantity) {
    // The volume is truncated and only its low two bits are kept, so 5.7 is stored as 1. The other
    // bits of byte 6 are preserved.
    const int v = static_cast<int>(volume);
    p[6] = static_cast<std::uint8_t>((p[6] & ~0x03) | (v & 0x03));
    return;
  }
  std::uint32_t bits;
  std::memcpy(&bits, &volume, sizeof bits);
  putLE(&p[3], 4, bits);
}

DateTimePacket decodeDateTime(const Packet& p) {
  // The year is stored as an offset from 1900, so byte 99 gives 1999.
  return DateTimePacket{p[3] + 1900, p[4], p[5], p[6], p[7]};
}

DoPacket decodeDo(const Packet& p) {
  DoPacket d;
  d.code = static_cast<std::uint16_t>(getBE(&p[1], 2));
  // The former visit is 24 bits: the low 16 come from bytes 3-4 and the high 8 from byte 7. For
  // example, 0x12 0x34 and 0x05 give 0x051234.
  d.formerVisit = getBE(&p[3], 2) | (static_cast<std::uint32_t>(p[7]) << 16);
  d.formerDepartment = p[5];
  d.formerPrescription = p[6];
  d.days = p[8];
  d.indent = p[9];
  d.department = p[10];
  d.prescription = p[11];
  d.sequence = p[12];
  return d;
}

Packet encodeDo(const DoPacket& d) {
  Packet p{};
  p[0] = kKindDo;
  putBE(&p[1], 2, d.code);
  putBE(&p[3], 2, d.formerVisit & 0xFFFF);
  p[5] = d.formerDepartment;
  p[6] = d.formerPrescription;
  // Bits of formerVisit above 24 are dropped, and bytes from 13 on stay zero.
  p[7] = static_cast<std::uint8_t>((d.formerVisit >> 16) & 0xFF);
  p[8] = d.days;
  p[9] = d.indent;
  p[10] = d.department;
  p[11] = d.prescription;
  p[12] = d.sequence;
  return p;
}

// Each layout code equals its total width: 7 is 4+3 bytes, 5 is 3+2 and 4 is 2+2. All three fit in
// bytes 8-14.
bool ownerLayoutWidths(std::uint8_t layout, std::size_t* patientBytes, std::size_t* visitBytes) {
  switch (layout) {
    case 7:
      *patientBytes = 4;
      *visitBytes = 3;
      return true;
    case 5:
      *patientBytes = 3;
      *visitBytes = 2;
      return true;
    case 4:
      *patientBytes = 2;
      *visitBytes = 2;
      return true;
    default:
      return false;
  }
}

namespace {

std::uint32_t lowBytes(std::uint32_t v, std::size_t n) {
  // n of 4 or more returns v whole, because shifting a 32-bit 1 by 32 would be undefined.
  return n >= 4 ? v : v & ((1u << (8 * n)) - 1);
}

}  // namespace

std::optional<TagOwner> decodeTagOwner(const Packet& p) {
  TagOwner o;
  o.tableKind = p[5];
  o.indexKind = p[6];
  o.layout = p[7];
  std::size_t pb = 0;
  std::size_t vb = 0;
  // An unknown layout yields no owner.
  if (!ownerLayoutWidths(o.layout, &pb, &vb)) return std::nullopt;
  o.patient = getBE(&p[8], pb);
  o.visit = getBE(&p[8 + pb], vb);
  return o;
}

bool encodeTagOwner(const TagOwner& owner, Packet* p) {
  std::size_t pb = 0;
  std::size_t vb = 0;
  // An unknown layout is refused before any byte of the packet is written.
  if (!ownerLayoutWidths(owner.layout, &pb, &vb)) return false;
  (*p)[5] = owner.tableKind;
  (*p)[6] = owner.indexKind;
  (*p)[7] = owner.layout;
  // Clearing all seven owner bytes zeroes whatever a shorter layout leaves unused.
  std::memset(&(*p)[8], 0, 7);
  putBE(&(*p)[8], pb, lowBytes(owner.patient, pb));
  putBE(&(*p)[8 + pb], vb, lowBytes(owner.visit, vb));
  return true;
}

std::string ownerKeyText(const TagOwner& owner) {
  char text[40];
  switch (owner.layout) {
    case 7:
      // Each part takes two lowercase hex digits per stored byte. For example, layout 5 with
      // patient 0x1234567 and visit 0x12 gives "0x2345670012".
      std::snprintf(text, sizeof text, "0x%08x%06x", static_cast<unsigned>(owner.patient),
                    static_cast<unsigned>(lowBytes(owner.visit, 3)));
      return text;
    case 5:
      std::snprintf(text, sizeof text, "0x%06x%04x", static_cast<unsigned>(lowBytes(owner.patient, 3)),
                    static_cast<unsigned>(lowBytes(owner.visit, 2)));
      return text;
    case 4:
      std::snprintf(text, sizeof text, "0x%04x%04x", static_cast<unsigned>(lowBytes(owner.patient, 2)),
                    static_cast<unsigned>(lowBytes(owner.visit, 2)));
      return text;
    default:
      return {};
  }
}

namespace {

// Reads up to `width` hexadecimal digits (as a "%Nx" conversion does, after optional blanks);
// false when there is none.
bool scanHex(std::string_view text, std::size_t* at, std::size_t width, std::uint32_t* value) {
  while (*at < text.size() && (text[*at] == ' ' || text[*at] == '\t')) ++*at;
  std::uint32_t v = 0;
  std::size_t n = 0;
  while (n < width && *at < text.size()) {
    const char c = text[*at];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      break;
    }
    v = (v << 4) | static_cast<std::uint32_t>(d);
    ++n;
    ++*at;
  }
  if (n == 0) return false;
  *value = v;
  return true;
}

}  // namespace

bool parseOwnerKeyText(std::string_view text, TagOwner* owner) {
  std::size_t pw = 0;
  std::size_t vw = 0;
  // The caller must set owner->layout first, since it fixes the digit counts. On any failure owner
  // is unchanged.
  switch (owner->layout) {
    case 7:
      pw = 8;
      vw = 6;
      break;
    case 5:
      pw = 6;
      vw = 4;
      break;
    case 4:
      pw = 4;
      vw = 4;
      break;
    default:
      return false;
  }
  // Scanning starts after the first x or X anywhere in the text, so any prefix is skipped.
  const std::size_t x = text.find_first_of("xX");
  if (x == std::string_view::npos) return false;
  std::size_t at = x + 1;
  std::uint32_t patient = 0;
  std::uint32_t visit = 0;
  // Each part reads at most its width in digits, so "0x2345670012" under layout 5 splits into
  // 0x234567 and 0x0012. The patient part may be shorter when a non-hex character ends it.
  if (!scanHex(text, &at, pw, &patient) || !scanHex(text, &at, vw, &visit)) return false;
  owner->patient = patient;
  owner->visit = visit;
  return true;
}

bool ownerIs(const TagOwner& owner, const VisitKey& key) {
  std::size_t pb = 0;
  std::size_t vb = 0;
  if (!ownerLayoutWidths(owner.layout, &pb, &vb)) return false;
  // Only the bytes the layout stores are compared, so a key with higher bits set still matches a
  // layout that drops them.
  return lowBytes(owner.patient, pb) == lowBytes(key.patient, pb) &&
         lowBytes(owner.visit, vb) == lowBytes(key.visit, vb);
}

namespace {

void applyInputFields(const Packet& h, PrescriptionFields* f) {
  f->sourcePrescription = h[3];
  f->inputPerson = static_cast<std::uint16_t>(getBE(&h[4], 2));
  f->terminal = static_cast<std::uint16_t>(getBE(&h[6], 2));
  f->inputYearMonth = static_cast<std::uint16_t>(getBE(&h[8], 2));
  f->inputDayHourMinute = static_cast<std::uint16_t>(getBE(&h[10], 2));
}

void putInputFields(const PrescriptionFields& f, Packet* h) {
  (*h)[3] = f.sourcePrescription;
  putBE(&(*h)[4], 2, f.inputPerson);
  putBE(&(*h)[6], 2, f.terminal);
  putBE(&(*h)[8], 2, f.inputYearMonth);
  putBE(&(*h)[10], 2, f.inputDayHourMinute);
}

// Trailing zero codes beyond the first two are removed, and the list is padded to two, so
// {5,0,7,0,0} becomes {5,0,7}.
void trimDiseases(DiseaseList* d) {
  while (d->size() > 2 && d->back() == 0) d->pop_back();
  while (d->size() < 2) d->push_back(0);
}

}  // namespace

void applyHeader(const Packet& h, std::size_t diseaseBlock, PrescriptionFields* f) {
  // Packets that are not headers, and unknown subtypes below, leave f untouched and untrimmed.
  if (h[0] != kKindHeader) return;
  switch (h[1]) {
    case 1:
      f->department = h[2];
      f->time = static_cast<std::uint16_t>(getBE(&h[3], 2));
      // The insurance number is 24 bits: the low half is little-endian at bytes 5-6 and byte 7
      // holds the high byte.
      f->insurance = getLE(&h[5], 2) | (static_cast<std::uint32_t>(h[7]) << 16);
      f->prescriptionNo = h[8];
      f->doctor = static_cast<std::uint16_t>(getBE(&h[9], 2));
      if (f->diseases.size() < 2) f->diseases.resize(2, 0);
      f->diseases[0] = static_cast<std::uint16_t>(getBE(&h[11], 2));
      f->diseases[1] = static_cast<std::uint16_t>(getBE(&h[13], 2));
      break;
    case 2: {
      // Subtype 2 fills disease slots 2+6*block up to 2+6*block+5, so block 1 fills indices 8-13,
      // growing the list with zeros as needed.
      const std::size_t first = 2 + 6 * diseaseBlock;
      if (f->diseases.size() < first + 6) f->diseases.resize(first + 6, 0);
      for (std::size_t i = 0; i < 6; ++i) {
        f->diseases[first + i] = static_cast<std::uint16_t>(getBE(&h[3 + 2 * i], 2));
      }
      break;
    }
    case 3:
      f->year = h[3];
      f->month = h[4];
      f->day = h[5];
      break;
    case 4:
      f->order = true;
      applyInputFields(h, f);
      break;
    case 5:
      f->executed = true;
      applyInputFields(h, f);
      break;
    case 6:
    case 7:
      // Subtypes 6 and 7 both mean change flag 1; buildHeaders writes 6 back.
      f->changeFlag = 1;
      applyInputFields(h, f);
      break;
    case 8:
      f->changeFlag = 2;
      applyInputFields(h, f);
      break;
    case 9:
      f->changeFlag = 3;
      applyInputFields(h, f);
      break;
    default:
      return;
  }
  trimDiseases(&f->diseases);
}

std::vector<Packet> buildHeaders(const PrescriptionFields& f, std::uint8_t number) {
  std::vector<Packet> out;
  Packet h{};
  h[0] = kKindHeader;
  h[1] = 1;
  h[2] = f.department;
  putBE(&h[3], 2, f.time);
  putLE(&h[5], 2, f.insurance & 0xFFFF);
  h[7] = static_cast<std::uint8_t>((f.insurance >> 16) & 0xFF);
  h[8] = number;
  putBE(&h[9], 2, f.doctor);
  putBE(&h[11], 2, f.diseases.size() > 0 ? f.diseases[0] : 0);
  putBE(&h[13], 2, f.diseases.size() > 1 ? f.diseases[1] : 0);
  out.push_back(h);
  // One subtype 2 packet is built per six diseases after the first two. Nine diseases give packets
  // for indices 2-7 and 8, the second padded with zeros.
  for (std::size_t first = 2; first < f.diseases.size(); first += 6) {
    Packet d{};
    d[0] = kKindHeader;
    d[1] = 2;
    d[2] = number;
    for (std::size_t i = 0; i < 6 && first + i < f.diseases.size(); ++i) {
      putBE(&d[3 + 2 * i], 2, f.diseases[first + i]);
    }
    out.push_back(d);
  }
  auto simple = [&](std::uint8_t subtype) {
    Packet p{};
    p[0] = kKindHeader;
    p[1] = subtype;
    p[2] = number;
    return p;
  };
  // The date packet is emitted only when some date field is nonzero.
  if (f.year != 0 || f.month != 0 || f.day != 0) {
    Packet d = simple(3);
    d[3] = f.year;
    d[4] = f.month;
    d[5] = f.day;
    out.push_back(d);
  }
  auto withInput = [&](std::uint8_t subtype) {
    Packet p = simple(subtype);
    putInputFields(f, &p);
    out.push_back(p);
  };
  if (f.order) withInput(4);
  if (f.executed) withInput(5);
  if (f.changeFlag == 1) withInput(6);
  if (f.changeFlag == 2) withInput(8);
  if (f.changeFlag == 3) withInput(9);
  return out;
}

std::vector<DosageValue> decodeDosageValues(const Packet& p) {
  std::vector<DosageValue> out;
  // The descriptor gives two bits per value from its top bit down: 1 is one byte, 2 is two, 3 is a
  // 4-byte single, and 0 ends the list. For example, 0x6000 gives a 1-byte value at byte 6 and a
  // 2-byte value at bytes 7-8.
  const std::uint16_t descriptor = static_cast<std::uint16_t>((p[4] << 8) | p[5]);
  std::size_t at = 6;
  for (std::size_t i = 0; i < kMaxDosageValues; ++i) {
    const unsigned code = (descriptor >> (14 - 2 * i)) & 3u;
    if (code == 0) break;
    const std::uint8_t size = code == 1 ? 1 : code == 2 ? 2 : 4;
    // A value that would run past the packet ends the list.
    if (at + size > kPacketSize) break;
    out.push_back(DosageValue{size, getLE(&p[at], size)});
    at += size;
  }
  return out;
}

bool encodeDosageValues(const std::vector<DosageValue>& values, Packet* p) {
  // The count and sizes are checked before the packet is touched, so a refusal leaves *p
  // unchanged.
  if (values.size() > kMaxDosageValues) return false;
  for (const auto& v : values) {
    if (v.size != 1 && v.size != 2 && v.size != 4) return false;
  }
  std::memset(&(*p)[4], 0, kPacketSize - 4);
  std::uint16_t descriptor = 0;
  std::size_t at = 6;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto& v = values[i];
    // A value that does not fit is not stored, nor is any after it, yet the call still succeeds.
    // Three singles take bytes 6-9 and 10-13, and the third is dropped.
    if (at + v.size > kPacketSize) break;
    const unsigned code = v.size == 1 ? 1 : v.size == 2 ? 2 : 3;
    descriptor = static_cast<std::uint16_t>(descriptor | (code << (14 - 2 * i)));
    putLE(&(*p)[at], v.size, v.bits);
    at += v.size;
  }
  (*p)[4] = static_cast<std::uint8_t>(descriptor >> 8);
  (*p)[5] = static_cast<std::uint8_t>(descriptor & 0xFF);
  return true;
}

}  // namespace qor::record
