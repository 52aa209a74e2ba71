/*
 * Reads numeric "--name N" pairs into the given NumberOption entries and prepares a fresh work
 * directory for a benchmark. readOptions walks argv two at a time, matches each name, checks its
 * value against the option's bounds, and ends the process through usage on any problem.
 * makeWorkDir makes a unique /tmp directory with a data folder and points QOR_RUNTIME_DIR inside
 * it.
 */
#include "bench/options.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qor::bench {

namespace {

[[noreturn]] void usage(const char* program, std::initializer_list<NumberOption> options,
                        const char* problem, int exitCode) {
  // Help goes to standard output, errors to standard error.
  std::FILE* out = exitCode == 0 ? stdout : stderr;
  if (problem != nullptr) std::fprintf(out, "%s: %s\n", program, problem);
  std::fprintf(out, "usage: %s", program);
  for (const NumberOption& o : options) std::fprintf(out, " [%s N]", o.name);
  std::fprintf(out, "\n");
  std::exit(exitCode);
}

}  // namespace

void readOptions(int argc, char** argv, std::initializer_list<NumberOption> options) {
  // Arguments come in pairs, so argv[i] is always a name and argv[i + 1] its value.
  for (int i = 1; i < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--help" || name == "-h") usage(argv[0], options, nullptr, 0);
    const NumberOption* option = nullptr;
    for (const NumberOption& o : options) {
      // No break here, so if two entries share a name, the last one wins.
      if (name == o.name) option = &o;
    }
    if (option == nullptr) usage(argv[0], options, ("unknown option " + name).c_str(), 2);
    if (i + 1 >= argc) usage(argv[0], options, (name + " needs a number").c_str(), 2);
    const char* text = argv[i + 1];
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text, &end, 10);
    // strtoul accepts leading spaces and a sign, so the first character must be a digit; "-1"
    // would otherwise wrap to a huge value.
    if (*text < '0' || *text > '9' || *end != '\0' || errno != 0 || v < option->minimum ||
        v > option->maximum) {
      const std::string range =
          std::to_string(option->minimum) + " to " + std::to_string(option->maximum);
      usage(argv[0], options,
            (name + " needs a whole number from " + range + ", not \"" + text + "\"").c_str(), 2);
    }
    *option->value = static_cast<std::uint32_t>(v);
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
