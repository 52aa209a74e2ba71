// The new-patient record: one comma-separated line in Shift-JIS,
//   number,kana,name,year/month/day,address,sex,telephone,,\r\n
// read from the chart bridge by member numbers. Text values are written as they are, except
// that one holding a comma, a double quote, CR or LF is quoted the CSV way ("a,b" and "say
// ""hi"""), so a value can never add a field or a line; the line grows with its values and
// is never cut.
#pragma once

#include <cstdint>
#include <string>

#include "platform/automation/dispatch.h"

namespace qor::tray {

// Member numbers of the bridge's classes that the record reads.
namespace members {
inline constexpr com::DISPID kRootPidnum = 6;
inline constexpr com::DISPID kRootGetPerson = 18;
inline constexpr com::DISPID kRootGetAddress = 19;
inline constexpr com::DISPID kRootReleaseReadOnlyLink = 54;
inline constexpr com::DISPID kRootInitReadOnly = 81;
inline constexpr com::DISPID kPersonName = 1;
inline constexpr com::DISPID kPersonKana = 2;
inline constexpr com::DISPID kPersonSex = 6;
inline constexpr com::DISPID kPersonGetInfo = 14;
inline constexpr com::DISPID kPersonGetBirth = 22;
inline constexpr com::DISPID kAddressText = 2;
inline constexpr com::DISPID kAddressTel = 3;
inline constexpr com::DISPID kAddressGetInfo = 10;
}  // namespace members

struct PatientValues {
  std::int32_t pidnum = 0;
  std::string kana;     // Shift-JIS
  std::string name;     // Shift-JIS
  std::int32_t birth[3] = {0, 0, 0};  // year, month, day as the chart gives them
  std::string address;  // Shift-JIS
  std::int32_t sex = 0;  // 0 male, anything else female
  std::string tel;      // Shift-JIS
};

// The record line for `values`.
std::string buildRecord(const PatientValues& values);

// Reads the values from a bound bridge root, in the chart's call order: person and address
// objects, their GetInfo, then sex, telephone, address, name, kana, birth date (day, month,
// year) and the patient number. False with `why` filled when the person or the address object
// cannot be had; a value that cannot be read stays empty (0 for numbers).
bool readPatient(com::IDispatch* root, PatientValues& values, std::string& why);

// Invokes member `id` with `args`; the result in `result`.
HRESULT invokeMember(com::IDispatch* object, com::DISPID id, std::uint16_t flags,
                     std::initializer_list<com::Variant> args, com::Variant* result);

}  // namespace qor::tray
