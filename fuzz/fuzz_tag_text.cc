// Fuzzes the tag-text parser and readers: whatever the text, parsing ends, every reader
// stays within the count asked for, a string read from any value and written again reads
// back unchanged, and numbers read and written again read back as the same numbers.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "chart_bridge/tag_text.h"

namespace {

using qor::bridge::TagText;

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const TagText tags(text);
  for (std::size_t i = 0; i < tags.entries().size(); ++i) {
    const TagText::Entry& entry = tags.entries()[i];
    const int at = tags.find(entry.name);
    require(at >= 0 && static_cast<std::size_t>(at) <= i);

    std::vector<std::int32_t> longs(4);
    const int n = tags.readLongs(entry.name, longs);
    require(n >= 1 && n <= 4);
    std::vector<std::uint8_t> bytes(3);
    require(tags.readBytes(entry.name, bytes) <= 3);
    std::vector<float> reals(2);
    require(tags.readFloats(entry.name, reals) <= 2);
    std::vector<std::string> strings(3);
    const int s = tags.readStrings(entry.name, strings);
    require(s >= 0 && s <= 3);

    // Written again, what was read reads back the same.
    TagText out;
    longs.resize(static_cast<std::size_t>(n));
    out.writeLongs("L", longs);
    std::vector<std::string> whole{entry.value};
    out.writeStrings("S", whole);
    const TagText back(out.text());
    std::vector<std::int32_t> longsBack(4);
    require(back.readLongs("L", longsBack) == n);
    longsBack.resize(static_cast<std::size_t>(n));
    require(longsBack == longs);
    std::vector<std::string> stringBack(1);
    require(back.readStrings("S", stringBack) == 1);
    require(stringBack[0] == entry.value);
  }
  return 0;
}
