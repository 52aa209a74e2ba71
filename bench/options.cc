#include "bench/options.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qor::bench {

void readOptions(int argc, char** argv, std::initializer_list<NumberOption> options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    for (const NumberOption& o : options) {
      if (std::strcmp(argv[i], o.name) != 0) continue;
      const auto v = static_cast<std::uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
      *o.value = std::max(v, o.minimum);
    }
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
}

std::filesystem::path makeWorkDir(const char* prefix) {
  std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
  const std::filesystem::path work = ::mkdtemp(pattern.data());
  std::filesystem::create_directories(work / "data");
  ::setenv("QOR_RUNTIME_DIR", (work / "run").c_str(), 1);
  return work;
}

}  // namespace qor::bench
