// The dosage text of a dosage instruction (kind 198): its packed values formatted by a
// printf-like format of at most 8 conversions, and a text parsed back into packed values by
// the same format. Texts and formats are Shift-JIS byte strings.
//
// A conversion is "%" [width] ["." decimals] and one of the letters c f i s; "%%" is a
// literal percent sign, and a "%" that starts no conversion is kept as text. Widths and
// decimals above 255 count as 255.
//
// Reading formats each value by its stored size (the letter does not matter):
//   1 byte (signed)  decimal integer, right-aligned to the width when one is given;
//   2 bytes (signed) with width and decimals: value / 10^decimals as a decimal fraction,
//                    else a decimal integer right-aligned to the width when one is given;
//   4 bytes (single) a decimal fraction with the decimals (2 when none) in the width; without
//                    a width, width 5 and 2 decimals.
// A decimal fraction shows at least 1 decimal from magnitude 0.1 up, 2 from 0.01, 3 from
// 0.001, 4 from 0.0001 and 5 from 0.00001 (more when asked for); a fraction of all zeros is
// dropped; a magnitude below 0.00001 prints "0"; it is right-aligned in width - 1 characters.
// A conversion without a value prints nothing.
//
// Writing reads one run of non-blank characters per conversion (the run also ends where the
// next word of the format's text starts in it, so "3回" read by "%c回" gives "3") and packs
// it by the letter:
//   c  1 byte: the leading integer, 0-127;
//   i  2 bytes: with decimals d, the leading number x 10^d + 0.1 truncated, 0-32767; without,
//      the leading integer, 0-32767;
//   f  4-byte single: the leading number, finite and not negative;
//   s  a text with a decimal point as f; else the leading integer as 1 byte when 0-127, as 2
//      bytes when its magnitude exceeds 127 (up to 32767); -127 to -1 are refused.
// The list of values ends where the text ends; values that do not fit in the nine bytes after
// the descriptor are not stored. Blanks in the text before format text are skipped; other
// format text must match the text, except after the last conversion, where the rest of the
// text is not looked at. A ninth value is refused.
#pragma once

#include <string>
#include <string_view>

#include "record_object/packet.h"

namespace qor::record {

// What a refused dosage text shows, and the title of its message box (UTF-8).
inline constexpr const char* kDosageTextMismatchUtf8 = "NomikataStringとそのformatは合わない";
inline constexpr const char* kDosageTextMismatchTitle = "DealObject:SetNomiString";

// The packed values of bytes 4-14 of `p`, value n formatted by conversion n of `format`
// ("%" [width] ["." decimals] one of c f i s; "%%" a literal percent sign) and substituted
// into the format text.
std::string formatDosageText(const Packet& p, std::string_view format);

// Parses `text` with `format` (each conversion reads one run of non-blank characters),
// packs each piece by its conversion's letter and replaces bytes 4-14 of `*p`. An empty text
// clears those bytes. False on any error, and `*p` is then unchanged.
bool parseDosageText(std::string_view text, std::string_view format, Packet* p);

// parseDosageText for a property put: on an error it also shows the mismatch message with
// its title through the message-box sink.
bool setDosageText(std::string_view text, std::string_view format, Packet* p);

}  // namespace qor::record
