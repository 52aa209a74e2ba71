// autocall run against QorAutocallTest.Boxes (tools/autocall/testing), a class registered by
// the real regsvr: what it prints and its exit status when a call shows a message box,
// raises, or hands out a null object.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/automation/testing/process.h"

namespace qor::autocall {
namespace {

namespace fs = std::filesystem;
using com::testing::RunResult;
using com::testing::TempRegistry;

class AutocallRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string library =
        fs::canonical(com::testing::binDir() / "libqor_autocall_test_boxes.so").string();
    const RunResult r = run({library}, "regsvr");
    ASSERT_EQ(r.status, 0) << r.err;
  }
  RunResult run(const std::vector<std::string>& args, const std::string& program = "autocall") {
    return com::testing::runProgram(program, args, registry_.folder());
  }

  TempRegistry registry_;
};

// A call that shows a box with the stop icon failed, whatever it returned: its result is
// printed and autocall stops there with status 1. Other icons are not failures. Every box
// still reaches standard error as "caption: text".
TEST_F(AutocallRunTest, AStopIconBoxFailsTheCallThatShowedIt) {
  struct Case {
    const char* style;  // the Win32 style the box is shown with
    const char* answer;
    bool fails;
  };
  const Case cases[] = {
      {"0x10", "1", true},    // MB_OK | MB_ICONSTOP
      {"0x14", "6", true},    // MB_YESNO | MB_ICONSTOP: answered Yes, still a failure
      {"0x30", "1", false},   // MB_ICONEXCLAMATION, whose value shares the stop icon's bit
      {"0x24", "6", false},   // MB_YESNO | MB_ICONQUESTION
      {"0x40", "1", false},   // MB_ICONINFORMATION
      {"0x00", "1", false},   // no icon
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.style);
    const std::string show = std::string("Show(") + c.style + ", \"Cannot do it.\")";
    const RunResult r = run({"QorAutocallTest.Boxes", show, "Show(0x40, \"next\")"});
    EXPECT_NE(r.err.find("Box test: Cannot do it.\n"), std::string::npos) << r.err;
    if (c.fails) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, std::string(c.answer) + "\n");
      EXPECT_NE(r.err.find("autocall: " + show + ": showed an error message box"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(r.err.find("next"), std::string::npos) << "stopped after the failing call";
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, std::string(c.answer) + "\n1\n");
      EXPECT_NE(r.err.find("Box test: next\n"), std::string::npos) << r.err;
    }
  }
}

TEST_F(AutocallRunTest, RaisedErrorsAndNullObjects) {
  struct Case {
    std::vector<std::string> expressions;
    int status;
    std::string out;
    std::string inError;
  };
  const Case cases[] = {
      {{"Nothing", "Self", "Self.Nothing", "Self.Self"}, 0, "Nothing\n[object]\nNothing\n[object]\n",
       ""},
      {{"Raise(\"broken\")", "Self"}, 1, "", "broken"},
      {{"Nothing.Self"}, 1, "", "no object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expressions.front());
    std::vector<std::string> args{"QorAutocallTest.Boxes"};
    args.insert(args.end(), c.expressions.begin(), c.expressions.end());
    const RunResult r = run(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_NE(r.err.find(c.inError), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace qor::autocall
