// What every benchmark does before it measures: read its numeric options and make a fresh
// work directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>

namespace qor::bench {

// One numeric option "--name N", from `minimum` to `maximum`.
struct NumberOption {
  const char* name;
  std::uint32_t* value;
  std::uint32_t minimum = 0;
  std::uint32_t maximum = 0xFFFFFFFFu;
};

// Reads "--name N" pairs from the command line into the options. An unknown name, a missing
// value, or one that is not a whole number within the option's range ends the program with
// its usage (exit 2); --help
// prints the usage and ends it with 0. Also makes standard output line-buffered, so progress
// shows as it happens.
void readOptions(int argc, char** argv, std::initializer_list<NumberOption> options);

// A fresh directory /tmp/<prefix>-XXXXXX with a `data` folder in it, and this process's
// window runtime directory inside it (the window layer creates that itself, owner only).
std::filesystem::path makeWorkDir(const char* prefix);

}  // namespace qor::bench
