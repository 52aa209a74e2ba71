// Decoders that turn raw field values of the clinic tables into display text, and the
// conversions between time values and their local calendar fields. Texts are Shift-JIS.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qor::coding {

// Longest decoded text in bytes.
constexpr std::size_t kMaxDecodedBytes = 199;

// A raw value given as text: "0x" followed by pairs of hexadecimal digits (one byte a pair;
// reading stops at the first pair that is not two digits), or a decimal integer taken as a
// 32-bit value and stored as its bytes from the lowest up to the first zero byte, followed
// by that zero byte. Empty text gives no bytes.
std::vector<std::uint8_t> parseRawValue(std::string_view text);

// The decoders. `format` replaces the default pattern when it is not empty (date: tokens
// yyyy yy mm m " m" dd d " d", default "yyyy/mm/dd"; time: hh h " h" mm m " m" ss s " s"
// "(am/pm)", default "hh:mm"). An empty `value` gives the empty text; every result is cut
// to kMaxDecodedBytes bytes without splitting a double-byte character.
std::string decodeDate(std::string_view value, std::string_view format);
std::string decodeMonth(std::string_view value, std::string_view format);
std::string decodeDay(std::string_view value, std::string_view format);
std::string decodeTime(std::string_view value, std::string_view format);
std::string decodeFamilyList(std::string_view value, std::string_view format);
std::string decodeHex(std::string_view value, std::string_view format);
std::string decodePercentage(std::string_view value, std::string_view format);
std::string decodeVisit(std::string_view value, std::string_view format);

// Decodes by the table and field a value came from (names compared without regard to
// case; an empty table name matches any table). No known field gives the empty text.
std::string decodeField(std::string_view table, std::string_view field, std::string_view value,
                        std::string_view format);
// 1 when decodeField knows the field, else 0.
std::int32_t isDecodeRequired(std::string_view table, std::string_view field);

// The local calendar fields of a time value (seconds since 1970-01-01 00:00 UTC), as the C
// library's local-time conversion gives them; every field 0 when it cannot convert.
enum class TimeField { sec, min, hour, mday, mon, year, wday, yday, isdst };
std::int32_t timeField(std::int32_t timeValue, TimeField field);

// The C library's local time to time value conversion (fields out of range are normalised,
// wday and yday ignored, a negative isdst lets the conversion decide); -1 when the time
// cannot be represented as a 32-bit time value.
std::int32_t timeFromFields(std::int32_t sec, std::int32_t min, std::int32_t hour,
                            std::int32_t mday, std::int32_t mon, std::int32_t year,
                            std::int32_t isdst);

}  // namespace qor::coding
