// Files written by the table server read back with readers that know only the published
// dBASE III layouts: Debian's dbfread for tables, and an index walker written from the .ndx
// layout (tests/interop/walk_ndx.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "link/field_codec.h"
#include "platform/text/text.h"
#include "tests/support/server_fixture.h"

namespace qor {
namespace {

namespace fs = std::filesystem;

// The QOR_SOURCE_DIR environment variable wins over the compiled-in fallback; the Python readers
// under tests/interop are found relative to this directory.
fs::path sourceDir() {
  const char* env = std::getenv("QOR_SOURCE_DIR");
  return env != nullptr ? fs::path(env) : fs::path(QOR_SOURCE_DIR_FALLBACK);
}

// Runs a command and returns its standard output; the exit status goes to `status`.
std::string capture(const std::string& command, int* status) {
  // If popen fails, the output is empty and `status` is left untouched, so callers that start it
  // at 0 see a zero status with no output.
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = ::pclose(p);
  return out;
}

// Splits on '\n' only: a trailing newline adds no empty last line, and any '\r' stays in its line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

class InteropTest : public ::testing::Test {
 protected:
  // Writes the CSV into the server's data directory as in.csv and imports it into PEOPLE.DBF;
  // `extra` carries the field layout and any --index options. The ASSERT ends only this helper,
  // not the test.
  void import(const std::string& csv, const std::vector<std::string>& extra) {
    const fs::path file = server_.dataDir() / "in.csv";
    std::ofstream(file, std::ios::binary) << csv;
    std::vector<std::string> args = {"import", "PEOPLE.DBF", file.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto r = testing::runProgram("tabur-admin", args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Standard error is merged into the captured output, so a script's failure message appears in
  // what the test prints.
  std::string python(const std::string& script, const std::string& file, int* status) {
    return capture("/usr/bin/python3 " + (sourceDir() / "tests/interop" / script).string() + " " +
                       (server_.dataDir() / file).string() + " 2>&1",
                   status);
  }
  testing::ServerProcess server_;
};

TEST_F(InteropTest, StandardTablesReadBackIdenticallyWithDbfread) {
  import("NAME,CITY,AGE,AMOUNT\n"
         "山田太郎,東京,42,1234.50\n"
         "Smith,\"Leeds, UK\",7,-3.25\n"
         "ｶﾀｶﾅ,,0,0\n",
         {"--fields", "NAME:C:20,CITY:C:12,AGE:N:3,AMOUNT:N:10.2"});
  // Let the server close the table (it does when the importing client closed it).
  int status = 0;
  const auto out = lines(python("read_dbf.py", "PEOPLE.DBF", &status));
  ASSERT_EQ(status, 0) << ::testing::PrintToString(out);
  // The numeric fields come back as numbers, so 1234.50 reads as 1234.5 and 0 with two decimals as
  // 0.0; the empty CITY comes back empty.
  const std::vector<std::string> expected = {
      "NAME\tCITY\tAGE\tAMOUNT", "山田太郎\t東京\t42\t1234.5", "Smith\tLeeds, UK\t7\t-3.25",
      "ｶﾀｶﾅ\t\t0\t0.0", "deleted\t0"};
  EXPECT_EQ(out, expected);
}

TEST_F(InteropTest, IndexesFollowThePublishedLayoutInKeyOrder) {
  // Enough records for a tree of several levels, with repeated keys.
  std::ostringstream csv;
  csv << "NAME,NUM\n";
  std::vector<std::pair<std::string, int>> rows;
  for (int i = 0; i < 3000; ++i) {
    // NUM runs from -300 to 699. Because 31 and 500 share no factor, the 3000 rows hit each of the
    // 500 names exactly six times, giving the repeated keys.
    const int num = (i * 7919) % 1000 - 300;  // negative numbers too
    const std::string name = "n" + std::to_string((i * 31) % 500);
    rows.emplace_back(name, num);
    csv << name << "," << num << "\n";
  }
  import(csv.str(), {"--fields", "NAME:C:8,NUM:N:6", "--index", "PNAME.NDX:NAME", "--index",
                     "PNUM.NDX:NUM+NAME"});

  // Expected order: by key bytes, equal keys by record number.
  auto expectOrder = [&](auto keyOf) {
    // Records are numbered from 1 in import order, so row i is record i + 1.
    std::vector<std::pair<std::string, int>> keyed;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      keyed.emplace_back(keyOf(rows[i]), static_cast<int>(i + 1));
    }
    // A stable sort keeps equal keys in record-number order, the order the index must list them
    // in.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (const auto& [key, recno] : keyed) {
      // Each expected entry is the record number and the key bytes in lowercase hex, separated by
      // a tab, to compare line for line with the walker's entries.
      std::string hex;
      for (unsigned char c : key) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", c);
        hex += b;
      }
      out.push_back(std::to_string(recno) + "\t" + hex);
    }
    return out;
  };
  auto walk = [&](const std::string& file, std::string* expression) {
    int status = 0;
    auto out = lines(python("walk_ndx.py", file, &status));
    EXPECT_EQ(status, 0) << (out.empty() ? "" : out.back());
    std::vector<std::string> entries;
    for (const auto& l : out) {
      // The "#expression\t" line is 12 characters before the key expression. All other '#' lines
      // are skipped, and the remaining non-empty lines are index entries.
      if (l.rfind("#expression\t", 0) == 0) *expression = l.substr(12);
      if (!l.empty() && l[0] != '#') entries.push_back(l);
    }
    return entries;
  };

  std::string expression;
  EXPECT_EQ(walk("PNAME.NDX", &expression), expectOrder([](const auto& row) {
              return *link::textToStored('C', row.first, 8);
            }));
  EXPECT_EQ(expression, "NAME");
  EXPECT_EQ(walk("PNUM.NDX", &expression), expectOrder([](const auto& row) {
              // The NUM+NAME key is the 6-byte NUM value from bigEndian followed by the 8-byte
              // stored NAME, compared byte by byte.
              return link::bigEndian(row.second, 6) + *link::textToStored('C', row.first, 8);
            }));
  EXPECT_EQ(expression, "NUM+NAME");
}

}  // namespace
}  // namespace qor
