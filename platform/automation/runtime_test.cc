/*
 * Tests the class registry and object creation against a temporary registry file that each test
 * sets up with TempRegistry. Registrations are written, read back and found by ProgID. Malformed
 * registrations and registry files that others can write are refused, and the file's text is
 * compared before and after to show nothing changed. Further tests follow the file's path through
 * the environment and run writers in forked processes and threads at once. The last test checks
 * each kind of creation failure, using a missing library and one without the entry points.
 */
#include "platform/automation/runtime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/automation/testing/process.h"
#include "platform/text/text.h"

namespace qor::com {
namespace {

namespace fs = std::filesystem;
using testing::TempRegistry;

// Each n gives its own CLSID, differing only in the first field; numberedClsid(7) also serves
// below as a value that a lookup must overwrite.
CLSID numberedClsid(std::uint32_t n) {
  return CLSID{0x51A70000u + n, 0x1234, 0x4ABC, {0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}};
}

// For n = 2 the ProgIDs are "QorTest.Class2.1" and "QorTest.Class2". The library path does not
// exist, which registration accepts because nothing is loaded before creation.
ClassRegistration sampleRegistration(std::uint32_t n) {
  ClassRegistration r;
  r.clsid = numberedClsid(n);
  r.progId = "QorTest.Class" + std::to_string(n) + ".1";
  r.versionIndependentProgId = "QorTest.Class" + std::to_string(n);
  r.displayName = "Test class " + std::to_string(n);
  r.libraryPath = "/nowhere/libtest" + std::to_string(n) + ".so";
  return r;
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Compares every field except localServerPath.
void expectSameRegistration(const ClassRegistration& a, const ClassRegistration& b) {
  EXPECT_EQ(a.clsid, b.clsid);
  EXPECT_EQ(a.progId, b.progId);
  EXPECT_EQ(a.versionIndependentProgId, b.versionIndependentProgId);
  EXPECT_EQ(a.displayName, b.displayName);
  EXPECT_EQ(a.libraryPath, b.libraryPath);
  EXPECT_EQ(a.threadingModel, b.threadingModel);
  EXPECT_EQ(a.typeLib, b.typeLib);
  EXPECT_EQ(a.values, b.values);
}

TEST(Registry, RegistrationRoundTrip) {
  TempRegistry registry;
  ClassRegistration r = sampleRegistration(1);
  r.displayName = "表示名 with = sign";
  r.threadingModel = "Both";
  r.typeLib = numberedClsid(99);
  r.values = {{"OLE DB Provider", "Test provider"}, {"OLEDB_SERVICES", "-1"}};
  ASSERT_EQ(registerClass(r), S_OK);
  EXPECT_TRUE(fs::exists(registry.path()));

  ClassRegistration back;
  ASSERT_EQ(findClass(r.clsid, back), S_OK);
  expectSameRegistration(back, r);

  struct Lookup {
    const char* progId;
    HRESULT hr;
  };
  // ProgID lookup accepts either form in any case, while another version, a bare prefix or the
  // empty string fails. Starting from numberedClsid(7) shows that a failure writes GUID_NULL and a
  // success writes the registered CLSID.
  for (const Lookup& l : {Lookup{"QorTest.Class1.1", S_OK}, Lookup{"qortest.class1", S_OK},
                          Lookup{"QORTEST.CLASS1.1", S_OK}, Lookup{"QorTest.Class1.2", CO_E_CLASSSTRING},
                          Lookup{"QorTest", CO_E_CLASSSTRING}, Lookup{"", CO_E_CLASSSTRING}}) {
    CLSID clsid = numberedClsid(7);
    EXPECT_EQ(clsidFromProgId(l.progId, &clsid), l.hr) << l.progId;
    EXPECT_EQ(clsid, succeeded(l.hr) ? r.clsid : GUID_NULL) << l.progId;
  }

  // Registering again replaces the class: its old ProgIDs go with it.
  ClassRegistration moved = sampleRegistration(1);
  // Same CLSID, new ProgIDs: re-registering must drop "QorTest.Class1" and "QorTest.Class1.1" and
  // answer to the new ones.
  moved.progId = "QorTest.Moved.2";
  moved.versionIndependentProgId = "QorTest.Moved";
  ASSERT_EQ(registerClass(moved), S_OK);
  ASSERT_EQ(findClass(r.clsid, back), S_OK);
  expectSameRegistration(back, moved);
  CLSID clsid;
  EXPECT_EQ(clsidFromProgId("QorTest.Class1", &clsid), CO_E_CLASSSTRING);
  EXPECT_EQ(clsidFromProgId("QorTest.Moved", &clsid), S_OK);

  // Other classes are not touched by the changes of one.
  ASSERT_EQ(registerClass(sampleRegistration(2)), S_OK);
  // Class 2, registered just before, must keep its registration and ProgID while class 1 and both
  // of its ProgIDs go.
  ASSERT_EQ(unregisterClass(r.clsid), S_OK);
  EXPECT_EQ(findClass(r.clsid, back), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(clsidFromProgId("QorTest.Moved.2", &clsid), CO_E_CLASSSTRING);
  EXPECT_EQ(clsidFromProgId("QorTest.Moved", &clsid), CO_E_CLASSSTRING);
  EXPECT_EQ(findClass(numberedClsid(2), back), S_OK);
  EXPECT_EQ(clsidFromProgId("QorTest.Class2", &clsid), S_OK);
  EXPECT_EQ(unregisterClass(r.clsid), S_OK);  // not there any more: still fine
}

TEST(Registry, RefusesWhatCannotBeStoredAndLeavesTheFileAlone) {
  TempRegistry registry;
  ASSERT_EQ(registerClass(sampleRegistration(1)), S_OK);
  const std::string before = fileText(registry.path());
  struct Case {
    const char* what;
    void (*spoil)(ClassRegistration&);
  };
  // Each case puts a line break, bracket or equals sign where the file cannot hold it, or names a
  // value like a fixed key. The lower-case "inprocserver32" shows that this clash is found without
  // regard to case.
  const Case cases[] = {
      {"line break in the display name", [](ClassRegistration& r) { r.displayName = "a\nb"; }},
      {"line break in a value", [](ClassRegistration& r) { r.values["X"] = "1\r\n[CLSID]"; }},
      {"bracket in a ProgID", [](ClassRegistration& r) { r.progId = "Bad]Name"; }},
      {"equals sign in a value name", [](ClassRegistration& r) { r.values["A=B"] = "1"; }},
      {"value named like a fixed one", [](ClassRegistration& r) { r.values["inprocserver32"] = "/x"; }},
  };
  // A fresh sampleRegistration(5) per case carries exactly one fault, and each refusal must leave
  // the file byte for byte as class 1 left it.
  for (const Case& c : cases) {
    ClassRegistration r = sampleRegistration(5);
    c.spoil(r);
    EXPECT_EQ(registerClass(r), E_INVALIDARG) << c.what;
    EXPECT_EQ(fileText(registry.path()), before) << c.what;
  }
}

TEST(Registry, PathComesFromTheEnvironment) {
  TempRegistry registry;
  EXPECT_EQ(registryPath(), registry.path());

  // Once QOR_REGISTRY is unset, XDG_CONFIG_HOME decides; with neither set, HOME does, as the later
  // step shows.
  const fs::path config = registry.folder() / "config";
  ::unsetenv("QOR_REGISTRY");
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  EXPECT_EQ(registryPath(), (config / "qor" / "registry.ini").string());
  // Writing makes the private folders it needs.
  ASSERT_EQ(registerClass(sampleRegistration(1)), S_OK);
  // The qor folder is made with mode 0700, so only its owner can enter it.
  struct stat info {};
  ASSERT_EQ(::stat((config / "qor").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ClassRegistration back;
  EXPECT_EQ(findClass(numberedClsid(1), back), S_OK);

  const char* home = std::getenv("HOME");
  const std::string savedHome = home ? home : "";
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", registry.folder().c_str(), 1);
  EXPECT_EQ(registryPath(), (registry.folder() / ".config" / "qor" / "registry.ini").string());
  ::setenv("HOME", savedHome.c_str(), 1);
}

// The registry names the libraries and programs that classes are loaded from, so a file that
// others than its owner could write is not used at all: reads and writes are refused and the
// error object says why and, for one's own file, the chmod that puts it right. A file others
// may only read is used as before.
TEST(Registry, AFileOthersCanWriteIsRefusedWithWords) {
  TempRegistry registry;
  ASSERT_EQ(registerClass(sampleRegistration(1)), S_OK);
  struct stat info {};
  ASSERT_EQ(::stat(registry.path().c_str(), &info), 0);
  // A registry file is written with mode 0600.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string before = fileText(registry.path());
  clearErrorInfo();

  struct Case {
    mode_t mode;
    bool refused;
    const char* who;
  };
  // Only a group or others write bit leads to refusal: 0620 and 0602 each suffice, while 0644,
  // readable by all, is still used.
  const Case cases[] = {
      {0620, true, "its group"}, {0602, true, "every user"}, {0666, true, "every user"},
      {0644, false, ""},         {0600, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(::chmod(registry.path().c_str(), c.mode), 0);
    const std::string problem = registryProblem(registry.path());
    ClassRegistration back;
    CLSID clsid = GUID_NULL;
    if (!c.refused) {
      EXPECT_EQ(problem, "");
      EXPECT_EQ(findClass(numberedClsid(1), back), S_OK);
      EXPECT_EQ(clsidFromProgId("QorTest.Class1", &clsid), S_OK);
      continue;
    }
    EXPECT_NE(problem.find(registry.path()), std::string::npos) << problem;
    EXPECT_NE(problem.find(c.who), std::string::npos) << problem;
    EXPECT_NE(problem.find("chmod go-w '" + registry.path() + "'"), std::string::npos) << problem;
    // Each refused call must return its code and leave an error object carrying that code and
    // exactly the registryProblem text; a failed ASSERT here leaves only the lambda.
    const auto refusal = [&](HRESULT got, HRESULT want) {
      EXPECT_EQ(got, want);
      ErrorInfo error;
      ASSERT_TRUE(takeErrorInfo(error));
      EXPECT_EQ(error.code, want);
      EXPECT_EQ(text::utf16ToUtf8(error.description), problem);
    };
    refusal(findClass(numberedClsid(1), back), REGDB_E_READREGDB);
    refusal(clsidFromProgId("QorTest.Class1", &clsid), REGDB_E_READREGDB);
    EXPECT_EQ(clsid, GUID_NULL);
    refusal(registerClass(sampleRegistration(2)), REGDB_E_WRITEREGDB);
    refusal(unregisterClass(numberedClsid(1)), REGDB_E_WRITEREGDB);
    ComPtr<IUnknown> object;
    EXPECT_EQ(createInstance(numberedClsid(1), nullptr, IUnknown::kIid, object.putVoid()),
              REGDB_E_READREGDB);
    // createInstance's error object is not taken above, so it is cleared before the next mode.
    clearErrorInfo();
    EXPECT_EQ(fileText(registry.path()), before);
  }
}

// Writers in several processes and threads at once: every class registered stays.
TEST(Registry, ConcurrentWritersLoseNothing) {
  TempRegistry registry;
  // The ranges are disjoint: processes write 100–111, 200–211 and 300–311, and threads write
  // 1000–1011, 1100–1111 and 1200–1211, so any lost class shows up as a missing number.
  constexpr std::uint32_t kPerWriter = 12;
  std::vector<pid_t> children;
  for (std::uint32_t process = 0; process < 3; ++process) {
    pid_t pid = ::fork();
    if (pid == 0) {
      bool ok = true;
      for (std::uint32_t i = 0; i < kPerWriter; ++i) {
        // registerClass comes before && ok, so later classes are still tried after a failure.
        // _exit reports through the exit status alone and skips the exit handlers that the forked
        // copy inherited.
        ok = registerClass(sampleRegistration(100 * (process + 1) + i)) == S_OK && ok;
      }
      ::_exit(ok ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  std::vector<std::thread> threads;
  for (std::uint32_t thread = 0; thread < 3; ++thread) {
    threads.emplace_back([thread] {
      for (std::uint32_t i = 0; i < kPerWriter; ++i) {
        EXPECT_EQ(registerClass(sampleRegistration(1000 + 100 * thread + i)), S_OK);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (std::uint32_t base : {100u, 200u, 300u, 1000u, 1100u, 1200u}) {
    for (std::uint32_t i = 0; i < kPerWriter; ++i) {
      ClassRegistration back;
      EXPECT_EQ(findClass(numberedClsid(base + i), back), S_OK) << base + i;
      CLSID clsid;
      EXPECT_EQ(clsidFromProgId(sampleRegistration(base + i).progId, &clsid), S_OK) << base + i;
    }
  }
  // No temporary file is left beside the registry.
  for (const auto& entry : fs::directory_iterator(registry.folder())) {
    const std::string name = entry.path().filename().string();
    // The lock file remains beside the registry after the writers are done.
    EXPECT_TRUE(name == "registry.ini" || name == "registry.ini.lock") << name;
  }
}

TEST(CreateInstance, ReportsEachKindOfFailure) {
  TempRegistry registry;
  const fs::path bin = testing::binDir();
  ClassRegistration missing = sampleRegistration(1);
  missing.libraryPath = (registry.folder() / "libgone.so").string();
  ASSERT_EQ(registerClass(missing), S_OK);
  ClassRegistration noEntry = sampleRegistration(2);
  noEntry.libraryPath = (bin / "libqor_sample_no_entry.so").string();
  ASSERT_EQ(registerClass(noEntry), S_OK);

  struct Case {
    const char* what;
    std::string progId;
    HRESULT hr;
  };
  const Case cases[] = {
      {"unregistered ProgID", "QorTest.Nobody", CO_E_CLASSSTRING},
      {"library file missing", missing.progId, E_MOD_NOT_FOUND},
      {"library without the entry point", noEntry.progId, E_PROC_NOT_FOUND},
  };
  for (const Case& c : cases) {
    // Starting non-null shows that each failure sets the output to nullptr.
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(createInstance(c.progId, IUnknown::kIid, &object), c.hr) << c.what;
    EXPECT_EQ(object, nullptr) << c.what;
  }

  void* object = nullptr;
  // By CLSID an unregistered class gives REGDB_E_CLASSNOTREG, whereas by ProgID the lookup fails
  // first.
  EXPECT_EQ(createInstance(numberedClsid(3), nullptr, IUnknown::kIid, &object), REGDB_E_CLASSNOTREG);

  // The loader's message reaches the caller.
  clearErrorInfo();
  EXPECT_EQ(createInstance(missing.clsid, nullptr, IUnknown::kIid, &object), E_MOD_NOT_FOUND);
  ErrorInfo info;
  ASSERT_TRUE(takeErrorInfo(info));
  EXPECT_EQ(info.code, E_MOD_NOT_FOUND);
  EXPECT_NE(info.description.find(u"libgone.so"), std::u16string::npos);

  std::string message;
  // callRegistrationEntry puts in message either the missing library's name or the entry point it
  // could not find, which is DllUnregisterServer when unregister is true.
  EXPECT_EQ(callRegistrationEntry(missing.libraryPath, false, message), E_MOD_NOT_FOUND);
  EXPECT_NE(message.find("libgone.so"), std::string::npos);
  EXPECT_EQ(callRegistrationEntry(noEntry.libraryPath, true, message), E_PROC_NOT_FOUND);
  EXPECT_NE(message.find("DllUnregisterServer"), std::string::npos);
}

}  // namespace
}  // namespace qor::com
