// The unit conversion against the master-data server's stand-in: the program master-data
// registered with `regsvr` into a private registry as the local server of its class, started
// on demand in its own process when the conversion creates it by ProgID, answering from a
// medicine table KUSURI.DBF kept by a real table server.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link/conversation.h"
#include "peers/master_data/master_data.h"
#include "peers/master_data/medicine_table.h"
#include "platform/automation/dispatch.h"
#include "platform/automation/running_objects.h"
#include "platform/automation/runtime.h"
#include "platform/shell/shell.h"
#include "platform/text/text.h"
#include "record_object/ExcVol/exc_vol.h"
#include "record_object/deal_dbf.h"
#include "record_object/trace.h"
#include "tests/support/server_fixture.h"

namespace qor {
namespace {

namespace fs = std::filesystem;
using master::kFlagPlain;
using master::kFlagRoundUp;
using master::MedicineRow;
using record::CExcVol;
using record::Packet;

// The medicines of the table: (kind, code, sequence, flags, factor).
const MedicineRow kMedicines[] = {
    {33, 20100, 1, kFlagRoundUp, 0.5},
    {33, 20101, 1, kFlagPlain, 0.5},
    {33, 20102, 1, kFlagPlain, 1.0},
    {33, 20103, 1, 0, 0.5},  // neither bit: factor 1 whatever the field holds
    {65, 20200, 2, kFlagRoundUp | kFlagPlain, 0.3},
    {66, 20300, 3, kFlagRoundUp, 0.1},
    {71, 20400, 1, kFlagRoundUp, 10.0},
    {80, 20500, 1, kFlagPlain, 2.0},
    {80, 20500, 2, kFlagPlain, 3.0},  // same code, another sequence
};

class Environment : public ::testing::Environment {
 public:
  // Order matters here: the runtime directory is isolated and QOR_REGISTRY points at registry.ini
  // in the temporary directory before regsvr runs, so the master-data registration lands in that
  // private file, which RegistrySwitch later restores.
  void SetUp() override {
    testing::isolateRuntimeDir();
    work_ = std::make_unique<testing::TempDir>("qor-excvol");
    ::setenv("XDG_CONFIG_HOME", work_->path().c_str(), 1);
    registry_ = work_->path() / "registry.ini";
    ::setenv("QOR_REGISTRY", registry_.c_str(), 1);
    program_ = testing::binDir() / "master-data";
    const auto r = testing::runProgram("regsvr", {"-s", program_.string()});
    // A failed registration stops the whole setup with the tool's error output, since nothing
    // later could create the master-data object.
    ASSERT_EQ(r.status, 0) << r.err;

    // The clinic's tables and medicine table as the fixture writes them, then the medicines
    // of the cases below (codes the fixture never uses).
    server_ = std::make_unique<testing::ServerProcess>();
    // The clinic fixture fills the server's data directory with a fixed visit count and seed; the
    // appended medicines use codes it never writes, so the cases below see only their own rows.
    const auto fixture = testing::runProgram(
        (testing::binDir() / "clinic-fixture").string(),
        {"--data", server_->dataDir().string(), "--visits", "80", "--seed", "5"});
    ASSERT_EQ(fixture.status, 0) << fixture.err;
    // The fixture's output must report the medicine table, which every master lookup below reads.
    ASSERT_NE(fixture.out.find("KUSURI: "), std::string::npos) << fixture.out;
    ASSERT_TRUE(link::openLink(link::kProviderClassName));
    std::string error;
    const bool made = master::appendMedicines(
        link::providerWindow(), std::vector<MedicineRow>(std::begin(kMedicines), std::end(kMedicines)),
        &error);
    // The link is closed before asserting, so a failed append still leaves it closed.
    link::closeLink();
    ASSERT_TRUE(made) << error;
    // Taken last, once the medicine table holds every row the tests ask for.
    holdMasterData();
  }
  void TearDown() override {
    // Releases run in the reverse order of SetUp, with the held object dropped before its table
    // server goes.
    keepAlive_.reset();  // the master-data program ends with its last object
    server_.reset();
    work_.reset();
  }

  // Static so tests and RegistrySwitch reach the directory, registry path and held object through
  // Environment without an instance.
  static inline std::unique_ptr<testing::TempDir> work_;
  static inline std::unique_ptr<testing::ServerProcess> server_;
  static inline fs::path registry_;
  static inline fs::path program_;
  // One object of the master-data program held for the whole run, so that one process
  // serves every test and its lookup count keeps counting.
  static inline com::ComPtr<com::IDispatch> keepAlive_;
  // Also called by the release test to take the object back; a failing ASSERT returns only from
  // this function.
  static void holdMasterData() {
    ASSERT_EQ(com::createInstance(record::kMasterDataProgId, keepAlive_), S_OK);
  }
};

// Registered during static initialisation so gtest runs SetUp once before any test; gtest owns and
// deletes the Environment.
const bool kEnvironment = [] {
  ::testing::AddGlobalTestEnvironment(new Environment);
  return true;
}();

// Builds an element packet with the kind in byte 0, code and volume through the record setters,
// byte 11 set to 1 and the sequence in byte 12; kind and sequence are cast to one byte each. A
// sequence of 0 keeps the element away from the master.
Packet element(int kind, int code, int sequence, float quantity) {
  Packet p{};
  p[0] = static_cast<std::uint8_t>(kind);
  record::setElementCode(p, static_cast<std::uint16_t>(code));
  record::setElementVolume(p, quantity);
  p[11] = 1;
  p[12] = static_cast<std::uint8_t>(sequence);
  return p;
}

// The number of lookups the stand-in has served in this process, read through its own
// member by name.
int seekCount() {
  com::ComPtr<com::IDispatch> server;
  // A fresh object by ProgID; while keepAlive_ holds the program, it comes from the same process,
  // so the count keeps growing over the whole run.
  EXPECT_EQ(com::createInstance(record::kMasterDataProgId, server), S_OK);
  if (!server) return -1;
  com::DISPID id = com::DISPID_UNKNOWN;
  EXPECT_EQ(server->GetIDsOfNames(u"SeekCount", &id), S_OK);
  com::Variant result;
  com::EXCEPINFO exception;
  std::uint32_t argError = 0;
  EXPECT_EQ(server->Invoke(id, com::DISPATCH_PROPERTYGET, {}, &result, &exception, &argError), S_OK);
  // Stays -1 when the result is not an integer, as the return is when the object cannot be
  // created.
  std::int32_t n = -1;
  EXPECT_TRUE(result.toInt32(n));
  return n;
}

// Points the runtime at another registry while it lives.
class RegistrySwitch {
 public:
  explicit RegistrySwitch(const fs::path& file) { ::setenv("QOR_REGISTRY", file.c_str(), 1); }
  // Restores the run's registry, not whatever was set before, so nested switches do not stack.
  ~RegistrySwitch() { ::setenv("QOR_REGISTRY", Environment::registry_.c_str(), 1); }
};

TEST(ExcVolTest, ConvertsByTheMastersFlagsAndFactor) {
  struct Case {
    Packet p;
    float expected;
    const char* what;
  };
  Packet kind71 = element(71, 20400, 1, 0);
  // 0xFE has bits 0-1 equal to binary 10, so the expected volume is 2 even though the quantity is
  // 0 and the master row has factor 10.
  kind71[6] = 0xFE;  // bits 0-1: 2
  const Case cases[] = {
      {element(33, 20100, 1, 2.5f), 2.0f, "rounded up: 2.5 x 0.5 = 1.25 -> 2"},
      {element(33, 20101, 1, 2.5f), 1.25f, "plain: 2.5 x 0.5"},
      {element(33, 20102, 1, 2.5f), 2.5f, "plain factor 1"},
      {element(33, 20103, 1, 2.5f), 2.5f, "neither flag bit"},
      {element(65, 20200, 2, 2.5f), 1.0f, "bit 16 wins over bit 15: 0.75 -> 1"},
      {element(66, 20300, 3, 30.0f), 3.0f, "0.1 x 30 in single precision is 3, not above"},
      {element(80, 20500, 1, 1.5f), 3.0f, "sequence 1 of the code"},
      {element(80, 20500, 2, 1.5f), 4.5f, "sequence 2 of the same code"},
      {element(33, 20999, 1, 2.5f), 2.5f, "not in the master"},
      {element(33, 20100, 0, 2.5f), 2.5f, "sequence byte 0"},
      {kind71, 2.0f, "kind 71: bits 0-1 of byte 6, whatever the master holds"},
      {element(120, 20100, 1, 2.5f), 0.0f, "kind 120"},
      {element(194, 20100, 1, 2.5f), 0.0f, "kind 194"},
      {element(197, 20100, 1, 2.5f), 0.0f, "kind 197"},
      {element(198, 20100, 1, 2.5f), 0.0f, "kind 198"},
      {element(199, 20100, 1, 2.5f), 0.0f, "kind 199"},
      {element(200, 20100, 1, 2.5f), 0.0f, "kind 200"},
  };
  // The master is reachable here, so no case, not even a code missing from the table, may show a
  // message box.
  shell::MessageBoxCapture boxes;
  for (const Case& c : cases) {
    CExcVol conversion;
    EXPECT_FLOAT_EQ(conversion.GetVolTanniHosei(c.p), c.expected) << c.what;
    // The same object is asked twice, so the second answer comes from its cache and must match the
    // first.
    EXPECT_FLOAT_EQ(conversion.GetVolTanniHosei(c.p), c.expected) << c.what << " (cached)";
  }
  EXPECT_TRUE(boxes.calls().empty());
}

TEST(ExcVolTest, AsksTheMasterOncePerMedicineUntilCleared) {
  CExcVol conversion;
  const Packet known = element(33, 20100, 1, 2.5f);
  const Packet missing = element(33, 20999, 1, 2.5f);
  // Counts are read relative to this start, since earlier tests in the run already counted
  // lookups.
  const int start = seekCount();

  EXPECT_FLOAT_EQ(conversion.GetVolTanniHosei(known), 2.0f);
  EXPECT_FLOAT_EQ(conversion.GetVolTanniHosei(missing), 2.5f);
  // Two lookups, one per key: a code the master lacks is remembered just as a found one is.
  EXPECT_EQ(seekCount(), start + 2);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FLOAT_EQ(conversion.GetVolTanniHosei(known), 2.0f);
    EXPECT_FLOAT_EQ(conversion.GetVolTanniHosei(missing), 2.5f);
  }
  EXPECT_EQ(seekCount(), start + 2);
  // The miss counts as a cached entry, so two entries, not one.
  EXPECT_EQ(conversion.cachedCount(), 2u);

  // Elements that never reach the master.
  Packet kind71 = element(71, 20400, 1, 0);
  // Bits 0-1 of 3 give 3.0, taken straight from the packet.
  kind71[6] = 3;
  EXPECT_FLOAT_EQ(conversion.GetVolTanniHosei(element(33, 20100, 0, 2.5f)), 2.5f);
  EXPECT_FLOAT_EQ(conversion.GetVolTanniHosei(kind71), 3.0f);
  EXPECT_FLOAT_EQ(conversion.GetVolTanniHosei(element(200, 20100, 1, 2.5f)), 0.0f);
  // None of the three elements above reached the master or entered the cache.
  EXPECT_EQ(seekCount(), start + 2);

  // After clear() both are asked again.
  conversion.clear();
  EXPECT_EQ(conversion.cachedCount(), 0u);
  EXPECT_FLOAT_EQ(conversion.GetVolTanniHosei(missing), 2.5f);
  EXPECT_FLOAT_EQ(conversion.GetVolTanniHosei(known), 2.0f);
  // After clear() both keys are asked again: start plus 2 plus 2.
  EXPECT_EQ(seekCount(), start + 4);
}

TEST(ExcVolTest, NotFoundIsComposedForTheTraceAndShownNowhere) {
  shell::MessageBoxCapture boxes;
  record::clearTrace();
  CExcVol conversion;
  // Kind 65, code 4321, sequence 7 is absent from the master, so the quantity 1.5 comes back
  // unchanged.
  EXPECT_FLOAT_EQ(conversion.GetVolTanniHosei(element(65, 4321, 7, 1.5f)), 1.5f);
  EXPECT_TRUE(boxes.calls().empty());
  const auto entries = record::traceEntries();
  ASSERT_EQ(entries.size(), 1u);
  // The trace entry names kind, code and sequence of the missed element.
  EXPECT_NE(entries[0].text.find("ID3=65,NCODE=4321,SEQ=7"), std::string::npos) << entries[0].text;
  // Cleared again so later tests start with an empty trace.
  record::clearTrace();
}

TEST(ExcVolTest, EveryObjectOfTheMasterIsReleasedAfterALookup) {
  // The master-data program ends once no object of it is held: let go of the run's own
  // object, convert, and the program must end while the conversion is still alive.
  const std::uint32_t running = com::classObjectProcess(master::kMasterDataClsid);
  ASSERT_NE(running, 0u);
  // Without the run's own object, only the conversion's lookup holds the program.
  Environment::keepAlive_.reset();
  CExcVol conversion;
  // Kind 80, code 20500, sequence 2 has factor 3, so 1.0 becomes 3.0.
  EXPECT_FLOAT_EQ(conversion.GetVolTanniHosei(element(80, 20500, 2, 1.0f)), 3.0f);
  // Polls every 20 ms for up to 10 s while the process shuts down.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (com::classObjectProcess(master::kMasterDataClsid) != 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(com::classObjectProcess(master::kMasterDataClsid), 0u);
  // A new process starts with a new count; the later tests read counts only relative to their own
  // start.
  Environment::holdMasterData();
}

TEST(ExcVolTest, UnreachableMasterShowsTheRegistrationMessageOncePerKey) {
  // An empty registry (the ProgID is not registered), and one whose class names a library
  // that does not exist (registered but cannot be created).
  const fs::path empty = Environment::work_->path() / "empty.ini";
  const fs::path broken = Environment::work_->path() / "broken.ini";
  {
    // Only broken.ini gets the entry; leaving this scope returns the runtime to the run's
    // registry.
    RegistrySwitch use(broken);
    com::ClassRegistration r;
    r.clsid = com::CLSID{0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
    r.progId = "KORIN32.QOROLEDBMAIN.1";
    r.versionIndependentProgId = "KORIN32.QOROLEDBMAIN";
    r.displayName = "missing";
    // A library path in the temporary directory that is never created, so the class is registered
    // but cannot be created.
    r.libraryPath = (Environment::work_->path() / "libnothere.so").string();
    ASSERT_EQ(com::registerClass(r), S_OK);
  }
  // Each registry is tried the same way: a failure is cached per key, so a twice gives one box, b
  // a second, and a again after clear() a third.
  for (const fs::path& registry : {empty, broken}) {
    RegistrySwitch use(registry);
    shell::MessageBoxCapture boxes;
    CExcVol conversion;
    const Packet a = element(33, 20100, 1, 2.5f);
    const Packet b = element(33, 20101, 1, 2.5f);
    EXPECT_FLOAT_EQ(conversion.GetVolTanniHosei(a), 2.5f);
    EXPECT_FLOAT_EQ(conversion.GetVolTanniHosei(a), 2.5f);
    ASSERT_EQ(boxes.calls().size(), 1u) << registry;
    EXPECT_EQ(boxes.calls()[0].text, text::utf8ToSjis(record::kMasterNotRegisteredUtf8));
    EXPECT_EQ(boxes.calls()[0].caption, "");  // the default title
    EXPECT_FLOAT_EQ(conversion.GetVolTanniHosei(b), 2.5f);
    EXPECT_EQ(boxes.calls().size(), 2u);
    conversion.clear();
    EXPECT_FLOAT_EQ(conversion.GetVolTanniHosei(a), 2.5f);
    EXPECT_EQ(boxes.calls().size(), 3u);
  }
}

TEST(ExcVolTest, AFullCacheStillConvertsButAsksEveryTime) {
  shell::MessageBoxCapture boxes;  // unregistered: no master calls, one message per new key
  CExcVol conversion;
  {
    // Under an unregistered registry each of the kCacheSize codes fails, is cached and shows one
    // captured box, filling the cache without any master call.
    RegistrySwitch use(Environment::work_->path() / "empty-for-fill.ini");
    for (int code = 1; code <= static_cast<int>(CExcVol::kCacheSize); ++code) {
      conversion.GetVolTanniHosei(element(33, 10000 + code, 1, 1.0f));
    }
  }
  ASSERT_EQ(conversion.cachedCount(), CExcVol::kCacheSize);
  const int start = seekCount();
  // With the cache full, 20100 still converts to 2.0 through the master, but both calls ask it,
  // and no entry is added or evicted.
  EXPECT_FLOAT_EQ(conversion.GetVolTanniHosei(element(33, 20100, 1, 2.5f)), 2.0f);
  EXPECT_FLOAT_EQ(conversion.GetVolTanniHosei(element(33, 20100, 1, 2.5f)), 2.0f);
  EXPECT_EQ(seekCount(), start + 2);
  EXPECT_EQ(conversion.cachedCount(), CExcVol::kCacheSize);
}

TEST(ExcVolTest, TheClinicFixturesMedicinesShowEveryKindOfConversion) {
  ASSERT_TRUE(link::openLink(link::kProviderClassName));
  const link::HWND w = link::providerWindow();
  record::CDealDBF deal;
  ASSERT_EQ(deal.open(w, 1), link::kLinkOk);
  // A key range from all zeros to the largest values reads every visit of the table.
  ASSERT_GT(deal.read(w, {{{0, 0}, {0xFFFFFFFF, 0xFFFFFF}}}), 0);
  master::MedicineTable table;
  std::string error;
  ASSERT_TRUE(table.open(w, master::kMedicineTable, &error)) << error;

  shell::MessageBoxCapture boxes;
  CExcVol conversion;
  int rounded = 0, plain = 0, neither = 0, missing = 0;
  for (const auto& v : deal.visits) {
    for (const auto& g : v.groups) {
      for (const auto& e : g.elements) {
        const Packet p = e.packet();
        // Elements of other classes, kind 71, kind 194 and sequence 0 are skipped, since their
        // result does not come from a medicine row.
        if (record::packetClass(p[0]) != record::kClassOrdinary || p[0] == 71 || p[0] == 194 ||
            p[12] == 0) {
          continue;
        }
        const auto row = table.find(w, p[0], record::elementCode(p), p[12], &error);
        ASSERT_TRUE(error.empty()) << error;
        const float q = record::elementVolume(p);
        float expected = q;
        // Expected values are worked out from the medicine table itself, by the same flags and
        // factor rules as the case table above.
        const float factor = row ? static_cast<float>(row->factor) : 1.0f;
        if (!row) {
          ++missing;
        } else if (row->flags & kFlagRoundUp) {
          expected = std::ceil(factor * q);
          ++rounded;
        } else if (row->flags & kFlagPlain) {
          // A plain factor of 1 keeps the quantity exactly, without a multiplication.
          expected = factor != 1.0f ? factor * q : q;
          ++plain;
        } else {
          ++neither;
        }
        EXPECT_FLOAT_EQ(conversion.GetVolTanniHosei(p), expected)
            << int(p[0]) << "/" << record::elementCode(p) << "/" << int(p[12]);
      }
    }
  }
  table.close(w);
  deal.close(w);
  link::closeLink();
  EXPECT_TRUE(boxes.calls().empty());
  // Each branch must have been taken at least once, so the fixture's medicines really cover every
  // kind of conversion.
  EXPECT_GT(rounded, 0);
  EXPECT_GT(plain, 0);
  EXPECT_GT(neither, 0);
  EXPECT_GT(missing, 0);
}

}  // namespace
}  // namespace qor
