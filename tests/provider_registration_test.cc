// The provider library as any client meets it: registered by the `regsvr` program, created
// by ProgID through the automation runtime alone (this program links nothing else), and gone
// again once unregistered.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/automation/runtime.h"
#include "platform/oledb/oledb.h"

namespace qor {
namespace {

namespace fs = std::filesystem;
using com::ComPtr;

// The versioned and version-independent ProgIDs that registration must both map to the one class
// identified by kProviderClsid.
constexpr const char* kProgId = "OledbprovForTABUR.OledbprovForTABUR.1";
constexpr const char* kIndependentProgId = "OledbprovForTABUR.OledbprovForTABUR";
constexpr com::CLSID kProviderClsid{0x17F5EBD2, 0xBCD3, 0x47D6,
                                    {0xB6, 0xC5, 0x55, 0x90, 0x11, 0x1D, 0x66, 0xF7}};

// Uses QOR_BIN_DIR when it is set; otherwise it uses the directory of the running test executable,
// read through /proc/self/exe, so `regsvr` and the library are looked up beside the test binary.
fs::path binDir() {
  const char* dir = std::getenv("QOR_BIN_DIR");
  return dir ? fs::path(dir) : fs::read_symlink("/proc/self/exe").parent_path();
}

// Runs `regsvr` with the arguments; its exit status.
int regsvr(const std::vector<std::string>& args) {
  // The child runs `regsvr -s <args>`. If execv returns, the child leaves through _exit(127), so
  // it never goes on to run the rest of the test.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // argv[0] must be a full path because execv does not search PATH.
    std::vector<std::string> all = {(binDir() / "regsvr").string(), "-s"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The char pointers point into the strings of `all`, which stays alive until execv replaces
    // the process.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal gives -1. A failed exec shows up as 127.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each test gets a directory named by the process id and points QOR_REGISTRY at a registry file
// inside it. The tests then expect findClass and createInstance to see exactly what `regsvr` wrote
// there.
class ProviderRegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qor-reg-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    ::setenv("QOR_REGISTRY", (dir_ / "registry.ini").c_str(), 1);
  }
  // Removes the registry file together with the directory. QOR_REGISTRY stays set to the removed
  // path.
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ProviderRegistrationTest, RegisteredLibraryIsCreatedByEitherProgId) {
  const fs::path library = binDir() / "librowgate.so";
  ASSERT_EQ(regsvr({library.string()}), 0);

  com::ClassRegistration found;
  ASSERT_EQ(com::findClass(kProviderClsid, found), S_OK);
  EXPECT_EQ(found.progId, kProgId);
  EXPECT_EQ(found.versionIndependentProgId, kIndependentProgId);
  EXPECT_EQ(found.displayName, "OLE DB Provider For TABUR");
  EXPECT_EQ(found.threadingModel, "Apartment");
  // Both paths are made canonical because the registry may record the library in a different but
  // equivalent form. canonical also requires that the file exists.
  EXPECT_EQ(fs::canonical(found.libraryPath), fs::canonical(library));
  EXPECT_EQ(found.values["OLE DB Provider"], "OLE DB Provider For TABUR");
  EXPECT_EQ(found.values["OLEDB_SERVICES"], "4294967295");
  EXPECT_NE(found.typeLib, com::GUID_NULL);

  // SCOPED_TRACE tags any failure with the ProgID being tried.
  for (const char* progId : {kProgId, kIndependentProgId}) {
    SCOPED_TRACE(progId);
    ComPtr<oledb::IDBInitialize> source;
    ASSERT_EQ(com::createInstance(progId, source), S_OK);
    auto persist = source.as<oledb::IPersist>();
    ASSERT_TRUE(persist);
    com::CLSID clsid;
    // GetClassID confirms that the created object really is the provider class and not merely some
    // object answering to the ProgID.
    ASSERT_EQ(persist->GetClassID(&clsid), S_OK);
    EXPECT_EQ(clsid, kProviderClsid);
    EXPECT_TRUE(source.as<oledb::IDBCreateSession>());
    EXPECT_TRUE(source.as<oledb::IDBProperties>());
  }

  // After unregistering, both ProgID lookups report CO_E_CLASSSTRING, while the lookup by CLSID
  // reports REGDB_E_CLASSNOTREG.
  ASSERT_EQ(regsvr({"-u", library.string()}), 0);
  ComPtr<oledb::IDBInitialize> gone;
  EXPECT_EQ(com::createInstance(kProgId, gone), com::CO_E_CLASSSTRING);
  EXPECT_EQ(com::createInstance(kIndependentProgId, gone), com::CO_E_CLASSSTRING);
  EXPECT_EQ(com::findClass(kProviderClsid, found), com::REGDB_E_CLASSNOTREG);
}

TEST_F(ProviderRegistrationTest, RegisteredLibraryThatIsGoneFailsToLoad) {
  // Register a copy of the library, then take the copy away.
  const fs::path copy = dir_ / "librowgate.so";
  // A copy is registered so that deleting it leaves the library in the binary directory untouched.
  // The registration outlives the file, so creation fails at load time.
  fs::copy_file(binDir() / "librowgate.so", copy);
  ASSERT_EQ(regsvr({copy.string()}), 0);
  fs::remove(copy);
  ComPtr<oledb::IDBInitialize> source;
  EXPECT_EQ(com::createInstance(kProgId, source), com::E_MOD_NOT_FOUND);
}

TEST_F(ProviderRegistrationTest, RegsvrReportsALibraryItCannotLoad) {
  // A library that cannot be loaded makes `regsvr` exit non-zero and registers nothing, so the
  // ProgID stays unknown.
  EXPECT_NE(regsvr({(dir_ / "missing.so").string()}), 0);
  ComPtr<oledb::IDBInitialize> source;
  EXPECT_EQ(com::createInstance(kProgId, source), com::CO_E_CLASSSTRING);
}

}  // namespace
}  // namespace qor
