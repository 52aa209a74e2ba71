// Fuzzes the dosage text of dosage instructions: whatever the packet, format and text, the
// formatter ends with a text of bounded length, and the parser either refuses and leaves the
// packet as it was, or stores values that the packet decodes again, keeping bytes 0-3.
//
// Input: 15 bytes of packet (zero-filled when shorter), then the format, a NUL byte, and the
// text (no NUL: the text is empty).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "record_object/dosage_text.h"

namespace {

using namespace qor::record;

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Packet p{};
  const std::size_t head = std::min(size, kPacketSize);
  std::memcpy(p.data(), data, head);
  const std::string_view rest(reinterpret_cast<const char*>(data) + head, size - head);
  const std::size_t nul = rest.find('\0');
  const std::string_view format = rest.substr(0, nul);
  const std::string_view text = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);

  // Each of at most 8 values prints in at most a 255-wide field or its own digits (a single
  // float has at most 39 integer digits and 255 decimals).
  const std::string shown = formatDosageText(p, format);
  require(shown.size() <= format.size() + kMaxDosageValues * 300);

  Packet written = p;
  if (!parseDosageText(text, format, &written)) {
    require(written == p);
    return 0;
  }
  require(std::equal(p.begin(), p.begin() + 4, written.begin()));
  const auto values = decodeDosageValues(written);
  require(values.size() <= kMaxDosageValues);
  Packet again = written;
  require(encodeDosageValues(values, &again));
  require(again == written);
  formatDosageText(written, format);
  return 0;
}
