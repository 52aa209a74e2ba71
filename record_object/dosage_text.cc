#include "record_object/dosage_text.h"

namespace qor::record {

std::string formatDosageText(const Packet&, std::string_view) { return {}; }

bool parseDosageText(std::string_view, std::string_view, Packet*) { return false; }

}  // namespace qor::record
