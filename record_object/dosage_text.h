// The dosage text of a dosage instruction (kind 198): its packed values formatted by a
// printf-like format of at most 8 conversions, and a text parsed back into packed values by
// the same format. Texts and formats are Shift-JIS byte strings.
#pragma once

#include <string>
#include <string_view>

#include "record_object/packet.h"

namespace qor::record {

// The packed values of bytes 4-14 of `p`, value n formatted by conversion n of `format`
// ("%" [width] ["." decimals] one of c f i s; "%%" a literal percent sign) and substituted
// into the format text.
std::string formatDosageText(const Packet& p, std::string_view format);

// Parses `text` with `format` (each conversion reads one run of non-blank characters),
// packs each piece by its conversion's letter and replaces bytes 4-14 of `*p`. An empty text
// clears those bytes. False on any error, and `*p` is then unchanged.
bool parseDosageText(std::string_view text, std::string_view format, Packet* p);

}  // namespace qor::record
