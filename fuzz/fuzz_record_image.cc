// Fuzzes the record-image decoder and the visit decode behind it: the first two bytes pick
// the table kind and the number of packet fields, the rest is cut into record images of
// that layout. Whatever the bytes, decoding ends, every packet's fields read within the
// packet, and a deal-family visit re-packs into images of the table's record length that
// decode again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "record_object/visit_codec.h"

namespace {

using namespace qor::record;

void require(bool condition) {
  if (!condition) std::abort();
}

void checkPacket(const Packet& p) {
  (void)prescriptionNumber(p, false);
  (void)elementVolume(p);
  const DoPacket d = decodeDo(p);
  require(decodeDo(encodeDo(d)) == d);
  if (const auto owner = decodeTagOwner(p)) {
    Packet q = p;
    require(encodeTagOwner(*owner, &q));
    require(decodeTagOwner(q) == owner);
    TagOwner parsed = *owner;
    require(parseOwnerKeyText(ownerKeyText(*owner), &parsed));
  }
  const auto values = decodeDosageValues(p);
  require(values.size() <= kMaxDosageValues);
  Packet q = p;
  require(encodeDosageValues(values, &q));
  require(decodeDosageValues(q) == values);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int kind = 1 + data[0] % 5;
  const std::size_t slots = 1 + data[1] % 6;
  const RecordLayout layout = layoutOf(kind, standardFields(kind, slots));
  const std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);

  COneVisit visit;
  for (std::size_t at = 0; at + layout.recordLength <= rest.size(); at += layout.recordLength) {
    CDealRecord record;
    require(decodeRecordImage(layout, rest.substr(at, layout.recordLength),
                              static_cast<std::uint32_t>(1 + at / layout.recordLength), &record));
    for (const auto& s : record.slots) {
      require(s.size() == kPacketSize || s.size() == kOldItemSize || s.size() == kNewItemSize);
      if (s.size() == kPacketSize) {
        Packet p{};
        for (std::size_t i = 0; i < kPacketSize; ++i) p[i] = static_cast<std::uint8_t>(s[i]);
        checkPacket(p);
      }
    }
    placeRecord(layout.examination, record, &visit);
  }
  decodeVisit(layout, &visit);
  for (std::size_t i = 0; i < visit.pool.count(); ++i) require(visit.pool.record(i).has_value());

  PackedVisit packed;
  const int rc = packVisit(layout, visit, false, &packed);
  if (layout.examination) {
    if (visit.f != 1) return 0;
  }
  require(rc == 0 || layout.examination);
  if (rc != 0) return 0;
  COneVisit again;
  for (const auto& r : packed.records) {
    const auto image = encodeRecordImage(layout, r);
    if (!image) {
      require(layout.examination);
      continue;
    }
    require(image->size() == layout.recordLength);
    CDealRecord back;
    require(decodeRecordImage(layout, *image, r.recno, &back));
    placeRecord(layout.examination, back, &again);
  }
  decodeVisit(layout, &again);
  return 0;
}
