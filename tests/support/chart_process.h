// Test support for the bridge's tests across processes: a program of the build driven through
// its standard input and read line by line from its standard output (the chart program's
// stand-in answers each command with a line), and calls into dispatch objects by name.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/automation/com.h"
#include "platform/automation/dispatch.h"
#include "platform/automation/variant.h"

namespace qor::bridge::testing {

// A program of the build beside the test (its name first in `argv`), its standard input and
// output connected to the test; killed when the object ends.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of output; "" when the program ended or `limit` passed.
  std::string readLine(std::chrono::milliseconds limit = std::chrono::seconds(20));
  void send(const std::string& line);
  // Sends a command and returns the one line that answers it.
  std::string answer(const std::string& line);
  // Sends a command and returns its report line (the line before "ok VERB").
  std::string ask(const std::string& line);
  void kill();
  // The exit status once the program ended within `limit`, else -1.
  int wait(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

struct Call {
  HRESULT hr = E_FAIL;
  com::Variant result;
  com::EXCEPINFO exception;
};

// Looks `name` up and invokes it (as a method or property get unless `flags` say otherwise).
Call call(com::IDispatch* object, const std::u16string& name, std::vector<com::Variant> args = {},
          std::uint16_t flags = com::DISPATCH_METHOD | com::DISPATCH_PROPERTYGET);
// The member's value as a number (expects success).
std::int32_t intOf(com::IDispatch* object, const std::u16string& name,
                   std::vector<com::Variant> args = {});
// The member's value as UTF-8 text (expects success; "<not a string>" otherwise).
std::string textOf(com::IDispatch* object, const std::u16string& name,
                   std::vector<com::Variant> args = {});
// The object a member returns (empty for a null reference).
com::ComPtr<com::IDispatch> objectOf(com::IDispatch* object, const std::u16string& name,
                                     std::vector<com::Variant> args = {});

// One runtime directory and configuration folder for the whole test program (the window
// layer settles on its runtime directory at first use), made under the temporary directory
// with `prefix` and removed at the end. Register it with AddGlobalTestEnvironment.
class RuntimeDirEnvironment : public ::testing::Environment {
 public:
  explicit RuntimeDirEnvironment(std::string prefix) : prefix_(std::move(prefix)) {}
  void SetUp() override;
  void TearDown() override;

 private:
  std::string prefix_;
  std::filesystem::path folder_;
};

}  // namespace qor::bridge::testing
