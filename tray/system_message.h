// The system's message text for an error code, in the neutral language, as the fatal-error
// path shows it.
#pragma once

#include <cstdint>
#include <string>

namespace qor::tray {

std::string systemMessageText(std::uint32_t code);

}  // namespace qor::tray
