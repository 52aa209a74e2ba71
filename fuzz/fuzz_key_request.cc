// Fuzzes the read-request classifier: whatever the text, a refused request gives no ranges,
// a list is refused only beyond 100 keys, a list of ranges comes back sorted and merged, and
// every key found reads back from its own key string.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "record_object/record_format.h"

namespace {

using namespace qor::record;

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  KeyRequestError error = KeyRequestError::kNone;
  const std::vector<KeyRange> ranges = parseKeyRequest(text, &error);
  if (error != KeyRequestError::kNone) {
    require(ranges.empty());
    if (error == KeyRequestError::kTooManyKeys) require(size / 17 + 1 > 100);
    return 0;
  }
  const bool comma = text.find(',') != std::string_view::npos;
  const bool dash = text.find('-') != std::string_view::npos;
  if (!comma || !dash) require(!ranges.empty());
  if (!comma && !dash) require(ranges.size() == 1 && ranges[0].low == ranges[0].high);
  if (comma && !dash) require(ranges.size() == size / 17 + 1 && ranges.size() <= 100);
  if (comma && dash) {
    for (std::size_t i = 1; i < ranges.size(); ++i) require(ranges[i - 1].high < ranges[i].low);
  }
  for (const KeyRange& r : ranges) {
    for (const VisitKey& key : {r.low, r.high}) {
      require(key.visit <= 0xFFFFFF);
      KeyRequestError again = KeyRequestError::kNone;
      const auto back = parseKeyRequest(keyString(key), &again);
      require(again == KeyRequestError::kNone && back.size() == 1 && back[0].low == key &&
              back[0].high == key);
    }
  }
  return 0;
}
