#include "sql/condition_eval.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace qor::sql {
namespace {

// The formula evaluated as the engine did before it compiled formulas: the results put into
// the text, the text turned into postfix and the postfix run, for every record. The compiled
// form must agree with it on every formula.
int referencePrecedence(char op) {
  switch (op) {
    case '+':
    case '-': return 0;
    case '*':
    case '/': return 1;
    case '^': return 2;
    case '~': return 3;
    default: return -1;
  }
}

bool referenceFormula(std::string_view formula, const std::vector<int>& results) {
  // Substitute the terms: "Q<n>" becomes the result of condition n.
  std::string expression;
  for (std::size_t i = 0; i < formula.size();) {
    const char c = formula[i];
    if (c == 'Q' || c == 'q') {
      std::size_t j = i + 1;
      std::size_t n = 0;
      while (j < formula.size() && formula[j] >= '0' && formula[j] <= '9' && j - i < 9) {
        n = n * 10 + static_cast<std::size_t>(formula[j] - '0');
        ++j;
      }
      if (j == i + 1 || n >= results.size()) return false;
      expression.push_back(results[n] != 0 ? '1' : '0');
      i = j;
    } else if (c == ' ') {
      ++i;
    } else {
      expression.push_back(c);
      ++i;
    }
  }
  if (expression.empty()) return true;

  // Postfix conversion: numbers as they come, operators by precedence ("^" and the unary
  // minus bind to the right), parentheses grouping.
  std::vector<std::string> postfix;
  std::vector<char> ops;
  for (std::size_t i = 0; i < expression.size(); ++i) {
    const char c = expression[i];
    if (c >= '0' && c <= '9') {
      std::size_t j = i;
      while (j < expression.size() && expression[j] >= '0' && expression[j] <= '9') ++j;
      postfix.emplace_back(expression.substr(i, j - i));
      i = j - 1;
    } else if (c == '(') {
      ops.push_back(c);
    } else if (c == ')') {
      while (!ops.empty() && ops.back() != '(') {
        postfix.emplace_back(1, ops.back());
        ops.pop_back();
      }
      if (ops.empty()) return false;
      ops.pop_back();
    } else if (referencePrecedence(c) >= 0) {
      const bool rightAssociative = c == '^' || c == '~';
      while (!ops.empty() && ops.back() != '(' &&
             (referencePrecedence(ops.back()) > referencePrecedence(c) ||
              (referencePrecedence(ops.back()) == referencePrecedence(c) && !rightAssociative))) {
        postfix.emplace_back(1, ops.back());
        ops.pop_back();
      }
      ops.push_back(c);
    } else {
      return false;
    }
  }
  while (!ops.empty()) {
    if (ops.back() == '(') return false;
    postfix.emplace_back(1, ops.back());
    ops.pop_back();
  }

  std::vector<long long> stack;
  for (const auto& token : postfix) {
    const char c = token[0];
    if (c >= '0' && c <= '9') {
      stack.push_back(std::strtoll(token.c_str(), nullptr, 10));
      continue;
    }
    if (c == '~') {
      if (stack.empty()) return false;
      stack.back() = -stack.back();
      continue;
    }
    if (stack.size() < 2) return false;
    const long long b = stack.back();
    stack.pop_back();
    const long long a = stack.back();
    long long r = 0;
    switch (c) {
      case '*': r = (a == 1 && b == 1) ? 1 : 0; break;
      case '+': r = (a == 1 || b == 1) ? 1 : 0; break;
      case '-': r = a - b; break;
      case '/': r = b == 0 ? 0 : a / b; break;
      case '^': r = static_cast<long long>(std::pow(static_cast<double>(a), static_cast<double>(b))); break;
      default: return false;
    }
    stack.back() = r;
  }
  return stack.size() == 1 && stack.back() != 0;
}


TEST(CompareByType, EachTypeCompareAsItsKind) {
  struct Case {
    int type;
    const char* left;
    const char* right;
    int expected;
  };
  const Case cases[] = {
      {2, "1", "65537", 0},          // the condition value is cut to 16 bits
      {2, "9", "10", -1},            // numbers, not texts
      {2, "-1", "65535", 0},
      {5, "65537", "1", 1},
      {5, "-5", "-5", 0},
      {3, "1.5", "1.50", 0},
      {13, "2.25", "10", -1},
      {14, "  12.50", "12.5", 0},    // numeric text as a number
      {14, "9", "10", -1},
      {4, "0xff", "0x00ff", 0},      // aligned to the right
      {4, "0x0a", "0xFF", -1},
      {4, "0x0100", "0xff", 1},
      {11, "12", "12", 0},
      {11, "12 ", "12", 1},          // the blank packs as 0xE
      {11, "-1", "01", 1},           // a minus packs as 0xD
      {0, "abc", "abd", -1},
      {0, "abc", "abc", 0},
      {0, "b", "abc", 1},
      {1, "\x82\xa0\x82\xa2\x82\xa4X", "\x82\xa0\x82\xa2\x82\xa4Y", 0},  // first 3 stored bytes
      {1, "\x82\xa0", "\x82\xa2", -1},
  };
  for (const auto& c : cases) {
    const auto got = compareByType(c.type, c.left, c.right);
    ASSERT_TRUE(got.has_value()) << c.type << " " << c.left;
    EXPECT_EQ(*got, c.expected) << c.type << " " << c.left << " vs " << c.right;
  }
  EXPECT_FALSE(compareByType(6, "a", "a").has_value());
}

TEST(ApplyOperator, OperatorsOnOutcomes) {
  EXPECT_TRUE(applyOperator("=", 0));
  EXPECT_FALSE(applyOperator("=", 1));
  EXPECT_TRUE(applyOperator("<>", -1));
  EXPECT_TRUE(applyOperator("<=", 0));
  EXPECT_TRUE(applyOperator(">=", 1));
  EXPECT_FALSE(applyOperator(">", 0));
  EXPECT_TRUE(applyOperator("<", -1));
  EXPECT_FALSE(applyOperator("LIKE", 0));
}

TEST(Like, PiecesMatchInOrderFromTheirFirstOccurrence) {
  struct Case {
    const char* value;
    const char* pattern;
    bool matches;
  };
  const Case cases[] = {
      {"abc", "ab*", true},   {"ab", "ab*", true},     {"xab", "ab*", false},
      {"abcd", "*b*d", true}, {"dbdb", "*d*b", false}, {"abc", "*bc", true},
      {"abcx", "*bc", false}, {"abc", "*", true},      {"abc", "a*c", true},
      {"aXbYc", "a*b*c", true}, {"abc", "*z*", false}, {"", "*", true},
      {"\x83\x41\x83\x43", "\x83\x41*", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(likeMatches(c.value, c.pattern), c.matches) << c.value << " LIKE " << c.pattern;
  }
}

TEST(Formula, AndBindsTighterThanOr) {
  struct Case {
    const char* formula;
    std::vector<int> results;
    bool expected;
  };
  const Case cases[] = {
      {"Q0+Q1*Q2", {0, 1, 0}, false},
      {"Q0+Q1*Q2", {1, 0, 0}, true},
      {"Q0+Q1*Q2", {0, 1, 1}, true},
      {"(Q0+Q1)*Q2", {1, 0, 0}, false},
      {"(Q0+Q1)*Q2", {0, 1, 1}, true},
      {"Q0*Q1", {1, 1}, true},
      {"Q0", {0}, false},
      {"", {}, true},
      {"((Q0))", {1}, true},
      {"Q10*Q0", {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, true},
      // malformed formulas are false, never a crash
      {"Q0+", {1}, false},
      {"(Q0", {1}, false},
      {"Q0)", {1}, false},
      {"Q5", {1}, false},
      {"Q", {1}, false},
      {"Q0?Q1", {1, 1}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(evaluateFormula(c.formula, c.results), c.expected) << c.formula;
    EXPECT_EQ(CompiledFormula::compile(c.formula, c.results.size()).evaluate(c.results), c.expected)
        << "compiled: " << c.formula;
  }
}

// A formula compiled once gives what putting the results into its text and parsing it gives,
// for every result set: random formulas of terms, literals, operators, parentheses, blanks and stray
// characters (so malformed ones too, and numbers made of several terms such as "Q0Q1").
TEST(Formula, CompiledOnceAgreesWithParsingEachTime) {
  std::mt19937 rng(7);
  const std::vector<std::string> pieces = {"Q0", "Q1", "Q2", "Q3", "Q7", "q1", "Q",  "0",
                                           "1",  "12", "+",  "*",  "-",  "/",  "^",  "~",
                                           "(",  ")",  " ",  "x",  "Q0Q1", "Q12"};
  int trueOutcomes = 0;
  int falseOutcomes = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string formula;
    const int length = static_cast<int>(rng() % 9);
    for (int i = 0; i < length; ++i) formula += pieces[rng() % pieces.size()];
    const std::size_t count = 1 + rng() % 4;
    const CompiledFormula compiled = CompiledFormula::compile(formula, count);
    ASSERT_TRUE(compiled.compiledFrom(formula));
    std::vector<int> results(count);
    for (int set = 0; set < 4; ++set) {
      for (int& r : results) r = static_cast<int>(rng() % 2);
      const bool expected = referenceFormula(formula, results);
      ASSERT_EQ(compiled.evaluate(results), expected) << '"' << formula << "\" on " << count;
      ASSERT_EQ(evaluateFormula(formula, results), expected) << '"' << formula << "\" on " << count;
      ++(expected ? trueOutcomes : falseOutcomes);
    }
  }
  EXPECT_GT(trueOutcomes, 1000);
  EXPECT_GT(falseOutcomes, 1000);
}

// Numbers are read as the C library reads them, including the forms it reads in its own way
// (exponents, hexadecimal, infinity, blanks, trailing text, more digits than a double holds).
TEST(CompareByType, NumbersReadAsTheCLibraryReadsThem) {
  std::mt19937 rng(11);
  auto randomNumberText = [&] {
    std::string t;
    static const char* const lead[] = {"", " ", "  ", "\t", "-", "+", " -"};
    t += lead[rng() % 7];
    const int digits = static_cast<int>(rng() % 24);
    for (int i = 0; i < digits; ++i) t += static_cast<char>('0' + rng() % 10);
    if (rng() % 2) {
      t += '.';
      const int frac = static_cast<int>(rng() % 25);
      for (int i = 0; i < frac; ++i) t += static_cast<char>('0' + rng() % 10);
    }
    static const char* const tail[] = {"", "", "", " ", "e3", "E-2", "x", "abc", ".5", "0x1F"};
    t += tail[rng() % 10];
    return t;
  };
  const std::vector<std::string> fixed = {"0x1A", "inf", "-nan", "1e400", "  .5", "-0", "+.",
                                          "9007199254740993", "0.1", "123456789012345678901"};
  std::vector<std::string> texts = fixed;
  for (int i = 0; i < 20000; ++i) texts.push_back(randomNumberText());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string& a = texts[i];
    const std::string& b = texts[(i * 7919 + 1) % texts.size()];
    const double x = std::strtod(a.c_str(), nullptr);
    const double y = std::strtod(b.c_str(), nullptr);
    const int real = x < y ? -1 : (y < x ? 1 : 0);
    for (int type : {3, 13, 14}) ASSERT_EQ(compareByType(type, a, b), real) << a << " vs " << b;
    // The same value written so that only the C library reads it (an exponent) compares equal.
    if (std::isfinite(x)) {
      char same[64];
      std::snprintf(same, sizeof same, "%.17ge0", x);
      ASSERT_EQ(compareByType(3, a, same), 0) << a << " vs " << same;
    }
    const long long m = std::strtoll(a.c_str(), nullptr, 10);
    const long long n = std::strtoll(b.c_str(), nullptr, 10);
    const auto i32 = [](long long v) { return static_cast<std::int32_t>(v); };
    const auto i16 = [](long long v) { return static_cast<std::int16_t>(v); };
    ASSERT_EQ(compareByType(5, a, b), i32(m) < i32(n) ? -1 : (i32(n) < i32(m) ? 1 : 0)) << a << " vs " << b;
    ASSERT_EQ(compareByType(2, a, b), i16(m) < i16(n) ? -1 : (i16(n) < i16(m) ? 1 : 0)) << a << " vs " << b;
  }
}

}  // namespace
}  // namespace qor::sql
