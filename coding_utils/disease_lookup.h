// The disease name of a stored disease code, looked up through the system's own provider:
// first in the clinic's disease table, then in the disease master.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qor::coding {

// The provider the lookup opens.
inline constexpr std::string_view kLookupConnection =
    "Provider=OledbprovForTABUR.OledbprovForTABUR.1;";

// The two statements of the lookup for disease kind `byId` and number `byNcode`. Only the
// two numbers are formatted into them ("0x%02x" and "%d"), so no caller text reaches the SQL.
std::string clinicQuery(std::uint8_t byId, std::int32_t byNcode);
std::string masterQuery(std::uint8_t byId, std::int32_t byNcode);

// The name (Shift-JIS) for raw code `value` (text form of the decoders: "0x" and six
// hexadecimal digits, the first byte the kind, the next two the number, big-endian).
// Empty when `value` is empty or neither table has the code. A failing data-access call
// shows its error description in a message box without a title; a failure of the first
// query goes on to the master, any other failure ends the lookup with the empty text.
std::string diseaseName(std::string_view value);

}  // namespace qor::coding
