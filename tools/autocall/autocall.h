// The expressions of `autocall`: reading them from the command line and printing results.
//
//   Name                  read a property (or call a member without arguments)
//   Name(arg, ...)        call a member (or read an indexed property)
//   Name=value            write a property
//   Name(arg, ...)=value  write an indexed property
//   A(...).B...           B on the object that A returns (any of the forms above at the end)
//
// Literals: integers (decimal, 0x hexadecimal, with an optional '-'), reals (1.5, -2e3),
// "strings" (UTF-8; \" and \\ stand for a quote and a backslash), True, False, Null, Empty,
// and byte arrays written bytes:0102AB (hexadecimal pairs; "bytes:" alone is empty).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/automation/variant.h"

namespace qor::autocall {

// A member read or called to reach the object of the next part of an expression.
struct MemberStep {
  std::string name;
  bool call = false;
  std::vector<com::Variant> args;
};

struct Expression {
  std::vector<MemberStep> path;      // "A(...)." parts before the last member, in order
  std::string name;
  bool call = false;                 // written with parentheses
  std::vector<com::Variant> args;    // the arguments in written order
  bool put = false;                  // written with '='
  com::Variant value;                // the value written
};

// Reads one expression; false with `error` set when it is malformed.
bool parseExpression(std::string_view text, Expression& expression, std::string& error);

// Reads one literal (the whole text); false when it is none.
bool parseLiteral(std::string_view text, com::Variant& value);

// A result as autocall prints it: numbers in decimal, strings in double quotes (UTF-8, with
// \" and \\ escaped), True/False, byte arrays in hexadecimal, "Null", "[object]" for an
// object, "Nothing" for a null object reference, nothing for none.
std::string formatResult(const com::Variant& value);

// Whether a message box of `style` reports a failure: it shows the stop (error) icon. The
// warning, question and information icons do not count.
bool isFailureBox(unsigned style);

// What to tell when no class is registered under `progId`: that it is not registered and
// the regsvr command that registers the library providing it, taken from
// `programDirectory` (autocall's own directory) for the libraries built beside it
// (librowgate.so for the provider, libqorutilcom.so for the coding utilities); for another
// ProgID the command names the library to be found.
std::string notRegisteredText(std::string_view progId, const std::string& programDirectory);

}  // namespace qor::autocall
