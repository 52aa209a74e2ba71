// The pieces of WHERE evaluation that do not depend on a statement: comparing a record's
// value with a condition's value by the field's type code, LIKE with "*", and the condition
// formula ("Q0*Q1+Q2") evaluated through postfix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qor::sql {

// Compares a record value (left, its cell text) with a condition value (right, quotes
// removed) by the field's type code: 2 as 16-bit integers, 5 as 32-bit integers, 3/13/14 as
// floating-point numbers, 4 as hexadecimal byte strings after "0x" (the shorter aligned to
// the right), 11 as packed digit pairs, 0 as Shift-JIS text, 1 as the first 3 bytes of both
// texts compressed. Returns <0, 0 or >0; nullopt for a type code that takes part in no
// comparison (a condition on it is never true).
std::optional<int> compareByType(int typeCode, std::string_view left, std::string_view right);

// Applies a comparison operator ("=", "<>", "<", ">", "<=", ">=") to a comparison's outcome.
// False for any other operator.
bool applyOperator(std::string_view op, int comparison);

// LIKE with "*" as the wildcard. A pattern without "*" is left to the caller (an equality
// test by type). Each piece is searched from the beginning of the value and its first
// occurrence counts: a leading piece must match at position 0, each later piece must start
// after the end of the previous one's match, and without a trailing "*" the last piece's
// match must end at the end of the value.
bool likeMatches(std::string_view value, std::string_view pattern);

// Evaluates a condition formula: each term "Q<n>" takes results[n] (1 or 0), "*" is AND,
// "+" is OR (AND binds tighter), parentheses group; "-", "/", "^" and the unary minus "~"
// are known to the postfix conversion with their usual precedence and work on the integers.
// True when the final value is not 0; an empty formula is true; a malformed formula (an
// unknown term, a term without its result, unbalanced parentheses) is false.
bool evaluateFormula(std::string_view formula, const std::vector<int>& results);

// A condition formula turned into postfix once, for a statement whose records are tested one
// after another; evaluateFormula is compile() and evaluate() in one call.
class CompiledFormula {
 public:
  CompiledFormula() = default;
  static CompiledFormula compile(std::string_view formula, std::size_t conditionCount);

  // Whether this was compiled from `formula` (and can stand for it).
  bool compiledFrom(std::string_view formula) const { return compiled_ && source_ == formula; }
  bool evaluate(std::span<const int> results) const;

 private:
  // A postfix step: push a literal, a condition's result (0/1) or a number made of several
  // results and digits (runs_[value]), or apply an operator.
  struct Step {
    enum Kind : std::uint8_t { kLiteral, kResult, kDigits, kOperator } kind;
    char op;
    long long value;  // the literal, the condition's index, or the run's index
  };
  bool compiled_ = false;
  bool constant_ = false;       // the outcome does not depend on the results...
  bool constantValue_ = false;  // ...and is this
  std::string source_;
  std::vector<Step> steps_;
  std::vector<std::vector<long long>> runs_;  // per item: a condition's index, or -1 - digit
};

}  // namespace qor::sql
