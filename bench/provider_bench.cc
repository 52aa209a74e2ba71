// The provider end to end, measured in one run:
//
//  (a) the SQL shell against the sqlite3 shell: `rowgate --format csv -c SQL` and
//      `sqlite3 -csv FILE SQL` as whole programs on the same rows, for the engine benchmark's
//      indexed query and full scan;
//  (b) the share of the provider layer in a statement: the same statements run in this
//      process through the provider's interfaces (Execute, column information, an accessor
//      over every column, GetNextRows and GetData over every row) and through the execution
//      engine alone (parse, link, dispatch); the difference is what the provider's objects
//      add, shown as a share of the whole. A third statement that returns one row in seven
//      makes the per-row work show.
//
//   provider_bench [--records N] [--repeat R]
//
// Every figure is the median of R runs; the runs alternate so that a drift of the
// machine's speed weighs on all alike.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/big_table.h"
#include "bench/echo_floor.h"
#include "bench/options.h"
#include "bench/record_walk.h"
#include "platform/automation/runtime.h"
#include "platform/oledb/oledb.h"
#include "platform/oledb/properties.h"
#include "provider/execution.h"

namespace {

namespace fs = std::filesystem;
using namespace qor;
using bench::Clock;
using bench::median;
using bench::seconds;
using com::ComPtr;

constexpr const char* kProgId = "OledbprovForTABUR.OledbprovForTABUR.1";

// Runs a program with its output to a file; seconds taken, or a negative value on failure.
double runProgram(const std::vector<std::string>& args, const fs::path& output) {
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::FILE* out = std::freopen(output.c_str(), "w", stdout);
    if (!out) ::_exit(126);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return seconds(Clock::now() - start);
}

std::size_t lineCount(const fs::path& file) {
  std::ifstream in(file);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}


struct Query {
  const char* what;
  std::string sql;        // for the provider
  std::string sqliteSql;  // the same for SQLite
  bool endToEnd;          // also run as whole programs
  std::vector<double> provider, engine, rowgate, sqlite;
  long long rows = 0;
  std::size_t rowgateLines = 0, sqliteLines = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t records = 1000000;
  std::uint32_t repeat = 5;
  bench::readOptions(argc, argv, {{"--records", &records, 100}, {"--repeat", &repeat, 1}});
  const fs::path work = bench::makeWorkDir("qor-provbench");
  ::setenv("QOR_REGISTRY", (work / "registry.ini").c_str(), 1);
  ::setenv("QOR_DATA_DIR", (work / "data").c_str(), 1);
  const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
  ::setenv("QOR_BIN_DIR", bin.c_str(), 1);

  std::printf("building a table of %u records and its SQLite copy...\n", records);
  bench::buildBigTable(work / "data", records);
  sqlite3_close(bench::importBigIntoSqlite(work / "bench.sqlite", records));
  // The provider reads the index list from oledb.ini in the current directory.
  std::ofstream(work / "oledb.ini") << "[BIG]\r\nNdx1=BIGID.NDX\r\n";
  if (::chdir(work.c_str()) != 0) return 1;

  std::string message;
  if (failed(com::callRegistrationEntry((bin / "librowgate.so").string(), false, message))) {
    std::fprintf(stderr, "cannot register the provider: %s\n", message.c_str());
    return 1;
  }
  int exitCode = 0;
  {
    ComPtr<oledb::IDBInitialize> source;
    ComPtr<com::IUnknown> sessionUnknown;
    if (failed(com::createInstance(kProgId, source)) || failed(source->Initialize())) {
      std::fprintf(stderr, "cannot create and initialise the provider\n");
      return 1;
    }
    auto creator = source.as<oledb::IDBCreateSession>();
    if (!creator || failed(creator->CreateSession(nullptr, oledb::IDBCreateCommand::kIid,
                                                  sessionUnknown.put()))) {
      std::fprintf(stderr, "cannot open a session\n");
      return 1;
    }
    auto session = sessionUnknown.as<oledb::IDBCreateCommand>();

    const std::uint32_t x = records / 4;
    const std::string range = "id >= " + std::to_string(x) + " and id <= " + std::to_string(x + 20);
    Query queries[] = {
        {"(1) indexed", "select name, amount from big__dbf where " + range,
         "select name, amount from big where " + range, true, {}, {}, {}, {}, 0, 0, 0},
        {"(2) full scan", "select name, amount from big__dbf where grp = 3 and amount > 99950",
         "select name, amount from big where grp = 3 and amount > 99950", true, {}, {}, {}, {}, 0, 0, 0},
        {"(3) one row in seven", "select name, amount from big__dbf where grp = 3",
         "select name, amount from big where grp = 3", false, {}, {}, {}, {}, 0, 0, 0},
    };
    const std::string rowgate = (bin / "rowgate").string();
    const std::string dbFile = (work / "bench.sqlite").string();
    const fs::path out = work / "out.csv";
    for (std::size_t rep = 0; rep <= repeat; ++rep) {  // run 0 warms the caches
      for (auto& q : queries) {
        const std::u16string wide(q.sql.begin(), q.sql.end());
        // The two in-process runs take turns at going first, so that neither always
        // follows the whole-program runs (whose server-side cleanup may still be going on).
        double p = 0, e = 0;
        HRESULT hr = E_FAIL;
        auto viaProvider = [&] {
          const auto start = Clock::now();
          q.rows = bench::fetchAllRows(session.get(), wide);
          p = seconds(Clock::now() - start);
        };
        auto viaEngine = [&] {
          provider::ExecutionEngine engine;
          const auto start = Clock::now();
          hr = engine.execute(wide, true);
          e = seconds(Clock::now() - start);
        };
        if (rep % 2 == 0) {
          viaProvider();
          viaEngine();
        } else {
          viaEngine();
          viaProvider();
        }
        if (q.rows < 0 || failed(hr)) {
          std::fprintf(stderr, "%s: the statement failed\n", q.what);
          exitCode = 1;
        }
        double r = 0, s = 0;
        if (q.endToEnd) {
          r = runProgram({rowgate, "--data", (work / "data").string(), "--format", "csv", "-c", q.sql}, out);
          q.rowgateLines = lineCount(out);
          s = runProgram({"sqlite3", "-csv", "-header", dbFile, q.sqliteSql}, out);
          q.sqliteLines = lineCount(out);
          if (r < 0 || s < 0) {
            std::fprintf(stderr, "%s: a program failed (is the sqlite3 shell installed?)\n", q.what);
            exitCode = 1;
          }
        }
        if (rep > 0) {
          q.provider.push_back(p);
          q.engine.push_back(e);
          q.rowgate.push_back(r);
          q.sqlite.push_back(s);
        }
      }
      if (exitCode != 0) break;
    }
    if (exitCode == 0) {
      std::printf("\n%u records, median of %u runs\n", records, repeat);
      for (auto& q : queries) {
        const double p = median(q.provider);
        const double e = median(q.engine);
        const double share = (p - e) / p;
        std::printf("\n%s: %s\n  %lld rows\n", q.what, q.sql.c_str(), q.rows);
        if (q.endToEnd) {
          const double r = median(q.rowgate);
          const double s = median(q.sqlite);
          std::printf("  rowgate -c %9.3f ms   sqlite3 %9.3f ms   rowgate/sqlite3 %.1fx   (%zu and %zu lines)\n",
                      r * 1e3, s * 1e3, r / s, q.rowgateLines, q.sqliteLines);
          if (q.rowgateLines != q.sqliteLines) exitCode = 1;
        }
        std::printf("  through the provider %9.3f ms   engine alone %9.3f ms   provider layer %.1f%% %s\n",
                    p * 1e3, e * 1e3, 100.0 * share,
                    share < 0.15 ? "(target under 15%: met)" : "(target under 15%: MISSED)");
      }
    }
  }
  com::callRegistrationEntry((bin / "librowgate.so").string(), true, message);
  // Stop the table server that the provider started.
  std::system(((bin / "tabur-admin").string() + " stop >/dev/null 2>&1").c_str());
  fs::remove_all(work);
  return exitCode;
}
