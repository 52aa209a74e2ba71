// Quantities in billing units: an element's stored quantity converted with the factor of its
// medicine, asked of the master-data server "KORIN32.QOROLEDBMAIN" once per medicine and kept
// in a cache of 500 entries.
#pragma once

#include <cstddef>
#include <cstdint>

#include "record_object/packet.h"

namespace qor::record {

class CExcVol {
 public:
  static constexpr std::size_t kCacheSize = 500;

  // Forgets every cached factor (a successful CreateRowset, CloseDbf).
  void clear();

  // The quantity of the element packet `p` in billing units (the caller answers 0 when
  // there is no current element).
  float GetVolTanniHosei(const Packet& p);
};

}  // namespace qor::record
