// A clinic of more visits than a 16-bit number counts: 50,000 visits in DEAL written by
// `clinic-fixture`, read whole by the record object driven by member names and by `rowgate`
// through the provider. The visits both bring back are compared with the visits decoded
// from the stored records and with the keys the fixture wrote.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "link/conversation.h"
#include "platform/automation/variant.h"
#include "platform/text/text.h"
#include "record_object/deal_dbf.h"
#include "tests/support/dispatch_object.h"
#include "tests/support/provider_client.h"
#include "tests/support/server_fixture.h"
#include "tools/clinic_fixture/clinic_fixture.h"

namespace qor {
namespace {

using com::Variant;
using testing::runProgram;

constexpr std::size_t kVisits = 50000;
constexpr std::size_t kPatients = kVisits / 5;  // as the fixture spreads them
using Key = std::pair<std::uint32_t, std::uint32_t>;

// Prints how long a step took, so that a slow run shows where the time went.
class Step {
 public:
  explicit Step(const char* what) : what_(what), start_(std::chrono::steady_clock::now()) {}
  ~Step() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start_)
                        .count();
    std::cerr << "[big clinic] " << what_ << ": " << ms << " ms\n";
  }

 private:
  const char* what_;
  std::chrono::steady_clock::time_point start_;
};

// A private registry with both libraries, a table server holding the big DEAL table, and a
// working directory (its oledb.ini configures nothing).
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    work_ = testing::privateWorkspace("qor-big-clinic");
    auto r = testing::registerProvider();
    ASSERT_EQ(r.status, 0) << r.err;
    r = runProgram("regsvr", {"-s", (testing::binDir() / "libvistore.so").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    server_ = std::make_unique<testing::ServerProcess>();
    ::setenv("QOR_DATA_DIR", server_->dataDir().c_str(), 1);
    {
      Step step("clinic-fixture --deal-only --lean --visits 50000");
      r = runProgram("clinic-fixture", {"--data", server_->dataDir().string(), "--visits",
                                        std::to_string(kVisits), "--seed", "11", "--deal-only",
                                        "--lean"});
    }
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(::chdir(work_->path().c_str()), 0);
  }
  void TearDown() override {
    if (::chdir("/") != 0) std::perror("chdir");
    server_.reset();
    work_.reset();
  }

  static inline std::unique_ptr<testing::TempDir> work_;
  static inline std::unique_ptr<testing::ServerProcess> server_;
};

const bool kEnvironment = [] {
  ::testing::AddGlobalTestEnvironment(new Environment);
  return true;
}();

const std::string kWholeTable = "0x00000000000000-0xFFFFFFFFFFFFFF";

// The keys the fixture wrote, the TagMaster left out.
std::set<Key> fixtureKeys() {
  std::set<Key> keys;
  for (std::size_t i = 0; i < kVisits; ++i) {
    const record::VisitKey k = fixture::visitKeyOf(i, kPatients);
    keys.emplace(k.patient, k.visit);
  }
  return keys;
}

// The visits decoded from DEAL's stored records, read through this test's own link.
std::vector<Key> storedVisits() {
  std::vector<Key> keys;
  EXPECT_TRUE(link::openLink(link::kProviderClassName));
  record::CDealDBF table;
  EXPECT_EQ(table.open(link::providerWindow(), 1), link::kLinkOk);
  const int n = table.read(link::providerWindow(),
                           {record::KeyRange{{0, 0}, {0xFFFFFFFFu, 0xFFFFFF}}});
  EXPECT_GE(n, 0);
  table.close(link::providerWindow());
  link::closeLink();
  for (const auto& v : table.visits) keys.emplace_back(v.patient, v.visit);
  return keys;
}

Variant text(const std::string& utf8) { return Variant(text::utf8ToUtf16(utf8)); }

// The record object by member names.
class RecordObject : public testing::DispatchObject {
 public:
  RecordObject() : DispatchObject("QorDealObjectDll.Document") {}
  long n(const char* name, std::vector<Variant> args = {}) {
    return convertedLong(call(name, std::move(args)));
  }
};

// The whole table read three ways: decoded from the stored records, by the record object's
// read members (whose short results stop at 32,767 and never turn negative, while the
// rowset holds every visit), and by `rowgate`, whose rows name every visit the fixture wrote.
TEST(BigClinic, EveryVisitIsReadWhole) {
  const std::set<Key> written = fixtureKeys();
  {
    Step step("decode of the stored records");
    const std::vector<Key> stored = storedVisits();
    ASSERT_EQ(stored.size(), kVisits + 1);  // with the TagMaster
    std::set<Key> keys(stored.begin(), stored.end());
    EXPECT_EQ(keys.size(), stored.size()) << "each visit once";
    EXPECT_EQ(keys.erase(Key{3, 0xFFFFFF}), 1u);
    EXPECT_EQ(keys, written);
  }

  {
    RecordObject o;
    o.put("dbfName", Variant::i2(1));
    ASSERT_EQ(o.n("CreateRowset", {text("DNUM.NDX")}), 0);
    const Variant all = Variant(std::int32_t{-1});  // patient 0xFFFFFFFF
    struct Case {
      const char* member;
      std::vector<Variant> args;
      long expected;
    };
    const Case cases[] = {
        {"ReadFromDB", {text(kWholeTable)}, 32767},
        {"ReadFromDB2", {text(kWholeTable), Variant::i2(30000)}, 30000},
        // SelectOrg answers a long: the whole number.
        {"SelectOrg",
         {Variant(std::int32_t{0}), all, Variant(std::int32_t{0}), Variant(std::int32_t{0xFFFFFF}),
          Variant::i2(0), Variant::i2(0)},
         static_cast<long>(kVisits + 1)},
        // A request that cannot be read stays -1.
        {"ReadFromDB", {text("0x0000")}, -1},
        {"ReadFromDB4", {Variant(std::int32_t{0}), all, Variant(std::int32_t{0}), Variant(std::int32_t{0xFFFFFF})},
         32767},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.member);
      Step step(c.member);
      EXPECT_EQ(o.n(c.member, c.args), c.expected);
    }

    // The rowset of the last read holds every visit: the TagMaster's first (it has no
    // element, so MoveTop goes on to the next visit), then one after another to the last.
    Step step("a walk over every visit");
    o.n("MoveTop");
    long last = o.n("iVisit");
    EXPECT_LE(last, 1);
    for (long next = o.n("NextCltVisit"); next != 0; next = o.n("NextCltVisit")) {
      ASSERT_EQ(next, last + 1);
      last = next;
    }
    EXPECT_EQ(last, static_cast<long>(kVisits));
  }

  testing::RunResult r;
  {
    Step step("rowgate select didnum, dvisit from deal__dbf");
    r = runProgram("rowgate", {"--format", "csv", "-c", "select didnum, dvisit from deal__dbf"});
  }
  ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
  std::set<Key> seen;
  std::size_t rows = 0;
  std::size_t at = r.out.find('\n');  // past the header
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(r.out.substr(0, at), "didnum,dvisit");
  for (++at; at < r.out.size();) {
    const std::size_t end = r.out.find('\n', at);
    const std::string line = r.out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? r.out.size() : end + 1;
    if (line.empty()) continue;
    const std::size_t comma = line.find(',');
    ASSERT_NE(comma, std::string::npos) << line;
    seen.emplace(static_cast<std::uint32_t>(std::stoul(line.substr(0, comma))),
                 static_cast<std::uint32_t>(std::stoul(line.substr(comma + 1))));
    ++rows;
  }
  EXPECT_GT(rows, kVisits);
  EXPECT_EQ(seen, written);
}

}  // namespace
}  // namespace qor
