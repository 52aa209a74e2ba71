// autocall: creates an automation object by ProgID and evaluates member expressions on it,
// printing one line per expression.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/automation/dispatch.h"
#include "platform/automation/runtime.h"
#include "platform/shell/shell.h"
#include "platform/text/text.h"
#include "tools/autocall/autocall.h"

namespace {

using namespace qor;
using namespace qor::com;

// Status 1 marks a failed creation or call, stop-icon boxes included; status 2 marks bad usage or
// a malformed expression, found before any object is created.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

void printHelp(std::FILE* out) {
  std::fputs(
      "Usage: autocall PROGID EXPRESSION...\n"
      "\n"
      "Creates the object registered under PROGID and evaluates each expression on it\n"
      "in order, through its dispatch interface, printing one line per expression.\n"
      "\n"
      "Expressions (one command-line argument each; quote them for the shell):\n"
      "  Name                  read a property (or call a member without arguments)\n"
      "  Name(arg, ...)        call a member (or read an indexed property)\n"
      "  Name=value            write a property (prints an empty line)\n"
      "  Name(arg, ...)=value  write an indexed property\n"
      "  A(...).B              B on the object that A returns (chains of any length)\n"
      "\n"
      "Literals:\n"
      "  42  -7  0x1F          integers (decimal or 0x hexadecimal)\n"
      "  1.5  -2e3             reals\n"
      "  \"text\"                a string (UTF-8); \\\" is a quote, \\\\ a backslash\n"
      "  True  False           booleans\n"
      "  Null  Empty           the null value and no value\n"
      "  bytes:0102AB          a byte array in hexadecimal pairs (bytes: alone is empty)\n"
      "\n"
      "Output: numbers in decimal, strings in double quotes (with \\\" and \\\\ escaped),\n"
      "True/False, byte arrays in hexadecimal, Null, [object] for an object, Nothing for\n"
      "a null object reference, an empty line for none.\n"
      "\n"
      "On the first failure the HRESULT and its description go to standard error and\n"
      "autocall stops. A message box goes to standard error as \"caption: text\"; one\n"
      "with the stop (error) icon counts as a failure of the creation or call that showed\n"
      "it: its result is printed, then autocall stops.\n"
      "Exit status: 0 success, 1 a failed creation or call, 2 bad usage.\n",
      out);
}

// Writes "autocall: WHAT: 0xHHHHHHHH DETAIL" to standard error, with no blank before an empty
// detail.
void printFailure(const std::string& what, HRESULT hr, const std::string& detail) {
  std::fprintf(stderr, "autocall: %s: 0x%08X%s%s\n", what.c_str(), static_cast<unsigned>(hr),
               detail.empty() ? "" : " ", detail.c_str());
}

// Turns a failed HRESULT into words; unlisted codes give an empty string, so only the hexadecimal
// code is printed for them.
std::string describe(HRESULT hr, const EXCEPINFO& exception, std::uint32_t argError) {
  switch (hr) {
    // For an exception raised by the object, its own code, its source when one is set and its
    // description are shown; with no source the text is the parenthesised code, a space and the
    // description.
    case DISP_E_EXCEPTION: {
      char code[16];
      std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(exception.scode));
      std::string text = "(" + std::string(code) + ")";
      if (!exception.source.empty()) text += " " + text::utf16ToUtf8(exception.source) + ":";
      return text + " " + text::utf16ToUtf8(exception.description);
    }
    case DISP_E_UNKNOWNNAME: return "no member of that name";
    case DISP_E_MEMBERNOTFOUND: return "the member cannot be used that way";
    case DISP_E_BADPARAMCOUNT: return "wrong number of arguments";
    case DISP_E_TYPEMISMATCH:
      // argError counts from zero, so a value of 0 is reported as argument 1.
      return "type mismatch in argument " + std::to_string(argError + 1);
    case DISP_E_OVERFLOW: return "overflow in argument " + std::to_string(argError + 1);
    case DISP_E_PARAMNOTFOUND: return "argument " + std::to_string(argError + 1) + " missing";
    default: return {};
  }
}

// Message boxes with the stop icon shown so far by the object (in this process); each is
// shown as usual.
std::atomic<int> gFailureBoxes{0};

// Installed as the message-box sink: it counts stop-icon boxes, then shows every box through the
// default handler and returns that handler's answer.
int watchBoxes(const shell::MessageBoxCall& call) {
  if (autocall::isFailureBox(call.style)) ++gFailureBoxes;
  return shell::defaultMessageBox(call);
}

// True when the step just done (`what`) showed a failure box since `before`; says so.
bool showedFailureBox(int before, const std::string& what) {
  // Any change from the snapshot means at least one stop-icon box was shown since it was taken.
  if (gFailureBoxes.load() == before) return false;
  std::fprintf(stderr, "autocall: %s: showed an error message box\n", what.c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  // Help is recognised only as the first word; with no words at all, the help goes to standard
  // error as a usage error.
  if (!words.empty() && (words[0] == "-h" || words[0] == "--help")) {
    printHelp(stdout);
    return 0;
  }
  if (words.empty()) {
    printHelp(stderr);
    return kExitUsage;
  }
  // Read every expression first, so that a typo stops the run before any call is made.
  std::vector<autocall::Expression> expressions(words.size() - 1);
  // words[0] is the ProgID, so word i fills expression slot i - 1.
  for (std::size_t i = 1; i < words.size(); ++i) {
    std::string error;
    if (!autocall::parseExpression(words[i], expressions[i - 1], error)) {
      std::fprintf(stderr, "autocall: %s: %s\n", words[i].c_str(), error.c_str());
      return kExitUsage;
    }
  }

  // The sink is installed before creation so that boxes shown while the object is being created
  // are counted too.
  shell::setMessageBoxSink(watchBoxes);
  const std::string& progId = words[0];
  ComPtr<IDispatch> object;
  // Cleared first so that takeErrorInfo below can pick up only what this creation left.
  clearErrorInfo();
  // A success code that yields no object is still a failure, and it is reported as E_NOINTERFACE.
  if (HRESULT hr = createInstance(progId, object); failed(hr) || !object) {
    ErrorInfo info;
    std::string detail;
    if (takeErrorInfo(info)) detail = text::utf16ToUtf8(info.description);
    // For an unknown or unregistered class, the registration hint replaces any error-info
    // description.
    if (hr == CO_E_CLASSSTRING || hr == REGDB_E_CLASSNOTREG) {
      // The hint looks for regsvr and the libraries in the directory of the running program.
      detail = autocall::notRegisteredText(
          progId, std::filesystem::path(shell::moduleFileName()).parent_path().string());
    }
    printFailure("cannot create " + progId, failed(hr) ? hr : E_NOINTERFACE, detail);
    return kExitFailure;
  }
  // The counter starts at zero, so any stop-icon box shown during creation fails the run before
  // any expression is evaluated.
  if (showedFailureBox(0, "creating " + progId)) return kExitFailure;

  for (std::size_t i = 0; i < expressions.size(); ++i) {
    autocall::Expression& e = expressions[i];
    const std::string& source = words[i + 1];
    // The snapshot is taken before the path steps, so a box shown by any part of the expression
    // counts against it.
    const int boxesBefore = gFailureBoxes.load();
    // The parts before the last member each return the object the next part is called on.
    ComPtr<IDispatch> target = object;
    // Each expression starts again from the created object, and objects reached by one
    // expression's path do not carry over to the next.
    for (autocall::MemberStep& step : e.path) {
      DISPID stepId = DISPID_UNKNOWN;
      if (HRESULT hr = target->GetIDsOfNames(text::utf8ToUtf16(step.name), &stepId); failed(hr)) {
        printFailure(source + ": " + step.name, hr, describe(hr, {}, 0));
        return kExitFailure;
      }
      Variant got;
      EXCEPINFO exception;
      std::uint32_t argError = 0;
      // Path parts are invoked as a method or a property get, so a member works either way whether
      // or not it is written with parentheses.
      HRESULT hr = target->Invoke(stepId, DISPATCH_METHOD | DISPATCH_PROPERTYGET, step.args, &got,
                                  &exception, &argError);
      if (failed(hr)) {
        printFailure(source + ": " + step.name, hr, describe(hr, exception, argError));
        return kExitFailure;
      }
      // The result may arrive by reference, so deref reads the value it refers to.
      const Variant& value = got.deref();
      // A path part must yield a non-null object; a null one is reported as "no object", and any
      // other value is shown as formatted text.
      if (value.type() != VT_DISPATCH || value.dispatch() == nullptr) {
        printFailure(source + ": " + step.name, E_NOINTERFACE,
                     "returned " + (value.type() == VT_DISPATCH
                                        ? std::string("no object")
                                        : "not an object but " + autocall::formatResult(value)));
        return kExitFailure;
      }
      // The next part is looked up and invoked on the object just returned.
      target = ComPtr<IDispatch>(value.dispatch());
    }
    DISPID id = DISPID_UNKNOWN;
    if (HRESULT hr = target->GetIDsOfNames(text::utf8ToUtf16(e.name), &id); failed(hr)) {
      printFailure(source, hr, describe(hr, {}, 0));
      return kExitFailure;
    }
    // The arguments are moved out, since each Expression is evaluated only once.
    std::vector<Variant> args = std::move(e.args);
    std::uint16_t flags = DISPATCH_METHOD | DISPATCH_PROPERTYGET;
    if (e.put) {
      // For a write, the value goes after any index arguments and the call becomes a property put.
      args.push_back(std::move(e.value));
      flags = DISPATCH_PROPERTYPUT;
    }
    Variant result;
    EXCEPINFO exception;
    std::uint32_t argError = 0;
    // A put asks for no result, so result stays empty and an empty line is printed.
    HRESULT hr = target->Invoke(id, flags, args, e.put ? nullptr : &result, &exception, &argError);
    if (failed(hr)) {
      printFailure(source, hr, describe(hr, exception, argError));
      return kExitFailure;
    }
    // The result is printed before the box check, so a call that showed a failure box still shows
    // what it returned.
    std::printf("%s\n", autocall::formatResult(result).c_str());
    if (showedFailureBox(boxesBefore, source)) {
      // The printed result is flushed before the failure exit.
      std::fflush(stdout);
      return kExitFailure;
    }
  }
  return 0;
}
