// The rowgate program over the real provider: the three output forms, failures on standard
// error with the exit status, and statements from a file and from standard input.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "link/server_settings.h"
#include "platform/text/text.h"
#include "tools/rowgate/e2e_fixture.h"

namespace qor {
namespace {

using testing::runProgram;
using testing::runWithInput;

constexpr const char* kSelect =
    "select by_ncode, by_name from byoumei__dbf where by_id=0x12 order by by_ncode";

TEST(RowgateTest, PrintsTableCsvAndJson) {
  struct Case {
    std::string format;
    std::string out;
  };
  const Case cases[] = {
      {"table",
       "BY_NCODE | BY_NAME\n"
       "---------+---------------\n"
       "      12 | インフルエンザ\n"
       "     345 | 急性気管支炎\n"
       "     900 | 肺炎, 詳細不明\n"
       "(3 rows)\n"},
      {"csv",
       "BY_NCODE,BY_NAME\n"
       "12,インフルエンザ\n"
       "345,急性気管支炎\n"
       "900,\"肺炎, 詳細不明\"\n"},
      {"json",
       "[\n"
       "  {\"BY_NCODE\": 12, \"BY_NAME\": \"インフルエンザ\"},\n"
       "  {\"BY_NCODE\": 345, \"BY_NAME\": \"急性気管支炎\"},\n"
       "  {\"BY_NCODE\": 900, \"BY_NAME\": \"肺炎, 詳細不明\"}\n"
       "]\n"},
  };
  for (const Case& c : cases) {
    const auto r = runProgram("rowgate", {"--format", c.format, "-c", kSelect});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << c.format;
    EXPECT_EQ(r.err, "");
  }
}

TEST(RowgateTest, FailureGoesToStandardErrorAndTheNextStatementRuns) {
  const auto r = runProgram("rowgate", {"--format=csv", "-c", "select by_name from nosuch__dbf", "-c",
                                        "select by_name from byoumei__dbf where by_id=0x03"});
  EXPECT_EQ(r.status, 1);
  // "rowgate: NAME (0xCODE): what failed", one line.
  EXPECT_TRUE(std::regex_match(r.err, std::regex("rowgate: [A-Za-z_]+ \\(0x[0-9A-F]{8}\\): [^\n]+\n")))
      << r.err;
  EXPECT_EQ(r.out, "BY_NAME\n高血圧症\n");
}

// A server already runs for the test's data directory: asking for another directory, with
// --data or with QOR_DATA_DIR, must not quietly answer from the served one; both are refused
// with the same words.
TEST(RowgateTest, ADataDirectoryOtherThanTheServedOneIsRefused) {
  const std::filesystem::path other = testing::dataDir().parent_path() / "other-data";
  std::filesystem::create_directories(other);
  const std::string query = "select by_name from byoumei__dbf where by_id=0x03";
  struct Case {
    const char* how;
    std::vector<std::string> args;
    std::string environment;  // QOR_DATA_DIR
  };
  const Case cases[] = {
      {"--data", {"--data", other.string(), "-c", query}, testing::dataDir().string()},
      {"QOR_DATA_DIR", {"-c", query}, other.string()},
  };
  for (const Case& c : cases) {
    testing::ScopedEnvironment env;
    env.set("QOR_DATA_DIR", c.environment);
    const auto r = runProgram("rowgate", c.args);
    EXPECT_EQ(r.status, 2) << c.how;
    EXPECT_EQ(r.out, "") << c.how;
    EXPECT_EQ(r.err, "rowgate: the table server that runs serves " + testing::dataDir().string() +
                         ", not " + other.string() + "; stop it first with `tabur-admin stop`\n")
        << c.how;
  }
  // The served directory itself is accepted, named either way.
  const auto same = runProgram("rowgate", {"--data", testing::dataDir().string(), "--format", "csv",
                                           "-c", query});
  EXPECT_EQ(same.status, 0) << same.err;
  testing::ScopedEnvironment env;
  env.set("QOR_DATA_DIR", testing::dataDir().string());
  const auto named = runProgram("rowgate", {"--format", "csv", "-c", query});
  EXPECT_EQ(named.status, 0) << named.err;
}

// A missing table is reported with the directory the running server looked in, not with the
// one the settings file names for servers started later.
TEST(RowgateTest, AMissingTableNamesTheDirectoryTheServerServes) {
  const std::filesystem::path recorded = testing::dataDir().parent_path() / "recorded-data";
  std::filesystem::create_directories(recorded);
  ASSERT_TRUE(link::setConfiguredDataDir(recorded.string()));
  testing::ScopedEnvironment env;
  env.set("QOR_DATA_DIR", std::nullopt);
  const auto r = runProgram("rowgate", {"-c", "select by_name from nosuch__dbf"});
  std::filesystem::remove(link::serverSettingsPath());
  std::filesystem::remove_all(recorded);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("table NOSUCH.DBF cannot be opened (data directory " +
                       testing::dataDir().string() + ")"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find(recorded.string()), std::string::npos) << r.err;
}

TEST(RowgateTest, StatementsFromAFileAndFromStandardInput) {
  const std::string script =
      "-- two statements, the first over two lines\n"
      "select by_name from byoumei__dbf\n"
      "  where by_id=0x03;\n"
      "\n"
      "select by_kana from byoumei__dbf where by_id=0x05;\n";
  const std::string expected = "BY_NAME\n高血圧症\n\nBY_KANA\nﾃｽﾄ\n";
  const auto path = testing::workDir() / "script.sql";
  std::ofstream(path) << script;

  auto r = runProgram("rowgate", {"--format", "csv", path.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected);

  r = runWithInput("rowgate", {"--format", "csv"}, script);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected);

  // One statement per line when no line ends with ';'.
  r = runWithInput("rowgate", {"--format", "csv"},
                   "select by_name from byoumei__dbf where by_id=0x03\n"
                   "select by_name from nosuch__dbf\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "BY_NAME\n高血圧症\n");
  EXPECT_EQ(r.err.rfind("rowgate: ", 0), 0u) << r.err;
}

// Each failure says in words what failed, after the code that stays as it is.
TEST(RowgateTest, FailuresSayWhatFailedInWords) {
  struct Case {
    std::string statement;
    std::string err;  // the start of the error line
  };
  const std::vector<Case> cases = {
      {"select NOPE from byoumei__dbf",
       "rowgate: DB_E_BADCOLUMNID (0x80040E11): no column NOPE in BYOUMEI.DBF\n"},
      {"select NOPE, by_name from byoumei__dbf",
       "rowgate: DB_E_BADCOLUMNID (0x80040E11): no column NOPE in BYOUMEI.DBF\n"},
      {"select by_name from byoumei__dbf order by NOPE",
       "rowgate: DB_E_BADCOLUMNID (0x80040E11): no column NOPE in BYOUMEI.DBF\n"},
      {"select by_name from byoumei__dbf where NOPE = 1",
       "rowgate: DB_E_BADCOLUMNID (0x80040E11): no column NOPE in BYOUMEI.DBF\n"},
      {"select by_name from nosuch__dbf",
       "rowgate: E_FAIL (0x80004005): table NOSUCH.DBF cannot be opened (data directory " +
           testing::dataDir().string() + ")"},
      {"select by_name form byoumei__dbf",
       "rowgate: E_FAIL (0x80004005): syntax error near \"form\": two names or values in a row "
       "(by_name form)\n"},
      {"select by_name from byoumei__dbf where by_id = 0x03 by_ncode",
       "rowgate: DB_E_ERRORSINCOMMAND (0x80040E14): syntax error in SELECT near \"by_ncode\"\n"},
      {"select by_name from byoumei__dbf where by_id = 0xZZ",
       "rowgate: DB_E_ERRORSINCOMMAND (0x80040E14): the value 0xZZ for the binary field BY_ID"},
      {"select by_name from byoumei__dbf limit x",
       "rowgate: DB_E_ERRORSINCOMMAND (0x80040E14): LIMIT takes whole numbers, not \"x\"\n"},
      {"update byoumei.dbf set BY_NAME = \"a b\" where BY_NCODE = 7",
       "rowgate: DB_E_ERRORSINCOMMAND (0x80040E14): the quoted value \"a b\" holds a blank"},
      {"insert into byoumei.dbf (BY_ID, BY_NCODE) values (\"0x123\", 1)",
       "rowgate: E_FAIL (0x80004005): \"0x123\" for the binary field BY_ID"},
  };
  for (const Case& c : cases) {
    const auto r = runProgram("rowgate", {"-c", c.statement});
    EXPECT_EQ(r.status, 1) << c.statement;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << c.statement << "\n" << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Nothing was written by the refused writes.
  const auto r = runProgram("rowgate", {"--format", "csv", "-c",
                                        "select by_name from byoumei__dbf where by_ncode = 7"});
  EXPECT_EQ(r.out, "BY_NAME\n高血圧症\n");
  EXPECT_EQ(runProgram("rowgate", {"--format", "csv", "-c",
                                   "select by_ncode from byoumei__dbf where by_ncode = 1 limit 1, 0"})
                .out,
            "BY_NCODE\n");
}

// Without registration rowgate says so and shows the command that registers the library.
TEST(RowgateTest, AnUnregisteredProviderIsExplained) {
  const std::string previous = std::getenv("QOR_REGISTRY") ? std::getenv("QOR_REGISTRY") : "";
  const auto empty = testing::workDir() / "empty-registry.ini";
  std::ofstream(empty).flush();
  ::setenv("QOR_REGISTRY", empty.c_str(), 1);
  const auto r = runProgram("rowgate", {"-c", "select by_name from byoumei__dbf"});
  ::setenv("QOR_REGISTRY", previous.c_str(), 1);
  EXPECT_EQ(r.status, 1);
  const std::string start =
      "rowgate: CO_E_CLASSSTRING (0x800401F3): the provider OledbprovForTABUR.OledbprovForTABUR.1 "
      "is not registered; register it with: ";
  ASSERT_EQ(r.err.rfind(start, 0), 0u) << r.err;
  // regsvr and the library, both beside rowgate.
  std::istringstream words(r.err.substr(start.size()));
  std::string regsvr, library;
  words >> regsvr >> library;
  EXPECT_EQ(std::filesystem::path(regsvr).filename(), "regsvr") << r.err;
  EXPECT_EQ(std::filesystem::path(library).filename(), "librowgate.so") << r.err;
  EXPECT_TRUE(std::filesystem::exists(library)) << r.err;
  EXPECT_EQ(std::filesystem::path(regsvr).parent_path(), std::filesystem::path(library).parent_path());
}

// A new user's first run: the provider registered, but no table server and no data directory
// anywhere. rowgate says what is missing and how to name it.
TEST(RowgateTest, NoDataDirectoryIsExplained) {
  struct Saved {
    const char* name;
    std::string value;
    bool set;
  };
  std::vector<Saved> saved;
  for (const char* name : {"QOR_RUNTIME_DIR", "XDG_CONFIG_HOME", "QOR_DATA_DIR"}) {
    const char* value = std::getenv(name);
    saved.push_back({name, value ? value : "", value != nullptr});
  }
  testing::TempDir fresh("qor-rowgate-new");
  std::filesystem::create_directories(fresh.path() / "run");
  std::filesystem::permissions(fresh.path() / "run", std::filesystem::perms::owner_all);
  ::setenv("QOR_RUNTIME_DIR", (fresh.path() / "run").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (fresh.path() / "config").c_str(), 1);
  ::unsetenv("QOR_DATA_DIR");
  const auto r = runProgram("rowgate", {"-c", "select by_name from byoumei__dbf"});
  // A data directory that is named but missing is reported with where it was named.
  const std::string missing = (fresh.path() / "missing").string();
  ::setenv("QOR_DATA_DIR", missing.c_str(), 1);
  const auto bad = runProgram("rowgate", {"-c", "select by_name from byoumei__dbf"});
  for (const Saved& s : saved) {
    if (s.set) {
      ::setenv(s.name, s.value.c_str(), 1);
    } else {
      ::unsetenv(s.name);
    }
  }
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("rowgate: DB_E_NULLACCESSORNOTSUPPORTED (0x80040E49): cannot reach the "
                       "table server: no data directory is configured for it (rowgate --data DIR"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("the data directory " + missing + " (from QOR_DATA_DIR) does not exist"),
            std::string::npos)
      << bad.err;
}

// Scripts as people write them: CR LF line ends, statements over several lines, Shift-JIS,
// and a stray NUL, which refuses its statement and runs the others.
TEST(RowgateTest, ScriptsWithCrLfShiftJisAndNul) {
  const std::string utf8 =
      "select by_ncode\r\n  from byoumei__dbf\r\n  where by_name = \"高血圧症\";\r\n";
  const auto sjisPath = testing::workDir() / "sjis.sql";
  std::ofstream(sjisPath, std::ios::binary) << text::utf8ToSjis(utf8);
  auto r = runProgram("rowgate", {"--format", "csv", sjisPath.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "BY_NCODE\n7\n");
  r = runProgram("rowgate", {"--format", "csv", "--encoding", "cp932", sjisPath.string()});
  EXPECT_EQ(r.out, "BY_NCODE\n7\n") << r.err;
  r = runProgram("rowgate", {"--format", "csv", "--encoding", "utf-8", sjisPath.string()});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("not valid UTF-8"), std::string::npos) << r.err;

  // A -c statement over two lines keeps its words apart.
  r = runProgram("rowgate", {"--format", "csv", "-c", "select by_ncode\nfrom byoumei__dbf\nwhere by_id=0x03"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "BY_NCODE\n7\n");

  const auto nulPath = testing::workDir() / "nul.sql";
  std::ofstream(nulPath, std::ios::binary)
      << "select by_ncode from byoumei__dbf where by_id=0x03;\n"
         "update byoumei.dbf set BY_NAME = \"gone\"" + std::string(1, '\0') +
             " where BY_NCODE = 7;\n";
  r = runProgram("rowgate", {"--format", "csv", nulPath.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "BY_NCODE\n7\n");
  EXPECT_NE(r.err.find("line 2 of " + nulPath.string()), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("NUL"), std::string::npos) << r.err;
  r = runProgram("rowgate", {"--format", "csv", "-c", "select by_name from byoumei__dbf where by_ncode = 7"});
  EXPECT_EQ(r.out, "BY_NAME\n高血圧症\n");
}

// A text cell never writes control characters to the terminal.
TEST(RowgateTest, TableCellsShowControlCharactersEscaped) {
  const auto csv = testing::workDir() / "ctl.csv";
  std::ofstream(csv) << "ID,NAME\n1,plain\n";
  auto r = runProgram("tabur-admin", {"--data", testing::dataDir().string(), "import", "RGC.DBF",
                                      csv.string(), "--fields", "ID:I:4,NAME:C:12"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = runProgram("rowgate", {"-c", "insert into RGC.DBF values (2, \"a\x1b[2Jb\x07\")"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = runProgram("rowgate", {"-c", "select NAME from RGC__DBF where ID = 2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "NAME\n-------------\na\\x1b[2Jb\\x07\n(1 row)\n");
}

TEST(RowgateTest, CommandLineMistakes) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string errStart;
  };
  const Case cases[] = {
      {{"--format", "xml", "-c", "t"}, 2, "rowgate: unknown format"},
      {{"--data", "/nonexistent/qor"}, 2, "rowgate: no such directory"},
      {{"missing-script.sql"}, 2, "rowgate: cannot read"},
  };
  for (const Case& c : cases) {
    const auto r = runProgram("rowgate", c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.err.rfind(c.errStart, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
  const auto help = runProgram("rowgate", {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: rowgate"), std::string::npos);
}

TEST(RowgateTest, WritesReportTheRecordsTheyInsertedOrChanged) {
  const auto csv = testing::workDir() / "writes.csv";
  std::ofstream(csv) << "ID,NAME\n1,alpha\n2,beta\n";
  auto r = runProgram("tabur-admin", {"--data", testing::dataDir().string(), "import", "RGW.DBF",
                                      csv.string(), "--fields", "ID:I:4,NAME:C:8"});
  ASSERT_EQ(r.status, 0) << r.err;

  struct Case {
    std::string format;
    std::string statement;
    std::string out;
  };
  const Case cases[] = {
      {"table", "insert into RGW.DBF (ID, NAME) values (3, \"gamma\")", "1 record inserted\n"},
      {"table", "update RGW.DBF set NAME = \"many\" where ID >= 2", "2 records changed\n"},
      {"table", "update RGW.DBF set NAME = \"none\" where ID = 99", "0 records changed\n"},
      {"json", "insert into rgw.dbf values (4, \"delta\")", "{\"status\": \"OK\", \"inserted\": 1}\n"},
      {"json", "update rgw.dbf set ID = 5 where NAME = \"delta\"", "{\"status\": \"OK\", \"changed\": 1}\n"},
  };
  for (const Case& c : cases) {
    r = runProgram("rowgate", {"--format", c.format, "-c", c.statement});
    EXPECT_EQ(r.status, 0) << c.statement << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.statement;
  }
  r = runProgram("rowgate", {"--format", "csv", "-c", "select ID, NAME from RGW__DBF"});
  EXPECT_EQ(r.out, "ID,NAME\n1,alpha\n2,many\n3,many\n5,delta\n");

  // A value that does not suit its field says so, and nothing is written.
  r = runProgram("rowgate", {"-c", "insert into RGW.DBF (ID, NAME) values (\"six\", \"x\")"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("not a number"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("ID"), std::string::npos) << r.err;
}

// rowgate at a terminal: a pseudo-terminal stands in for the user's, with HOME pointing at a
// fresh folder. Each statement is typed once the prompt has appeared (the editor drops what
// was typed before it took the terminal), and the next waits for its answer `shown` and the
// prompt after it; Ctrl-D ends the session.
struct TerminalRun {
  int status = -1;
  std::string screen;
};
struct TypedLine {
  std::string line;
  std::string shown;
};
TerminalRun runAtTerminal(const std::filesystem::path& home, const std::vector<TypedLine>& lines) {
  TerminalRun run;
  const std::string exe = (testing::binDir() / "rowgate").string();
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::setenv("HOME", home.c_str(), 1);
    ::umask(022);
    ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid < 0) return run;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Reads until the screen shows `shown` and then a prompt, both after `from`.
  auto readUntil = [&](std::size_t from, const std::string& shown) {
    while (std::chrono::steady_clock::now() < deadline) {
      const std::size_t at = run.screen.find(shown, from);
      if (at != std::string::npos &&
          run.screen.find("rowgate> ", at + shown.size()) != std::string::npos) {
        return true;
      }
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) return false;
      run.screen.append(buffer, static_cast<std::size_t>(n));
    }
    return false;
  };
  bool ok = readUntil(0, "");
  for (const TypedLine& typed : lines) {
    if (!ok) break;
    const std::size_t from = run.screen.size();
    const std::string keys = typed.line + "\r";
    ok = ::write(master, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size()) &&
         readUntil(from, typed.shown);
  }
  if (ok && ::write(master, "\x04", 1) == 1) readUntil(run.screen.size(), "\x01");  // drains
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ::close(master);
      return run;
    }
    ::usleep(20000);
  }
  ::close(master);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The history keeps whole statements, patients' names among them: it is its owner's alone,
// whether rowgate creates it or finds it left readable by others.
TEST(RowgateTest, HistoryFileIsReadableByItsOwnerOnly) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // an existing file, created 0644
  };
  const Case cases[] = {
      {"new", std::nullopt},
      {"existing", std::string("select by_name from byoumei__dbf where by_id=0x05;\n")},
  };
  const std::string statement = "select by_name from byoumei__dbf where by_id=0x03;";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto home = testing::workDir() / (std::string("home-") + c.name);
    std::filesystem::create_directories(home);
    const auto history = home / ".rowgate_history";
    if (c.before) {
      std::ofstream(history) << *c.before;
      ::chmod(history.c_str(), 0644);
    }
    const TerminalRun run = runAtTerminal(home, {{statement, "高血圧症"}});
    EXPECT_EQ(run.status, 0) << run.screen;
    EXPECT_NE(run.screen.find("高血圧症"), std::string::npos) << run.screen;
    struct stat st {};
    ASSERT_EQ(::stat(history.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(history);
    std::stringstream kept;
    kept << in.rdbuf();
    EXPECT_EQ(kept.str(), c.before.value_or("") + statement + "\n");
  }
}

}  // namespace
}  // namespace qor
