/*
 * Unit tests for the parsing and formatting functions of autocall, with no automation object
 * involved. Each test walks a table or a sequence of inputs and checks the Variant, Expression
 * fields, text or refusal that each function gives. The expression tests reuse one Expression
 * across parses, which checks that parseExpression resets it each time.
 */
#include "tools/autocall/autocall.h"

#include <gtest/gtest.h>

namespace qor::autocall {
namespace {

using com::Variant;

TEST(AutocallLiteral, ReadsEachKindOfLiteral) {
  struct Case {
    const char* text;
    Variant expected;
  };
  // The integer cases show the size choice: 42 and 0x1F fit 32 bits, while 0x7FFFFFFFFF and
  // 3000000000 exceed 2147483647 and come back as 8-byte integers.
  const Case cases[] = {
      {"42", Variant(42)},
      {"-7", Variant(-7)},
      {" 0x1F ", Variant(31)},
      {"-0x10", Variant(-16)},
      {"0x7FFFFFFFFF", Variant::i8(0x7FFFFFFFFF)},
      {"3000000000", Variant::i8(3000000000)},
      {"1.5", Variant(1.5)},
      {"-2e3", Variant(-2000.0)},
      {".25", Variant(0.25)},
      {"\"plain\"", Variant(u"plain")},
      {"\"a \\\"quoted\\\" \\\\ text\"", Variant(u"a \"quoted\" \\ text")},
      {"\"日本語\"", Variant(u"日本語")},
      {"\"\"", Variant(u"")},
      {"True", Variant(true)},
      {"false", Variant(false)},
      {"Null", Variant::null()},
      {"Empty", Variant()},
      {"bytes:0102aB", Variant(std::vector<std::uint8_t>{0x01, 0x02, 0xAB})},
      {"bytes:", Variant(std::vector<std::uint8_t>{})},
  };
  for (const Case& c : cases) {
    Variant value;
    // ASSERT stops at the first literal that cannot be read, so no later comparison runs against a
    // value left from an earlier case.
    ASSERT_TRUE(parseLiteral(c.text, value)) << c.text;
    EXPECT_EQ(value, c.expected) << c.text;
  }
}

TEST(AutocallLiteral, RefusesMalformedLiterals) {
  // Among these, "0x" is too short for the hexadecimal branch, and inf and nan fail the
  // first-character check although from_chars would read them. "bytes:123" has an odd digit count,
  // and 0x8000000000000000 is one past INT64_MAX with no minus sign.
  for (const char* text : {"", "abc", "\"open", "\"bad \\n escape\"", "bytes:123", "bytes:zz",
                           "0x", "0xG1", "1.2.3", "inf", "nan", "--1", "\"a\" b",
                           "0x8000000000000000"}) {
    Variant value;
    EXPECT_FALSE(parseLiteral(text, value)) << text;
  }
}

// One Expression serves every parse below, so each call must replace name, call, args, put and
// value.
TEST(AutocallExpression, ReadsReadsCallsAndWrites) {
  Expression e;
  std::string error;

  ASSERT_TRUE(parseExpression("Total", e, error)) << error;
  EXPECT_EQ(e.name, "Total");
  EXPECT_FALSE(e.call);
  EXPECT_FALSE(e.put);

  // The comma and parentheses inside the first quoted argument do not split it.
  ASSERT_TRUE(parseExpression("Concat(\"a, (b)\", \"c\")", e, error)) << error;
  EXPECT_EQ(e.name, "Concat");
  EXPECT_TRUE(e.call);
  ASSERT_EQ(e.args.size(), 2u);
  EXPECT_EQ(e.args[0], Variant(u"a, (b)"));
  EXPECT_EQ(e.args[1], Variant(u"c"));

  ASSERT_TRUE(parseExpression("Clear()", e, error)) << error;
  EXPECT_TRUE(e.call);
  EXPECT_TRUE(e.args.empty());

  // The blanks around the name and '=' are trimmed, and the '=' inside the quoted value belongs to
  // the literal.
  ASSERT_TRUE(parseExpression(" Name = \"x=y\" ", e, error)) << error;
  EXPECT_EQ(e.name, "Name");
  EXPECT_TRUE(e.put);
  EXPECT_EQ(e.value, Variant(u"x=y"));

  // An indexed write keeps its index in args and its assigned value apart in value.
  ASSERT_TRUE(parseExpression("Item(2)=-1.5", e, error)) << error;
  EXPECT_TRUE(e.put);
  ASSERT_EQ(e.args.size(), 1u);
  EXPECT_EQ(e.args[0], Variant(2));
  EXPECT_EQ(e.value, Variant(-1.5));
}

TEST(AutocallExpression, MemberAccessOnReturnedObjects) {
  Expression e;
  std::string error;
  ASSERT_TRUE(parseExpression("GetPerson().GetInfo()", e, error)) << error;
  ASSERT_EQ(e.path.size(), 1u);
  EXPECT_EQ(e.path[0].name, "GetPerson");
  EXPECT_TRUE(e.path[0].call);
  EXPECT_EQ(e.name, "GetInfo");
  EXPECT_TRUE(e.call);

  // Blanks around a '.' are allowed, Root without parentheses becomes a non-call step, and the dot
  // inside "a.b" stays in the string argument.
  ASSERT_TRUE(parseExpression("Root . Item(2, \"a.b\").Value(1)=3", e, error)) << error;
  ASSERT_EQ(e.path.size(), 2u);
  EXPECT_EQ(e.path[0].name, "Root");
  EXPECT_FALSE(e.path[0].call);
  EXPECT_EQ(e.path[1].name, "Item");
  ASSERT_EQ(e.path[1].args.size(), 2u);
  EXPECT_EQ(e.path[1].args[1], Variant(u"a.b"));
  EXPECT_EQ(e.name, "Value");
  ASSERT_EQ(e.args.size(), 1u);
  EXPECT_TRUE(e.put);
  EXPECT_EQ(e.value, Variant(3));

  // A plain name parsed after a chained one must leave the path empty.
  ASSERT_TRUE(parseExpression("Total", e, error)) << error;
  EXPECT_TRUE(e.path.empty()) << "nothing left over from the expression before";
}

TEST(AutocallExpression, RefusesMalformedExpressions) {
  // Each text breaks one rule: a missing name, an unclosed list or string, a missing comma, an
  // empty argument, a missing or non-literal value, trailing text, or an empty member next to a
  // '.'.
  for (const char* text : {"", "(1)", "Add(1,", "Add(1 2)", "Add(1,)", "Add(\"x)", "Name=",
                           "Name extra", "Add(1) 2", "Name=what", "A.", "A..B", ".B",
                           "A().(1)"}) {
    Expression e;
    std::string error;
    EXPECT_FALSE(parseExpression(text, e, error)) << text;
    // Every refusal must carry a message, since main prints it beside the expression.
    EXPECT_FALSE(error.empty()) << text;
  }
}

TEST(AutocallOutput, FormatsEachKindOfResult) {
  struct Case {
    Variant value;
    const char* expected;
  };
  // target must outlive the by-reference Variant that is built from its address below.
  Variant target(7);
  const Case cases[] = {
      {Variant(), ""},
      {Variant(-12), "-12"},
      {Variant::i8(5000000000), "5000000000"},
      {Variant(2.5), "2.5"},
      {Variant(0.1), "0.1"},
      {Variant(true), "True"},
      {Variant(false), "False"},
      {Variant(u"say \"hi\" \\ こんにちは"), "\"say \\\"hi\\\" \\\\ こんにちは\""},
      {Variant(std::vector<std::uint8_t>{0x00, 0x7F, 0xFF}), "007FFF"},
      {Variant::null(), "Null"},
      {Variant::byRef(&target), "7"},
      {Variant(static_cast<com::IDispatch*>(nullptr)), "Nothing"},
      {Variant::unknown(nullptr), "Nothing"},
  };
  // Each failure is labelled with its expected text so that the failing case can be told apart.
  for (const Case& c : cases) EXPECT_EQ(formatResult(c.value), c.expected) << c.expected;
}

TEST(NotRegisteredTextTest, ShowsTheRegsvrCommandForTheLibraryBesideTheProgram) {
  struct Case {
    std::string progId;
    std::string text;
  };
  // The expected texts name a bare regsvr, which holds only while no file /opt/qor/bin/regsvr
  // exists where the test runs.
  const Case cases[] = {
      {"OledbprovForTABUR.OledbprovForTABUR.1",
       "no class is registered under OledbprovForTABUR.OledbprovForTABUR.1; register it with: "
       "regsvr /opt/qor/bin/librowgate.so"},
      {"QorUtilCom.QorUtil",
       "no class is registered under QorUtilCom.QorUtil; register it with: regsvr "
       "/opt/qor/bin/libqorutilcom.so"},
      {"Other.Thing",
       "no class is registered under Other.Thing; register the library that provides it "
       "with: regsvr LIBRARY.so"},
  };
  for (const Case& c : cases) EXPECT_EQ(notRegisteredText(c.progId, "/opt/qor/bin"), c.text);
}

}  // namespace
}  // namespace qor::autocall
