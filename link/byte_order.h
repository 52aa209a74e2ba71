// Little-endian numbers in the bodies of the tools' own requests (verify, import, served
// directory, write groups): appended to a body, and read from one at a known position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qor::link {

inline void putU16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

inline void putU32(std::string& out, std::uint32_t v) {
  putU16(out, static_cast<std::uint16_t>(v & 0xFFFF));
  putU16(out, static_cast<std::uint16_t>(v >> 16));
}

// The `bytes`-byte number at `at` (the caller has checked that `in` holds it).
inline std::uint32_t getU(std::string_view in, std::size_t at, std::size_t bytes) {
  std::uint32_t v = 0;
  for (std::size_t i = bytes; i-- > 0;) v = (v << 8) | static_cast<std::uint8_t>(in[at + i]);
  return v;
}

}  // namespace qor::link
