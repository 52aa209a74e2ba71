// Test support: an automation object created by ProgID and driven only through IDispatch,
// its members called by name (or by number) as a script client calls them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/automation/dispatch.h"
#include "platform/automation/runtime.h"
#include "platform/automation/variant.h"
#include "platform/text/text.h"

namespace qor::testing {

// Every lookup and call is expected to succeed: a failure is reported against the member's
// name (or number) and the test goes on with whatever the call gave back.
class DispatchObject {
 public:
  explicit DispatchObject(const char* progId) {
    EXPECT_EQ(com::createInstance(progId, object_), S_OK) << progId;
  }
  // An object the test created itself.
  explicit DispatchObject(com::ComPtr<com::IDispatch> object) : object_(std::move(object)) {}

  explicit operator bool() const { return static_cast<bool>(object_); }

  // The member number of `name`.
  com::DISPID id(const char* name) {
    com::DISPID id = com::DISPID_UNKNOWN;
    EXPECT_EQ(object_->GetIDsOfNames(text::utf8ToUtf16(name), &id), S_OK) << name;
    return id;
  }

  // Invoke with `flags`: the name looked up first, then the member called by its number.
  com::Variant invoke(const char* name, std::vector<com::Variant> args, std::uint16_t flags) {
    return invokeMember(id(name), args, flags, name);
  }
  com::Variant invoke(com::DISPID id, std::vector<com::Variant> args, std::uint16_t flags) {
    return invokeMember(id, args, flags, "member " + std::to_string(id));
  }

  // A method call or a property read (indexed properties take their index as arguments).
  com::Variant call(const char* name, std::vector<com::Variant> args = {}) {
    return invoke(name, std::move(args), com::DISPATCH_METHOD | com::DISPATCH_PROPERTYGET);
  }
  // A property write; an indexed property takes its index before the value.
  void put(const char* name, com::Variant value, std::vector<com::Variant> index = {}) {
    index.push_back(std::move(value));
    invoke(name, std::move(index), com::DISPATCH_PROPERTYPUT);
  }

  // The number a result holds as it is: a VT_R4 cut to its whole part, an empty result 0,
  // any other the integer it carries.
  static long heldLong(const com::Variant& v) {
    if (v.isEmpty()) return 0;
    return v.type() == com::VT_R4 ? static_cast<long>(v.real()) : static_cast<long>(v.integer());
  }
  // A result converted to a 32-bit integer as an automation client converts it; 0 where
  // it does not convert.
  static long convertedLong(const com::Variant& v) {
    std::int32_t n = 0;
    v.toInt32(n);
    return n;
  }
  // A result converted to a double as an automation client converts it; 0 where it does
  // not convert.
  static double convertedReal(const com::Variant& v) {
    double d = 0;
    v.toDouble(d);
    return d;
  }

  com::ComPtr<com::IDispatch>& object() { return object_; }

 private:
  com::Variant invokeMember(com::DISPID id, std::vector<com::Variant>& args, std::uint16_t flags,
                            const std::string& what) {
    com::Variant result;
    com::EXCEPINFO exception;
    std::uint32_t argError = 0;
    EXPECT_EQ(object_->Invoke(id, flags, args, &result, &exception, &argError), S_OK) << what;
    return result;
  }

  com::ComPtr<com::IDispatch> object_;
};

}  // namespace qor::testing
