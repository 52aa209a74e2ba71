// The sample server library end to end: registered by the real `regsvr`, created by ProgID
// from this program (which does not link it), called through IDispatch, driven by `autocall`.
#include <dlfcn.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "platform/automation/dispatch.h"
#include "platform/automation/runtime.h"
#include "platform/automation/testing/process.h"
#include "platform/automation/testing/sample_server.h"

namespace qor::com {
namespace {

namespace fs = std::filesystem;
using testing::RunResult;
using testing::TempRegistry;

// Computed once. The canonical path is absolute with links resolved, which is what regsvr records
// and prints. fs::canonical throws if the library is absent.
const std::string& serverPath() {
  static const std::string path =
      fs::canonical(testing::binDir() / "libqor_sample_server.so").string();
  return path;
}

class SampleServerTest : public ::testing::Test {
 protected:
  // Runs a helper program with the temporary registry's folder and an optional working directory;
  // the tests then read what the program registered from this process.
  RunResult run(const std::string& program, const std::vector<std::string>& args,
                const fs::path& workDir = {}) {
    return testing::runProgram(program, args, registry.folder(), workDir);
  }
  // Registers the sample server through regsvr and checks its exact success line. An ASSERT
  // failure leaves only this helper, so callers go on.
  void registerServer() {
    RunResult r = run("regsvr", {serverPath()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "DllRegisterServer in " + serverPath() + " succeeded.\n");
  }
  // Expects success but returns an empty pointer on failure, which callers check with ASSERT_TRUE.
  ComPtr<IDispatch> create(const std::string& progId) {
    ComPtr<IDispatch> object;
    EXPECT_EQ(createInstance(progId, object), S_OK) << progId;
    return object;
  }

  TempRegistry registry;
};

// argError starts at 99, so a test can see whether the server wrote it.
struct Call {
  HRESULT hr;
  Variant result;
  EXCEPINFO exception;
  std::uint32_t argError = 99;
};

Call invoke(IDispatch* object, DISPID id, std::uint16_t flags, std::vector<Variant> args) {
  Call call;
  call.hr = object->Invoke(id, flags, args, &call.result, &call.exception, &call.argError);
  return call;
}

TEST_F(SampleServerTest, RegisteredByRegsvrAndCreatedByProgId) {
  // A relative path is recorded as the absolute one.
  const fs::path bin = fs::path(serverPath()).parent_path();
  RunResult r = run("regsvr", {"./libqor_sample_server.so"}, bin);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "DllRegisterServer in " + serverPath() + " succeeded.\n");

  ClassRegistration registration;
  ASSERT_EQ(findClass(sample::kCalculatorClsid, registration), S_OK);
  EXPECT_EQ(registration.libraryPath, serverPath());
  EXPECT_EQ(registration.progId, sample::kCalculatorProgId);
  EXPECT_EQ(registration.versionIndependentProgId, sample::kCalculatorIndependentProgId);
  // "SampleFlavour" is a value the server adds itself, showing that extra named values reach the
  // file through regsvr.
  EXPECT_EQ(registration.values.at("SampleFlavour"), "plain");

  // Either ProgID form in any case creates the object, and the IDispatch it returns also answers
  // to IUnknown.
  for (const char* progId : {"QorSample.Calculator.1", "QorSample.Calculator", "qorsample.calculator"}) {
    ComPtr<IDispatch> object = create(progId);
    ASSERT_TRUE(object) << progId;
    EXPECT_TRUE(object.as<IUnknown>()) << progId;
  }
  // Asking for an interface the class does not answer.
  void* none = nullptr;
  // The factory is reached but the object refuses IClassFactory, and the output stays nullptr.
  EXPECT_EQ(createInstance(sample::kCalculatorProgId, IClassFactory::kIid, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
}

TEST_F(SampleServerTest, CalledThroughDispatchByNameAndById) {
  registerServer();
  ComPtr<IDispatch> calc = create("QorSample.Calculator");
  ASSERT_TRUE(calc);

  DISPID id = 0;
  // Names are matched without regard to case; the calculator has no "Subtract".
  ASSERT_EQ(calc->GetIDsOfNames(u"add", &id), S_OK);
  EXPECT_EQ(id, sample::kAdd);
  EXPECT_EQ(calc->GetIDsOfNames(u"Subtract", &id), DISP_E_UNKNOWNNAME);

  struct Case {
    const char* what;
    DISPID id;
    std::uint16_t flags;
    std::vector<Variant> args;
    HRESULT hr;
    Variant result;
  };
  const std::uint16_t call = DISPATCH_METHOD | DISPATCH_PROPERTYGET;
  // The cases run in order on one object and share its state. Add leaves the total at 42, and the
  // overflowing add (2147483647 + 1) fails without changing it. The put of the string "2.5" is
  // stored as the number 2.5. Arguments are coerced: "40" adds as 40, and Concat(1, 2) gives "12".
  // Concat with one argument appends a default "!".
  const Case cases[] = {
      {"add", sample::kAdd, call, {Variant(2), Variant(u"40")}, S_OK, Variant(42)},
      {"add overflows", sample::kAdd, call, {Variant(2147483647), Variant(1)}, DISP_E_OVERFLOW, {}},
      {"total after add", sample::kTotal, DISPATCH_PROPERTYGET, {}, S_OK, Variant(42.0)},
      {"put total", sample::kTotal, DISPATCH_PROPERTYPUT, {Variant(u"2.5")}, S_OK, {}},
      {"total after put", sample::kTotal, DISPATCH_PROPERTYGET, {}, S_OK, Variant(2.5)},
      {"put name", sample::kName, DISPATCH_PROPERTYPUT, {Variant(u"電卓")}, S_OK, {}},
      {"name", sample::kName, DISPATCH_PROPERTYGET, {}, S_OK, Variant(u"電卓")},
      {"concat with default", sample::kConcat, call, {Variant(u"hi")}, S_OK, Variant(u"hi!")},
      {"concat", sample::kConcat, call, {Variant(1), Variant(2)}, S_OK, Variant(u"12")},
      {"reverse bytes", sample::kReverse, call, {Variant(std::vector<std::uint8_t>{1, 2, 3})}, S_OK,
       Variant(std::vector<std::uint8_t>{3, 2, 1})},
      {"is positive", sample::kIsPositive, call, {Variant(u"5")}, S_OK, Variant(true)},
      {"echo", sample::kEcho, call, {Variant::null()}, S_OK, Variant::null()},
      {"greeting is read-only", sample::kGreeting, DISPATCH_PROPERTYPUT, {Variant(u"x")},
       DISP_E_MEMBERNOTFOUND, {}},
      {"too many arguments", sample::kClear, call, {Variant(1)}, DISP_E_BADPARAMCOUNT, {}},
      {"plain failure", sample::kFail, call, {Variant(static_cast<std::int32_t>(0x80004004u))}, static_cast<HRESULT>(0x80004004u), {}},
  };
  // Results are compared only for successful calls; failures are judged by the HRESULT alone.
  for (const Case& c : cases) {
    Call result = invoke(calc.get(), c.id, c.flags, c.args);
    EXPECT_EQ(result.hr, c.hr) << c.what;
    if (succeeded(c.hr)) {
      EXPECT_EQ(result.result, c.result) << c.what;
    }
  }
}

TEST_F(SampleServerTest, ByReferenceAndExceptionReports) {
  registerServer();
  ComPtr<IDispatch> calc = create(sample::kCalculatorProgId);
  ASSERT_TRUE(calc);

  // The counter starts as a string, and Increment writes back a number: "10" plus 5 gives 15 in
  // both the referenced variant and the result. Without the second argument it adds 1.
  Variant counter(u"10");
  Call call = invoke(calc.get(), sample::kIncrement, DISPATCH_METHOD,
                     {Variant::byRef(&counter), Variant(5)});
  ASSERT_EQ(call.hr, S_OK);
  EXPECT_EQ(counter, Variant(15));
  EXPECT_EQ(call.result, Variant(15));
  call = invoke(calc.get(), sample::kIncrement, DISPATCH_METHOD, {Variant::byRef(&counter)});
  EXPECT_EQ(counter, Variant(16));
  // A value in place of a reference is taken, and nothing is written back.
  call = invoke(calc.get(), sample::kIncrement, DISPATCH_METHOD, {Variant(1)});
  EXPECT_EQ(call.hr, S_OK);
  EXPECT_EQ(call.result, Variant(2));

  // The server's error comes back as DISP_E_EXCEPTION with its own code, text and source in the
  // EXCEPINFO; the source is the versioned ProgID.
  call = invoke(calc.get(), sample::kDivide, DISPATCH_METHOD, {Variant(1), Variant(0)});
  EXPECT_EQ(call.hr, DISP_E_EXCEPTION);
  EXPECT_EQ(call.exception.scode, E_INVALIDARG);
  EXPECT_EQ(call.exception.description, u"Division by zero");
  EXPECT_EQ(call.exception.source, u"QorSample.Calculator.1");
  call = invoke(calc.get(), sample::kDivide, DISPATCH_METHOD, {Variant(1), Variant(u"x")});
  EXPECT_EQ(call.hr, DISP_E_TYPEMISMATCH);
  // argError counts from zero in the order the arguments were given, so 1 points at the "x".
  EXPECT_EQ(call.argError, 1u);
}

TEST_F(SampleServerTest, LiveObjectsKeepTheLibraryBusy) {
  registerServer();
  // RTLD_NOLOAD returns a handle only if the library is already loaded, which an earlier test may
  // have done since it stays loaded for the process. Otherwise the handle is taken after create
  // loads it. Either way dlopen adds a reference, which the dlclose below gives back.
  void* library = ::dlopen(serverPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
  ComPtr<IDispatch> calc = create(sample::kCalculatorProgId);
  ASSERT_TRUE(calc);
  if (library == nullptr) library = ::dlopen(serverPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr);
  auto canUnloadNow = reinterpret_cast<DllCanUnloadNowFn>(::dlsym(library, "DllCanUnloadNow"));
  ASSERT_NE(canUnloadNow, nullptr);
  // DllCanUnloadNow answers S_FALSE while an object lives and S_OK once the last one is released.
  EXPECT_EQ(canUnloadNow(), S_FALSE);
  calc.reset();
  EXPECT_EQ(canUnloadNow(), S_OK);
  ::dlclose(library);  // drops only the reference taken here
}

TEST_F(SampleServerTest, UnregisteringMakesCreationFail) {
  registerServer();
  RunResult r = run("regsvr", {"-u", serverPath()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "DllUnregisterServer in " + serverPath() + " succeeded.\n");
  ComPtr<IDispatch> object;
  EXPECT_EQ(createInstance(sample::kCalculatorProgId, object), CO_E_CLASSSTRING);
  ClassRegistration registration;
  EXPECT_EQ(findClass(sample::kCalculatorClsid, registration), REGDB_E_CLASSNOTREG);
}

TEST_F(SampleServerTest, RegsvrReportsFailures) {
  const std::string gone = (registry.folder() / "libgone.so").string();
  const std::string noEntry = fs::canonical(testing::binDir() / "libqor_sample_no_entry.so").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> inError;  // texts the error line must hold
  };
  // Exit status by cause: 3 when the library cannot be loaded, 4 when the entry point is missing,
  // and 1 for usage errors. Nothing goes to stdout on any failure, and -s also silences stderr.
  const Case cases[] = {
      {{gone}, 3, {"0x8007007E", "libgone.so"}},
      {{noEntry}, 4, {"DllRegisterServer", "0x8007007F"}},
      {{"-u", noEntry}, 4, {"DllUnregisterServer", "0x8007007F"}},
      {{"-s", gone}, 3, {}},
      {{}, 1, {"Usage"}},
      {{"-x", noEntry}, 1, {"-x"}},
  };
  for (const Case& c : cases) {
    RunResult r = run("regsvr", c.args);
    const std::string what = c.args.empty() ? "(no arguments)" : c.args.front();
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.out, "") << what;
    if (c.inError.empty()) {
      EXPECT_EQ(r.err, "") << what;
    }
    for (const std::string& text : c.inError) {
      EXPECT_NE(r.err.find(text), std::string::npos) << what << ": " << r.err;
    }
  }
  RunResult silent = run("regsvr", {"-s", serverPath()});
  EXPECT_EQ(silent.status, 0);
  EXPECT_EQ(silent.out + silent.err, "");
  ClassRegistration registration;
  EXPECT_EQ(findClass(sample::kCalculatorClsid, registration), S_OK);
}

// regsvr does not touch a registry file that others can write; it says why and how to fix it.
TEST_F(SampleServerTest, RegsvrRefusesARegistryOthersCanWrite) {
  registerServer();
  // With mode 0666, regsvr -u exits 5, names who can write the file and suggests chmod. It removes
  // nothing, as the lookup after restoring 0600 shows.
  ASSERT_EQ(::chmod(registry.path().c_str(), 0666), 0);
  RunResult r = run("regsvr", {"-u", serverPath()});
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("the registry file " + registry.path() + " can be written by every user"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("chmod go-w"), std::string::npos) << r.err;
  RunResult silent = run("regsvr", {"-s", "-u", serverPath()});
  EXPECT_EQ(silent.status, 5);
  EXPECT_EQ(silent.out + silent.err, "");
  ASSERT_EQ(::chmod(registry.path().c_str(), 0600), 0);
  ClassRegistration registration;
  EXPECT_EQ(findClass(sample::kCalculatorClsid, registration), S_OK);  // still registered
}

TEST_F(SampleServerTest, AutocallEvaluatesExpressionsInOrder) {
  registerServer();
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Each argument after the ProgID is an expression, run in order on one object and printed on its
  // own line. A property put or Clear() prints an empty line, and 42.0 prints as 42. Strings print
  // quoted with inner quotes escaped, and a comma inside quotes does not split arguments. 0x10
  // reads as 16, "bytes:" takes hex digits, and Null passes through Echo.
  const Case cases[] = {
      {{"QorSample.Calculator", "Add(2, 40)", "Total", "Total=-0.25", "Total", "Clear()", "Total"},
       "42\n42\n\n-0.25\n\n0\n"},
      {{"QorSample.Calculator.1", "Name=\"名前 \\\"q\\\"\"", "name", "Greeting"},
       "\n\"名前 \\\"q\\\"\"\n\"こんにちは\"\n"},
      {{"QorSample.Calculator", "Concat(\"a\")", "Concat(\"x, y\", 0x10)", "IsPositive(-3)",
        "Reverse(bytes:0A0B0C)", "Echo(Null)", "Echo(1.5)", "Increment(41)", "Divide(1, 4)"},
       "\"a!\"\n\"x, y16\"\nFalse\n0C0B0A\nNull\n1.5\n42\n0.25\n"},
  };
  for (const Case& c : cases) {
    RunResult r = run("autocall", c.args);
    EXPECT_EQ(r.status, 0) << c.args[1] << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[1];
    EXPECT_EQ(r.err, "") << c.args[1];
  }
}

TEST_F(SampleServerTest, AutocallStopsAtTheFirstFailure) {
  registerServer();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;                   // what was printed before the failure
    std::vector<std::string> inError;  // texts the error line must hold
  };
  // A call failure exits 1 after printing earlier results: Add(1, 2) prints 3, Divide fails and
  // Add(3, 4) never runs. The error line holds the expression, the codes and the exception's
  // description.
  const Case cases[] = {
      {{"QorSample.Calculator", "Add(1, 2)", "Divide(1, 0)", "Add(3, 4)"},
       1, "3\n", {"Divide(1, 0)", "0x80020009", "0x80070057", "Division by zero"}},
      {{"QorSample.Calculator", "Subtract(1)"}, 1, "", {"0x80020006"}},
      {{"QorSample.Calculator", "Add(1)"}, 1, "", {"0x8002000E"}},
      {{"QorSample.Calculator", "Add(1, \"two\")"}, 1, "", {"0x80020005", "argument 2"}},
      {{"QorSample.Calculator", "Greeting=\"x\""}, 1, "", {"0x80020003"}},
      {{"QorSample.Nothing", "Add(1, 2)"}, 1, "", {"QorSample.Nothing", "0x800401F3"}},
      {{"QorSample.Calculator", "Add(1, 2)", "Add(1,"}, 2, "", {"Add(1,"}},
      {{}, 2, "", {"Usage"}},
  };
  // Status 2 marks an expression that cannot be parsed, or no arguments at all. Because "Add(1,
  // 2)" before the bad "Add(1," prints nothing, every expression is parsed before any call is
  // made.
  for (const Case& c : cases) {
    RunResult r = run("autocall", c.args);
    const std::string what = c.args.size() > 1 ? c.args.back() : "(no arguments)";
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.out, c.out) << what;
    for (const std::string& text : c.inError) {
      EXPECT_NE(r.err.find(text), std::string::npos) << what << ": " << r.err;
    }
  }
  RunResult help = run("autocall", {"--help"});
  EXPECT_EQ(help.status, 0);
  // --help exits 0 and its text shows the bytes: form with an example.
  EXPECT_NE(help.out.find("bytes:0102AB"), std::string::npos);
}

}  // namespace
}  // namespace qor::com
