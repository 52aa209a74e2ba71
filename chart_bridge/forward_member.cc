/*
 * Turns a forwarded member call into a call on the chart object. forwardCall converts the
 * arguments, calls the chart member by name through callChart, and passes the returned value to
 * chartResult, which fits it to the bridge member's declared result type.
 */
#include "chart_bridge/forward_member.h"

namespace qor::bridge {

using namespace com;

HRESULT chartResult(const Variant& returned, VARTYPE type, const char* member, Variant& result) {
  const Variant& value = returned.deref();
  if (type == VT_EMPTY) {
    result = Variant();
    return S_OK;
  }
  // An empty value gives the declared type's empty value, while VT_VARIANT passes the empty
  // through as it is.
  if (value.isEmpty() && type != VT_VARIANT) {
    result = emptyValue(type);
    return S_OK;
  }
  if (type == VT_VARIANT) {
    result = value;
  } else if (type == VT_DISPATCH) {
    if (value.type() != VT_DISPATCH) {
      return raiseException(DISP_E_TYPEMISMATCH,
                            std::string("Chart member ") + member + " did not return an object");
    }
    result = value;
    return S_OK;
  } else if (HRESULT hr = value.changeType(type, result); failed(hr)) {
    // A number too wide for the bridge's type keeps its low bits, as the chart's value
    // would in a narrower variable.
    std::int32_t n = 0;
    // For example, 70000 cannot become VT_I2, but toInt32 gives 70000 and its low 16 bits give
    // 4464.
    if (type == VT_I2 && value.toInt32(n)) {
      result = Variant::i2(static_cast<std::int16_t>(n));
      return S_OK;
    }
    return raiseException(hr, std::string("Chart member ") + member +
                                  " returned a value the bridge cannot take as its result");
  }
  // Both the VT_VARIANT result and a converted result reach this line, so any text result goes
  // through the code page; objects have already returned above.
  if (result.type() == VT_BSTR) result = Variant(throughCodePage(result.string()));
  return S_OK;
}

HRESULT forwardCall(IDispatch* chart, const Forward& f, std::uint16_t flags,
                    std::span<Variant> args, Variant& result) {
  const bool put = (flags & DISPATCH_PROPERTYPUT) != 0;
  if (chart == nullptr) {
    result = put ? Variant() : emptyValue(f.result);
    return S_OK;
  }
  std::vector<Variant> chartArgs;
  chartArgs.reserve(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    VARTYPE type = VT_VARIANT;
    // Each argument's type is chosen in this order: a put's last argument takes the result type,
    // then chartParams, then params, and an argument beyond both goes as VT_VARIANT.
    if (put && i + 1 == args.size()) {
      type = f.result;  // the new value of a property
    } else if (i < f.chartParams.size()) {
      type = f.chartParams[i];
    } else if (i < f.params.size()) {
      type = f.params[i];
    }
    chartArgs.push_back(toChartType(args[i], type));
  }
  const std::u16string name = text::utf8ToUtf16(f.chartName != nullptr ? f.chartName : f.name);
  Variant returned;
  ChartFailure failure;
  bool known = false;
  if (!callChart(chart, name, flags, chartArgs, returned, failure, &known)) return failure.raise();
  // A put discards whatever the chart returned.
  if (put) {
    result = Variant();
    return S_OK;
  }
  if (!known) {
    result = emptyValue(f.result);
    return S_OK;
  }
  return chartResult(returned, f.result, f.chartName != nullptr ? f.chartName : f.name, result);
}

}  // namespace qor::bridge
