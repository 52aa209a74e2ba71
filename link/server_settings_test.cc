// Where a table server finds its data directory, and what keeps a directory from being served.
#include "link/server_settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace qor::link {
namespace {

namespace fs = std::filesystem;

// A fresh settings home and no QOR_DATA_DIR for the test; both restored afterwards.
class ServerSettingsTest : public ::testing::Test {
 protected:
  // Remembers each variable's value, or that it was unset, so TearDown can restore or unset it
  // exactly.
  void SetUp() override {
    for (const char* name : {"XDG_CONFIG_HOME", "QOR_DATA_DIR"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    char pattern[] = "/tmp/qor-settings-XXXXXX";
    // mkdtemp fills in the X's in place and creates a directory with a unique name, beneath which
    // the test makes everything.
    dir_ = ::mkdtemp(pattern);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    ::unsetenv("QOR_DATA_DIR");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    std::error_code ec;
    // A directory with no permissions cannot be emptied, so owner rights are given back first; the
    // error code makes this harmless when there is no such directory.
    fs::permissions(dir_ / "locked", fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ServerSettingsTest, CommandLineThenEnvironmentThenSettingsFile) {
  // The settings path follows the XDG_CONFIG_HOME set in SetUp.
  EXPECT_EQ(serverSettingsPath(), (dir_ / "config" / "qor" / "tabur32.ini").string());
  // Nothing is named yet: the config home is fresh and QOR_DATA_DIR is unset.
  EXPECT_TRUE(chooseDataDir("").dir.empty());
  EXPECT_TRUE(chooseDataDir("").source.empty());

  fs::create_directories(dir_ / "recorded");
  const fs::path here = fs::current_path();
  // The relative name is resolved against dir_; the old directory is restored before any assertion
  // can end the test.
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  const bool recorded = setConfiguredDataDir("recorded");  // relative: recorded absolute
  ASSERT_EQ(::chdir(here.c_str()), 0);
  ASSERT_TRUE(recorded);
  EXPECT_EQ(configuredDataDir(), (dir_ / "recorded").string());

  struct Case {
    const char* commandLine;
    const char* environment;
    std::string dir;
    std::string source;
  };
  // Cases in rising precedence: settings file alone, environment over it, command line over the
  // environment, command line alone.
  const Case cases[] = {
      {"", nullptr, (dir_ / "recorded").string(), "DataDir in " + serverSettingsPath()},
      {"", "/env/dir", "/env/dir", "QOR_DATA_DIR"},
      {"/cmd/dir", "/env/dir", "/cmd/dir", "--data"},
      {"/cmd/dir", nullptr, "/cmd/dir", "--data"},
  };
  for (const Case& c : cases) {
    if (c.environment) ::setenv("QOR_DATA_DIR", c.environment, 1);
    else ::unsetenv("QOR_DATA_DIR");
    const DataDirChoice choice = chooseDataDir(c.commandLine);
    EXPECT_EQ(choice.dir, c.dir) << c.commandLine;
    EXPECT_EQ(choice.source, c.source) << c.commandLine;
    // resolveDataDir must agree with chooseDataDir's directory in every case.
    EXPECT_EQ(resolveDataDir(c.commandLine), c.dir);
  }
}

TEST_F(ServerSettingsTest, ProblemsOfADataDirectoryInWords) {
  fs::create_directories(dir_ / "tables");
  std::ofstream(dir_ / "plain-file") << "x";
  fs::create_directories(dir_ / "locked");
  // With no permissions the directory cannot be listed, which is what dataDirProblem checks.
  fs::permissions(dir_ / "locked", fs::perms::none);
  struct Case {
    fs::path dir;
    std::string problem;  // the start of the text; empty: can be served
  };
  // A path through a regular file counts as not existing.
  std::vector<Case> cases = {
      {dir_ / "tables", ""},
      {dir_ / "missing", "does not exist"},
      {dir_ / "plain-file", "is not a directory"},
      {dir_ / "plain-file" / "below", "does not exist"},
  };
  // Permissions do not keep the superuser out.
  if (::geteuid() != 0) cases.push_back({dir_ / "locked", "cannot be read: "});
  for (const Case& c : cases) {
    const std::string problem = dataDirProblem(c.dir.string());
    if (c.problem.empty()) {
      EXPECT_EQ(problem, "") << c.dir;
    } else {
      // rfind at position 0 tests that the text starts with the expected words, since system error
      // text may follow.
      EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << c.dir << ": " << problem;
    }
  }
  // The advice must name the settings file so a person can find where DataDir goes.
  EXPECT_NE(noDataDirAdvice().find(serverSettingsPath()), std::string::npos);
}

TEST_F(ServerSettingsTest, SameDirectoryWhateverTheSpelling) {
  fs::create_directories(dir_ / "a" / "b");
  fs::create_directory_symlink(dir_ / "a", dir_ / "link");
  // A trailing slash, "..", and a symbolic link all resolve to the same directory.
  EXPECT_TRUE(sameDirectory((dir_ / "a").string(), (dir_ / "a").string() + "/"));
  EXPECT_TRUE(sameDirectory((dir_ / "a").string(), (dir_ / "a" / "b" / "..").string()));
  EXPECT_TRUE(sameDirectory((dir_ / "a").string(), (dir_ / "link").string()));
  EXPECT_FALSE(sameDirectory((dir_ / "a").string(), (dir_ / "a" / "b").string()));
  // A name that does not exist never matches, even though both sides are under the same parent.
  EXPECT_FALSE(sameDirectory((dir_ / "a").string(), (dir_ / "gone").string()));
}

// Idle seconds are digits only, up to a year; anything else is refused, not cut or guessed.
TEST(IdleSeconds, DigitsUpToAYear) {
  const struct {
    const char* text;
    bool ok;
    int seconds;
  } cases[] = {{"0", true, 0},        {"300", true, 300},  {"31622400", true, 31622400},
               {"31622401", false, 0}, {"", false, 0},      {"-5", false, 0},
               {"5m", false, 0},       {" 5", false, 0},    {"123456789", false, 0}};
  for (const auto& c : cases) {
    // Starts at -1 so that a successful parse is seen to have written the result.
    int seconds = -1;
    EXPECT_EQ(parseIdleSeconds(c.text, &seconds), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(seconds, c.seconds) << c.text;
    }
  }
}

}  // namespace
}  // namespace qor::link
