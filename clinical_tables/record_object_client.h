// The provider's side of the clinical record object: one object created by ProgID for one
// statement and driven purely by member names, as any client of the object would. Names are
// looked up once per statement and their numbers kept (the object's member table is fixed),
// so a walk over thousands of elements makes one lookup per name, not one per call. Every
// call first sets the statement's step label, so that a failure can say where it happened.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/automation/com.h"
#include "platform/automation/dispatch.h"
#include "platform/automation/hresult.h"
#include "platform/automation/variant.h"

namespace qor::tables {

inline constexpr const char* kRecordObjectProgId = "QorDealObjectDll.Document";

class RecordObjectClient {
 public:
  // `stepLabel` is the statement's step label (updated before each call when `step` is
  // given); it must outlive the client.
  explicit RecordObjectClient(std::string* stepLabel = nullptr) : stepLabel_(stepLabel) {}
  RecordObjectClient(const RecordObjectClient&) = delete;
  RecordObjectClient& operator=(const RecordObjectClient&) = delete;
  ~RecordObjectClient() { release(); }

  // Creates the object; the creation's HRESULT (CO_E_CLASSSTRING when the ProgID is not
  // registered). `lastError()` says why in words.
  HRESULT create();
  bool created() const { return object_ != nullptr; }
  void release();

  // Calls a method with `args` (first argument first); the result goes to `result` when given.
  HRESULT call(std::string_view name, std::vector<com::Variant> args = {},
               com::Variant* result = nullptr, const char* step = nullptr);
  // Reads a property (with index arguments for indexed properties).
  HRESULT get(std::string_view name, com::Variant* result, std::vector<com::Variant> indexes = {},
              const char* step = nullptr);
  // Reads a member that may be a method or a property (indexed or not), as script hosts
  // make a method call: both the method and the property-get flags are sent.
  HRESULT read(std::string_view name, std::vector<com::Variant> args, com::Variant* result,
               const char* step = nullptr);
  // Writes a property; `indexes` come before the value.
  HRESULT put(std::string_view name, com::Variant value, std::vector<com::Variant> indexes = {},
              const char* step = nullptr);

  // Shorthands for the common result types: the call's value converted, or `fallback` when
  // the call failed or its value does not convert.
  std::int32_t callInt(std::string_view name, std::vector<com::Variant> args = {},
                       std::int32_t fallback = -1, const char* step = nullptr);
  std::int32_t getInt(std::string_view name, std::int32_t fallback = 0);
  double getReal(std::string_view name, double fallback = 0.0);

  // What the last failing call or creation was, in words (UTF-8).
  const std::string& lastError() const { return lastError_; }

 private:
  HRESULT invoke(std::string_view name, std::uint16_t flags, std::vector<com::Variant>& args,
                 com::Variant* result, const char* step);
  HRESULT idOf(std::string_view name, com::DISPID* id);

  com::IDispatch* object_ = nullptr;
  std::unordered_map<std::string, com::DISPID> ids_;
  std::string* stepLabel_;
  std::string lastError_;
};

}  // namespace qor::tables
