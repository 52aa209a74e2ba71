/*
 * Wraps one automation object created by its ProgID and drives it only through member names.
 * create() must run first; until then every call fails with E_FAIL. call, get, read and put all go
 * through invoke, which updates the shared step label, resolves the name through a cache of member
 * numbers and records a readable lastError_ on failure. The cache belongs to the current object,
 * so release() clears it along with the object. The callInt, getInt and getReal shorthands turn
 * any failure or unconvertible result into the caller's fallback.
 */
#include "clinical_tables/record_object_client.h"

#include <cstdio>
#include <span>
#include <utility>

#include "platform/automation/runtime.h"
#include "platform/text/text.h"

namespace qor::tables {

namespace {

// "0x" plus eight digits plus the terminator needs 11 bytes of the 16. The unsigned cast prints a
// failure code by its bit pattern rather than as a negative number.
std::string hex(HRESULT hr) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%08X", static_cast<unsigned>(hr));
  return buffer;
}

}  // namespace

HRESULT RecordObjectClient::create() {
  // Releasing first means a second create drops the earlier object and its cached member numbers,
  // which would not be valid for the new object.
  release();
  void* object = nullptr;
  const HRESULT hr = com::createInstance(kRecordObjectProgId, com::IDispatch::kIid, &object);
  // A success code that still yields no object is treated as a failure and reported as E_FAIL, so
  // the caller never gets S_OK without an object.
  if (failed(hr) || object == nullptr) {
    lastError_ = std::string("cannot create the record object ") + kRecordObjectProgId + " (" +
                 hex(hr) + ")";
    if (hr == com::CO_E_CLASSSTRING || hr == com::REGDB_E_CLASSNOTREG) {
      lastError_ += ": its library libvistore.so is not registered (regsvr libvistore.so)";
    }
    return failed(hr) ? hr : E_FAIL;
  }
  object_ = static_cast<com::IDispatch*>(object);
  return S_OK;
}

void RecordObjectClient::release() {
  if (object_ != nullptr) object_->Release();
  object_ = nullptr;
  ids_.clear();
}

HRESULT RecordObjectClient::idOf(std::string_view name, com::DISPID* id) {
  const std::string key(name);
  // Only successful lookups are cached; an unknown name is asked for again on each call and sets
  // lastError_ each time.
  if (const auto found = ids_.find(key); found != ids_.end()) {
    *id = found->second;
    return S_OK;
  }
  const HRESULT hr = object_->GetIDsOfNames(text::utf8ToUtf16(name), id);
  if (failed(hr)) {
    lastError_ = "the record object has no member " + key;
    return hr;
  }
  ids_.emplace(key, *id);
  return S_OK;
}

HRESULT RecordObjectClient::invoke(std::string_view name, std::uint16_t flags,
                                   std::vector<com::Variant>& args, com::Variant* result,
                                   const char* step) {
  // The label is set before the creation check, so even a "not created" failure is attributed to
  // the right step.
  if (step != nullptr && stepLabel_ != nullptr) *stepLabel_ = step;
  if (object_ == nullptr) {
    lastError_ = "the record object was not created";
    return E_FAIL;
  }
  com::DISPID id = 0;
  if (HRESULT hr = idOf(name, &id); failed(hr)) return hr;
  com::EXCEPINFO exception;
  std::uint32_t argError = 0;
  const HRESULT hr =
      object_->Invoke(id, flags, std::span<com::Variant>(args), result, &exception, &argError);
  if (failed(hr)) {
    lastError_ = "the record object's " + std::string(name) + " failed (" + hex(hr) + ")";
    if (!exception.description.empty()) {
      lastError_ += ": " + text::utf16ToUtf8(exception.description);
    }
  }
  // lastError_ is never cleared on success, so it keeps describing the most recent failure.
  return hr;
}

HRESULT RecordObjectClient::call(std::string_view name, std::vector<com::Variant> args,
                                 com::Variant* result, const char* step) {
  return invoke(name, com::DISPATCH_METHOD, args, result, step);
}

HRESULT RecordObjectClient::get(std::string_view name, com::Variant* result,
                                std::vector<com::Variant> indexes, const char* step) {
  return invoke(name, com::DISPATCH_PROPERTYGET, indexes, result, step);
}

HRESULT RecordObjectClient::read(std::string_view name, std::vector<com::Variant> args,
                                 com::Variant* result, const char* step) {
  return invoke(name, com::DISPATCH_METHOD | com::DISPATCH_PROPERTYGET, args, result, step);
}

HRESULT RecordObjectClient::put(std::string_view name, com::Variant value,
                                std::vector<com::Variant> indexes, const char* step) {
  // The value goes after the index arguments, so the property-put argument list is indexes first,
  // value last.
  indexes.push_back(std::move(value));
  return invoke(name, com::DISPATCH_PROPERTYPUT, indexes, nullptr, step);
}

std::int32_t RecordObjectClient::callInt(std::string_view name, std::vector<com::Variant> args,
                                         std::int32_t fallback, const char* step) {
  com::Variant result;
  std::int32_t value = fallback;
  // `value` starts as `fallback`, and any call failure or failed conversion returns `fallback`,
  // not a partly converted value.
  if (failed(call(name, std::move(args), &result, step)) || !result.toInt32(value)) {
    return fallback;
  }
  return value;
}

std::int32_t RecordObjectClient::getInt(std::string_view name, std::int32_t fallback) {
  com::Variant result;
  std::int32_t value = fallback;
  if (failed(get(name, &result)) || !result.toInt32(value)) return fallback;
  return value;
}

double RecordObjectClient::getReal(std::string_view name, double fallback) {
  com::Variant result;
  double value = fallback;
  if (failed(get(name, &result)) || !result.toDouble(value)) return fallback;
  return value;
}

}  // namespace qor::tables
