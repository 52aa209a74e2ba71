// The world the end-to-end tests run in: a registry of their own with the provider
// registered by `regsvr`, a real table server on a fresh data directory holding a small
// disease table with Japanese names, and a working directory whose oledb.ini names its index.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/server_fixture.h"

namespace qor::testing {

// Set up once per test program (a global test environment); the tests run in workDir().
const std::filesystem::path& workDir();
const std::filesystem::path& dataDir();

// The rows of BYOUMEI.DBF as imported (UTF-8 CSV).
extern const char* const kByoumeiCsv;

// Runs a program of the build with `input` on its standard input (a file, not a terminal).
RunResult runWithInput(const std::string& program, const std::vector<std::string>& args,
                       const std::string& input);

}  // namespace qor::testing
