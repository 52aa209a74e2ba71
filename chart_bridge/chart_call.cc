/*
 * Forwards late-bound calls to chart objects and turns their failures and values into the bridge's
 * own forms. callChart resolves the name and invokes it, filling a ChartFailure that raise() and
 * message() later hand to the client or to a log. getChild builds on callChart for the tree's
 * getters. emptyValue, throughCodePage and toChartType shape the values passed in each direction.
 */
#include "chart_bridge/chart_call.h"

#include <cstdio>

#include "platform/automation/running_objects.h"
#include "platform/automation/member_table.h"
#include "platform/text/text.h"

namespace qor::bridge {

using namespace com;

HRESULT ChartFailure::raise() const {
  if (hr == DISP_E_EXCEPTION) {
    // The chart program's code is used only when it is itself a failure code; otherwise E_FAIL is
    // used, so a success code in scode is not passed on.
    return raiseException(failed() && qor::failed(exception.scode) ? exception.scode : E_FAIL,
                          exception.description, exception.source);
  }
  return raiseException(hr, message());
}

std::string ChartFailure::message() const {
  // For example, DISP_E_TYPEMISMATCH on member "Name" gives "Chart member Name: an argument of the
  // wrong type (0x", then the status as eight hex digits, then ")".
  if (hr == DISP_E_EXCEPTION && !exception.description.empty()) {
    return text::utf16ToUtf8(exception.description);
  }
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
  std::string what;
  switch (hr) {
    case RPC_E_DISCONNECTED:
    case RPC_E_SERVER_UNAVAILABLE:
      what = "the chart program is no longer running";
      break;
    case DISP_E_EXCEPTION: what = "the chart program raised an exception"; break;
    case DISP_E_BADPARAMCOUNT: what = "wrong number of arguments"; break;
    case DISP_E_TYPEMISMATCH: what = "an argument of the wrong type"; break;
    case DISP_E_MEMBERNOTFOUND: what = "the member cannot be called that way"; break;
    default: what = "the call failed"; break;
  }
  return "Chart member " + member + ": " + what + " (" + code + ")";
}

bool callChart(IDispatch* object, std::u16string_view name, std::uint16_t flags,
               std::span<Variant> args, Variant& result, ChartFailure& failure, bool* known) {
  // The result and `known` are reset first, so every early return leaves them empty and false.
  result = Variant();
  if (known != nullptr) *known = false;
  if (object == nullptr) return true;
  DISPID id = DISPID_UNKNOWN;
  if (const HRESULT looked = object->GetIDsOfNames(std::u16string(name), &id); qor::failed(looked)) {
    // An unknown name counts as success with an empty result, the same as an empty object.
    if (looked == DISP_E_UNKNOWNNAME || looked == DISP_E_MEMBERNOTFOUND) return true;
    // Not an unknown name: the chart program could not be asked (it ended, for example).
    failure.hr = looked;
    failure.member = text::utf16ToUtf8(name);
    return false;
  }
  if (known != nullptr) *known = true;
  EXCEPINFO exception;
  std::uint32_t argError = 0;
  const HRESULT hr = object->Invoke(id, flags, args, &result, &exception, &argError);
  if (qor::failed(hr)) {
    failure.hr = hr;
    failure.exception = std::move(exception);
    failure.member = text::utf16ToUtf8(name);
    // Whatever Invoke left in the result is discarded on failure.
    result = Variant();
    return false;
  }
  return true;
}

ComPtr<IDispatch> getChild(IDispatch* object, std::u16string_view getter, ChartFailure& failure) {
  Variant result;
  if (!callChart(object, getter, DISPATCH_METHOD, {}, result, failure)) return nullptr;
  // deref follows a by-reference value to the value it refers to.
  const Variant& value = result.deref();
  if (value.type() == VT_DISPATCH) return ComPtr<IDispatch>(value.dispatch());
  if (value.type() == VT_UNKNOWN && value.unknownPtr() != nullptr) {
    ComPtr<IDispatch> dispatch;
    // An object that does not answer IDispatch gives null, without setting `failure`.
    value.unknownPtr()->QueryInterface(IDispatch::kIid, dispatch.putVoid());
    return dispatch;
  }
  return nullptr;
}

Variant emptyValue(VARTYPE type) {
  switch (type) {
    case VT_I2: return Variant::i2(0);
    case VT_I4: return Variant(std::int32_t{0});
    case VT_R4: return Variant::r4(0.0f);
    case VT_R8: return Variant(0.0);
    case VT_BOOL: return Variant(false);
    case VT_BSTR: return Variant(std::u16string());
    case VT_DISPATCH: return Variant(static_cast<IDispatch*>(nullptr));
    default: return Variant();
  }
}

std::u16string throughCodePage(std::u16string_view text) {
  return text::sjisToUtf16(text::utf16ToSjis(text));
}

Variant toChartType(const Variant& given, VARTYPE type) {
  const Variant& value = given.deref();
  switch (type) {
    case VT_I2: {
      std::int32_t n = 0;
      value.toInt32(n);
      // For example, 70000 becomes 4464 (70000 - 65536).
      return Variant::i2(static_cast<std::int16_t>(n));  // a long keeps its low 16 bits
    }
    case VT_I4: {
      std::int32_t n = 0;
      value.toInt32(n);
      return Variant(n);
    }
    case VT_BSTR: {
      std::u16string s;
      value.toString(s);
      return Variant(throughCodePage(s));
    }
    // Values of other types pass through unchanged, already dereferenced.
    default: return value;
  }
}

}  // namespace qor::bridge
