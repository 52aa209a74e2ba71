// link_client: a small client of the table server for multi-process tests.
//
//   link_client append TABLE N START [INDEX...]   appends N records, then exits 0
//   link_client stream TABLE INDEX...             appends until the link fails, then exits 3
//
// Record i gets, by field type: I START + i, V i % 8, C "r<i>", N i, B the low bytes of i,
// anything else zero bytes. Progress ("appended <n>") is printed after every 100 records.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "link/conversation.h"
#include "link/field_codec.h"
#include "link/table_ops.h"

using namespace qor;

namespace {

std::string recordOf(const std::vector<link::FieldDescriptor>& fields, long start, long i) {
  std::string image;
  for (const auto& f : fields) {
    std::string value;
    switch (f.type) {
      case 'I': value = link::littleEndian(start + i, f.length); break;
      case 'V': value = link::littleEndian(i % 8, f.length); break;
      case 'C': {
        std::string text = "r";
        text += std::to_string(i);
        value = link::textToStored('C', text, f.length).value_or("");
        break;
      }
      case 'N': value = link::textToStored('N', std::to_string(i), f.length, f.decimals()).value_or(""); break;
      case 'B': value = link::littleEndian(i, f.length); break;
      default: break;
    }
    value.resize(f.length, '\0');
    image += value;
  }
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: link_client append TABLE N START [INDEX...] | stream TABLE INDEX...\n");
    return 2;
  }
  const std::string mode = argv[1];
  const std::string table = argv[2];
  long count = -1;
  long start = 0;
  int first = 3;
  if (mode == "append") {
    if (argc < 5) return 2;
    count = std::atol(argv[3]);
    start = std::atol(argv[4]);
    first = 5;
  }
  std::vector<std::string> indexes(argv + first, argv + argc);
  if (!link::openLink(link::kProviderClassName)) return 1;
  const auto w = link::providerWindow();
  link::TableHandle h;
  std::vector<std::uint16_t> numbers;
  if (link::openTable(w, table, indexes, &h, &numbers) != link::kLinkOk) return 1;
  std::vector<link::FieldDescriptor> fields;
  if (link::fieldList(w, h, &fields) != link::kLinkOk) return 1;
  for (long i = 0; count < 0 || i < count; ++i) {
    if (link::writeRecord(w, h, 1, 0, link::kWriteAppend, fields, recordOf(fields, start, i),
                          nullptr) != link::kLinkOk) {
      return count < 0 ? 3 : 1;
    }
    if ((i + 1) % 100 == 0) {
      std::printf("appended %ld\n", i + 1);
      std::fflush(stdout);
    }
  }
  link::closeTable(w, &h);
  link::closeLink();
  return 0;
}
