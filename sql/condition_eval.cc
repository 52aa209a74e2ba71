#include "sql/condition_eval.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/text/text.h"

namespace qor::sql {
namespace {

template <typename T>
int threeWay(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

bool isCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The plain decimal form most values have: blanks, a sign, digits with at most one point,
// then the end or a character no C reader would take further. `digits` holds up to 19 of
// them as one integer, `scale` the digits after the point. False for anything else (hex,
// exponents, infinity, too many digits), which the C library reads instead.
bool plainDecimal(std::string_view text, bool allowPoint, bool* negative, std::uint64_t* digits,
                  int* scale) {
  std::size_t i = 0;
  while (i < text.size() && isCSpace(text[i])) ++i;
  *negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) *negative = text[i++] == '-';
  std::uint64_t value = 0;
  int count = 0;
  int after = -1;  // digits after the point; -1 before it
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      if (++count > 19) return false;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      if (after >= 0) ++after;
    } else if (c == '.' && allowPoint && after < 0) {
      after = 0;
    } else {
      break;
    }
  }
  if (count == 0) return false;
  if (i < text.size()) {
    const char next = text[i];
    if (next == 'e' || next == 'E' || next == 'x' || next == 'X' || next == 'p' || next == 'P') {
      return false;
    }
  }
  *digits = value;
  *scale = after < 0 ? 0 : after;
  return true;
}

// A decimal integer as the C library reads it (leading blanks, a sign, digits; what follows
// is ignored), cut to the width of T.
template <typename T>
T integerOf(std::string_view text) {
  bool negative = false;
  std::uint64_t digits = 0;
  int scale = 0;
  if (plainDecimal(text, false, &negative, &digits, &scale) && digits <= 999999999999999999ull) {
    const auto v = static_cast<long long>(digits);
    return static_cast<T>(negative ? -v : v);
  }
  const std::string s(text);
  return static_cast<T>(std::strtoll(s.c_str(), nullptr, 10));
}

// A floating-point number as the C library reads it. Up to 2^53 with at most 22 digits after
// the point, the quotient of two exactly held numbers is the correctly rounded value, which
// is what the C library gives too; anything else is left to it.
double realOf(std::string_view text) {
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                       1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  bool negative = false;
  std::uint64_t digits = 0;
  int scale = 0;
  if (plainDecimal(text, true, &negative, &digits, &scale) && digits <= (std::uint64_t{1} << 53) &&
      scale <= 22) {
    const double v = static_cast<double>(digits) / kPowers[scale];
    return negative ? -v : v;
  }
  const std::string s(text);
  return std::strtod(s.c_str(), nullptr);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// The packed nibble of a character of a packed value's text form: a digit its value, a
// blank 0xE, anything else 0xD.
int packedNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return c == ' ' ? 0xE : 0xD;
}

// Bytes from digit pairs (an odd last digit stands alone as the low half).
template <typename Nibble>
std::string pairsToBytes(std::string_view digits, Nibble nibble) {
  std::string out;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    const int hi = nibble(digits[i]);
    const int lo = i + 1 < digits.size() ? nibble(digits[i + 1]) : -1;
    out.push_back(static_cast<char>(lo < 0 ? hi : (hi << 4) | lo));
  }
  return out;
}

// Byte strings compared as numbers: the shorter aligned to the right with zero bytes.
int compareAligned(std::string a, std::string b) {
  if (a.size() < b.size()) a.insert(0, b.size() - a.size(), '\0');
  if (b.size() < a.size()) b.insert(0, a.size() - b.size(), '\0');
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::string_view afterHexPrefix(std::string_view v) {
  if (v.size() >= 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) v.remove_prefix(2);
  return v;
}

// The first `n` stored bytes of a text in compressed double-byte form: a double-byte
// character with lead byte 0x81 or 0x82 is its trail byte; any other byte (or character)
// stays as it is.
std::string compressedPrefix(std::string_view text, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < text.size() && out.size() < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (text::isLeadByte(c) && i + 1 < text.size()) {
      if (c == 0x81 || c == 0x82) {
        out.push_back(text[i + 1]);
      } else {
        out.push_back(text[i]);
        if (out.size() < n) out.push_back(text[i + 1]);
      }
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

std::optional<int> compareByType(int typeCode, std::string_view left, std::string_view right) {
  switch (typeCode) {
    case 2: return threeWay(integerOf<std::int16_t>(left), integerOf<std::int16_t>(right));
    case 5: return threeWay(integerOf<std::int32_t>(left), integerOf<std::int32_t>(right));
    case 3:
    case 13:
    case 14: return threeWay(realOf(left), realOf(right));
    case 4:
      return compareAligned(pairsToBytes(afterHexPrefix(left), hexDigit),
                            pairsToBytes(afterHexPrefix(right), hexDigit));
    case 11:
      return compareAligned(pairsToBytes(left, packedNibble), pairsToBytes(right, packedNibble));
    case 0: {
      const int c = text::compareSjis(left, right);
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case 1: {
      const int c = compressedPrefix(left, 3).compare(compressedPrefix(right, 3));
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    default: return std::nullopt;
  }
}

bool applyOperator(std::string_view op, int c) {
  if (op == "=") return c == 0;
  if (op == "<>") return c != 0;
  if (op == "<") return c < 0;
  if (op == ">") return c > 0;
  if (op == "<=") return c <= 0;
  if (op == ">=") return c >= 0;
  return false;
}

bool likeMatches(std::string_view value, std::string_view pattern) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t star = pattern.find('*', start);
    pieces.push_back(pattern.substr(start, star == std::string_view::npos ? std::string_view::npos
                                                                          : star - start));
    if (star == std::string_view::npos) break;
    start = star + 1;
  }
  const bool anchoredStart = !pattern.empty() && pattern.front() != '*';
  const bool anchoredEnd = !pattern.empty() && pattern.back() != '*';
  std::size_t end = 0;  // where the previous piece's match ended
  bool matchedAny = false;
  std::size_t lastMatchEnd = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view piece = pieces[i];
    if (piece.empty()) continue;
    const std::size_t at = value.find(piece);  // the first occurrence counts
    if (at == std::string_view::npos) return false;
    if (!matchedAny && anchoredStart && i == 0 && at != 0) return false;
    if (matchedAny && at < end) return false;
    end = at + piece.size();
    lastMatchEnd = end;
    matchedAny = true;
  }
  if (anchoredEnd && matchedAny && lastMatchEnd != value.size()) return false;
  return true;
}

namespace {

int precedence(char op) {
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

bool isOperator(char c) { return precedence(c) >= 0; }

}  // namespace

namespace {

// One item of a formula after its terms are resolved: a character of it, or the result of
// condition n (which stands for the digit 1 or 0).
struct FormulaItem {
  char c;          // the character; '#' for a condition's result
  std::size_t n;   // the condition
};

// The formula's items with blanks dropped; false for a term without a result.
bool formulaItems(std::string_view formula, std::size_t conditionCount,
                  std::vector<FormulaItem>* items) {
  for (std::size_t i = 0; i < formula.size();) {
    const char c = formula[i];
    if (c == 'Q' || c == 'q') {
      std::size_t j = i + 1;
      std::size_t n = 0;
      while (j < formula.size() && formula[j] >= '0' && formula[j] <= '9' && j - i < 9) {
        n = n * 10 + static_cast<std::size_t>(formula[j] - '0');
        ++j;
      }
      if (j == i + 1 || n >= conditionCount) return false;
      items->push_back(FormulaItem{'#', n});
      i = j;
    } else if (c == ' ') {
      ++i;
    } else {
      items->push_back(FormulaItem{c, 0});
      ++i;
    }
  }
  return true;
}

bool isDigitItem(const FormulaItem& item) {
  return item.c == '#' || (item.c >= '0' && item.c <= '9');
}

}  // namespace

CompiledFormula CompiledFormula::compile(std::string_view formula, std::size_t conditionCount) {
  CompiledFormula f;
  f.compiled_ = true;
  f.source_ = std::string(formula);
  auto malformed = [&f] {
    f.steps_.clear();
    f.runs_.clear();
    f.constant_ = true;  // false, whatever the results
    return f;
  };
  std::vector<FormulaItem> items;
  if (!formulaItems(formula, conditionCount, &items)) return malformed();
  if (items.empty()) {
    f.constant_ = true;
    f.constantValue_ = true;
    return f;
  }
  // Postfix conversion: numbers as they come, operators by precedence ("^" and the unary
  // minus bind to the right), parentheses grouping. A number is a run of digits and results
  // ("Q0Q1" reads as the two results side by side).
  std::vector<char> ops;
  auto emitOp = [&](char op) { f.steps_.push_back(Step{Step::kOperator, op, 0}); };
  for (std::size_t i = 0; i < items.size(); ++i) {
    const char c = items[i].c;
    if (isDigitItem(items[i])) {
      std::size_t j = i;
      bool anyResult = false;
      for (; j < items.size() && isDigitItem(items[j]); ++j) anyResult = anyResult || items[j].c == '#';
      if (!anyResult) {
        std::string digits;
        for (std::size_t k = i; k < j; ++k) digits.push_back(items[k].c);
        f.steps_.push_back(Step{Step::kLiteral, 0, std::strtoll(digits.c_str(), nullptr, 10)});
      } else if (j - i == 1) {
        f.steps_.push_back(Step{Step::kResult, 0, static_cast<long long>(items[i].n)});
      } else {
        std::vector<long long> run;  // a condition's index, or -1 - d for the digit d
        for (std::size_t k = i; k < j; ++k) {
          run.push_back(items[k].c == '#' ? static_cast<long long>(items[k].n) : -1 - (items[k].c - '0'));
        }
        f.steps_.push_back(Step{Step::kDigits, 0, static_cast<long long>(f.runs_.size())});
        f.runs_.push_back(std::move(run));
      }
      i = j - 1;
    } else if (c == '(') {
      ops.push_back(c);
    } else if (c == ')') {
      while (!ops.empty() && ops.back() != '(') {
        emitOp(ops.back());
        ops.pop_back();
      }
      if (ops.empty()) return malformed();
      ops.pop_back();
    } else if (isOperator(c)) {
      const bool rightAssociative = c == '^' || c == '~';
      while (!ops.empty() && ops.back() != '(' &&
             (precedence(ops.back()) > precedence(c) ||
              (precedence(ops.back()) == precedence(c) && !rightAssociative))) {
        emitOp(ops.back());
        ops.pop_back();
      }
      ops.push_back(c);
    } else {
      return malformed();
    }
  }
  while (!ops.empty()) {
    if (ops.back() == '(') return malformed();
    emitOp(ops.back());
    ops.pop_back();
  }
  return f;
}

bool CompiledFormula::evaluate(std::span<const int> results) const {
  if (constant_) return constantValue_;
  long long stack[64];
  std::vector<long long> deep;  // only for formulas deeper than the array
  const bool useDeep = steps_.size() > 64;
  std::size_t size = 0;
  auto at = [&](std::size_t i) -> long long& { return useDeep ? deep[i] : stack[i]; };
  if (useDeep) deep.resize(steps_.size());
  for (const Step& s : steps_) {
    switch (s.kind) {
      case Step::kLiteral:
        at(size++) = s.value;
        continue;
      case Step::kResult:
        at(size++) = results[static_cast<std::size_t>(s.value)] != 0 ? 1 : 0;
        continue;
      case Step::kDigits: {
        std::string digits;
        for (long long item : runs_[static_cast<std::size_t>(s.value)]) {
          digits.push_back(item >= 0 ? (results[static_cast<std::size_t>(item)] != 0 ? '1' : '0')
                                     : static_cast<char>('0' - 1 - item));
        }
        at(size++) = std::strtoll(digits.c_str(), nullptr, 10);
        continue;
      }
      case Step::kOperator:
        break;
    }
    if (s.op == '~') {
      if (size == 0) return false;
      at(size - 1) = -at(size - 1);
      continue;
    }
    if (size < 2) return false;
    const long long b = at(--size);
    const long long a = at(size - 1);
    long long r = 0;
    switch (s.op) {
      case '*': r = (a == 1 && b == 1) ? 1 : 0; break;
      case '+': r = (a == 1 || b == 1) ? 1 : 0; break;
      case '-': r = a - b; break;
      case '/': r = b == 0 ? 0 : a / b; break;
      case '^': r = static_cast<long long>(std::pow(static_cast<double>(a), static_cast<double>(b))); break;
      default: return false;
    }
    at(size - 1) = r;
  }
  return size == 1 && at(0) != 0;
}

bool evaluateFormula(std::string_view formula, const std::vector<int>& results) {
  return CompiledFormula::compile(formula, results.size()).evaluate(results);
}

}  // namespace qor::sql
