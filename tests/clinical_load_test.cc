// Several processes append elements to visits through the record object at once, each on a
// patient of its own and all on one shared visit, for half a minute: every store the object
// acknowledged is in the table exactly once, no refused or failed store left anything, every
// refusal was reported to its client with words, and the table checks clean afterwards.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "link/group_write.h"
#include "platform/automation/dispatch.h"
#include "platform/shell/shell.h"
#include "platform/text/text.h"
#include "record_object/record_format.h"
#include "tests/support/dispatch_object.h"
#include "tests/support/server_fixture.h"
#include "tools/clinic_fixture/clinic_fixture.h"

namespace qor {
namespace {

namespace fs = std::filesystem;
using com::Variant;
using record::VisitKey;
using testing::runProgram;

constexpr const char* kProgId = "QorDealObjectDll.Document";
constexpr int kWriters = 3;
constexpr std::uint32_t kSharedPatient = 900;
constexpr std::uint32_t kOwnPatient = 901;  // writer w writes patient kOwnPatient + w
constexpr auto kRunFor = std::chrono::seconds(32);

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    work_ = testing::privateWorkspace("qor-clinical-load");
    const auto r = runProgram("regsvr", {"-s", (testing::binDir() / "libvistore.so").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(::chdir(work_->path().c_str()), 0);
  }
  void TearDown() override {
    if (::chdir("/") != 0) std::perror("chdir");
    work_.reset();
  }
  static inline std::unique_ptr<testing::TempDir> work_;
};

const bool kEnvironment = [] {
  ::testing::AddGlobalTestEnvironment(new Environment);
  return true;
}();

Variant s(const std::string& utf8) { return Variant(text::utf8ToUtf16(utf8)); }
Variant i2(int v) { return Variant::i2(static_cast<std::int16_t>(v)); }
Variant i4(long v) { return Variant(static_cast<std::int32_t>(v)); }

class DealObject : public testing::DispatchObject {
 public:
  DealObject() : DispatchObject(kProgId) {}
  long n(const char* name, std::vector<Variant> args = {}) {
    return heldLong(call(name, std::move(args)));
  }
  std::string text(const char* name) {
    const Variant v = call(name);
    return v.type() == com::VT_BSTR ? text::utf16ToUtf8(v.string()) : "<not text>";
  }
};

std::uint32_t visitCode() {
  std::uint32_t code = 0;
  EXPECT_EQ(record::encodeVisitCode({2025, 3, 14, 1}, &code), 0);
  return code;
}

std::string key(std::uint32_t patient) { return record::keyString(VisitKey{patient, visitCode()}); }

// Reads the visit of `patient` (when `read`), appends one medicine coded `code` to its first
// prescription and stores. The store's result.
long appendAndStore(DealObject& o, std::uint32_t patient, int code, bool read) {
  if (read && o.n("ReadFromDB", {s(key(patient))}) < 0) return -2;
  o.n("AppendBlank");
  o.put("didnum", i4(patient));
  o.put("dvisit", i4(visitCode()));
  o.put("id", i2(33));
  o.put("ncode", i4(code));
  o.put("vol", Variant(1.0));
  o.put("shohouNo", i2(1));
  o.put("ishiNo", i2(4));
  return o.n("StoreToDB", {s(""), s("")});
}

// One writer, in a process of its own: alternates between its own patient and the shared
// one until the time is up, and writes one line per store to `out`: "ack PATIENT CODE",
// "refused PATIENT CODE NUMBER WORDS" or "failed PATIENT CODE NUMBER WORDS".
int runWriter(int w, const fs::path& out) {
  shell::MessageBoxCapture boxes;
  std::ofstream log(out);
  DealObject o;
  if (!o) return 3;
  o.put("dbfName", i2(1));
  if (o.n("CreateRowset", {s("DNUM.NDX")}) != 0) return 4;
  const auto end = std::chrono::steady_clock::now() + kRunFor;
  for (int i = 0; std::chrono::steady_clock::now() < end && i < 4000; ++i) {
    const std::uint32_t patient = i % 2 == 0 ? kOwnPatient + w : kSharedPatient;
    const int code = 10000 + w * 5000 + i;
    const long rc = appendAndStore(o, patient, code, true);
    if (rc == 0) {
      log << "ack " << patient << ' ' << code << '\n';
    } else {
      const long number = o.n("GetNumber");
      log << (number == link::kGroupChanged ? "refused " : "failed ") << patient << ' ' << code
          << ' ' << number << ' ' << o.text("GetDescription") << '\n';
    }
    log.flush();
  }
  return 0;
}

// Every medicine code of the visit of `patient`, as often as it is there.
std::multiset<long> codesOf(DealObject& o, std::uint32_t patient) {
  std::multiset<long> codes;
  EXPECT_EQ(o.n("ReadFromDB", {s(key(patient))}), 1) << patient;
  o.call("MoveTop");
  do {
    if (o.n("IsOne99Packet") == 0) codes.insert(o.n("ncode"));
  } while (o.n("MoveNext") == 1);
  return codes;
}

TEST(ClinicalLoadTest, ConcurrentStoresLoseNothingAndEachRefusalIsReported) {
  testing::ServerProcess server;
  const auto fixture = runProgram("clinic-fixture", {"--data", server.dataDir().string(),
                                                     "--visits", "10", "--seed", "3"});
  ASSERT_EQ(fixture.status, 0) << fixture.err;
  // The visits the writers append to, each starting with one medicine, written by a process
  // of its own so that this one opens no link before the writers start.
  std::vector<std::uint32_t> patients = {kSharedPatient};
  for (int w = 0; w < kWriters; ++w) patients.push_back(kOwnPatient + w);
  {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int status = 0;
      {
        shell::MessageBoxCapture boxes;
        DealObject o;
        o.put("dbfName", i2(1));
        if (o.n("CreateRowset", {s("DNUM.NDX")}) != 0) status = 4;
        for (std::uint32_t p : patients) {
          if (status == 0 && appendAndStore(o, p, 1, false) != 0) status = 5;
        }
      }
      ::_exit(status);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  const fs::path logs = Environment::work_->path();
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(runWriter(w, logs / ("writer" + std::to_string(w) + ".log")));
    writers.push_back(pid);
  }
  for (pid_t pid : writers) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  std::map<std::uint32_t, std::multiset<long>> acknowledged;
  std::map<std::uint32_t, std::set<long>> notStored;
  std::size_t refusals = 0;
  for (std::uint32_t p : patients) acknowledged[p].insert(1);
  for (int w = 0; w < kWriters; ++w) {
    std::ifstream in(logs / ("writer" + std::to_string(w) + ".log"));
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string what;
      std::uint32_t patient = 0;
      long code = 0;
      words >> what >> patient >> code;
      if (what == "ack") {
        acknowledged[patient].insert(code);
        continue;
      }
      EXPECT_EQ(what, "refused") << "a store failed other than by a refusal: " << line;
      EXPECT_EQ(patient, kSharedPatient) << "a writer alone on its patient was refused: " << line;
      EXPECT_NE(line.find("他のクライアントが変更しました"), std::string::npos) << line;
      notStored[patient].insert(code);
      ++refusals;
    }
  }
  EXPECT_GT(acknowledged[kSharedPatient].size(), 1u);
  for (int w = 0; w < kWriters; ++w) EXPECT_GT(acknowledged[kOwnPatient + w].size(), 1u);

  DealObject reader;
  reader.put("dbfName", i2(1));
  ASSERT_EQ(reader.n("CreateRowset", {s("DNUM.NDX")}), 0);
  for (std::uint32_t p : patients) {
    const std::multiset<long> stored = codesOf(reader, p);
    EXPECT_TRUE(stored == acknowledged[p])
        << "patient " << p << ": " << stored.size() << " elements stored, "
        << acknowledged[p].size() << " acknowledged";
    for (long code : notStored[p]) EXPECT_EQ(stored.count(code), 0u) << "refused " << code;
  }
  std::size_t acks = 0;
  for (const auto& [p, codes] : acknowledged) acks += codes.size();
  std::printf("%zu stores acknowledged, %zu refusals reported\n", acks, refusals);
  const auto check = runProgram("tabur-admin", {"--data", server.dataDir().string(), "check",
                                                "DEAL.DBF", "--index", "DNUM.NDX"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

}  // namespace
}  // namespace qor
