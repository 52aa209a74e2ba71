// The identity of the sample server library that the automation tests build and load.
#pragma once

#include "platform/automation/com.h"

namespace qor::sample {

// {6A1C0E52-3B7D-4F2A-9C11-5E0D8B7A4C31}
inline constexpr com::CLSID kCalculatorClsid{
    0x6A1C0E52, 0x3B7D, 0x4F2A, {0x9C, 0x11, 0x5E, 0x0D, 0x8B, 0x7A, 0x4C, 0x31}};
inline constexpr const char* kCalculatorProgId = "QorSample.Calculator.1";
inline constexpr const char* kCalculatorIndependentProgId = "QorSample.Calculator";

// The dispatch ids of the calculator's members, in table order.
enum CalculatorId : int {
  kAdd = 1,
  kDivide,
  kTotal,
  kName,
  kIncrement,
  kConcat,
  kReverse,
  kIsPositive,
  kEcho,
  kGreeting,
  kClear,
  kFail,
};

}  // namespace qor::sample
