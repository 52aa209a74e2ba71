// Fuzzes the tag-pool scanner: whatever the bytes, scanning ends, every record it keeps
// lies inside the stream, the kept records written out again scan back to the same
// records, and a record appended to the scanned pool is found after it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "record_object/tag_pool.h"

namespace {

using namespace qor::record;

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view stream(reinterpret_cast<const char*>(data), size);
  CTagPool pool = scanTagPool(stream);
  std::vector<TagRecord> records;
  for (std::size_t i = 0; i < pool.count(); ++i) {
    require(pool.starts[i] < size);
    const auto r = pool.record(i);
    require(r.has_value());
    require(pool.starts[i] + r->length <= size);
    records.push_back(*r);
  }
  require(pool.nextKey() >= kFirstTagKey);

  const CTagPool again = scanTagPool(serialisePool(records));
  require(again.count() == records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    TagRecord a = *again.record(i);
    TagRecord b = records[i];
    a.length = b.length = 0;
    require(a == b);
  }

  TagRecord added;
  added.dataType = 1;
  added.tagNo = 196;
  added.key = TagRecord::keyBytes(pool.nextKey(), 8);
  added.text = "added";
  const std::size_t before = pool.count();
  pool.append(added);
  const CTagPool grown = scanTagPool(pool.stream);
  require(grown.count() == before + 1);
  require(grown.find(added.key).has_value());
  return 0;
}
