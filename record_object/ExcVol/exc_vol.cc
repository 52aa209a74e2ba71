#include "record_object/ExcVol/exc_vol.h"

namespace qor::record {

void CExcVol::clear() {}

float CExcVol::GetVolTanniHosei(const Packet&) { return 0.0f; }

}  // namespace qor::record
