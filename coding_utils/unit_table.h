// The dosage-unit table with its two display modes, and the parent code of an examination
// item. Texts are Shift-JIS byte strings.
#pragma once

#include <cstdint>
#include <string>

namespace qor::coding {

// The unit mode shared by every object of the library in the process (initially 0). Mode 1
// shows the first name column of the unit table, every other value the second.
std::int16_t unitMode();
void setUnitMode(std::int16_t mode);

// The number of entries of the unit table (73).
std::int16_t unitCount();

// The name of the first entry whose code is `code`, in the current mode, cut to
// `charLen` - 1 bytes (`charLen` is the size of a caller's buffer with its terminating
// zero; the cut counts bytes and may split a double-byte character). Empty for a code that
// is not in the table and for `charLen` below 2.
std::string unitName(std::int32_t code, std::int32_t charLen);

// The entry at `position`: its code into `code` and its name as unitName gives it. Outside
// 0 <= position < unitCount() the code is 0 and the name empty.
std::string unitNameAt(std::int32_t position, std::int16_t& code, std::int32_t charLen);

// The parent of examination item (`id3`, `ncode`): kind id3 - 100 and the code rounded down
// to a multiple of 200, replaced by a fixed parent for the bands of kind 171.
struct KensaParent {
  std::int16_t id3 = 0;
  std::int32_t ncode = 0;
};
KensaParent kensaParent(std::int16_t id3, std::int32_t ncode);

}  // namespace qor::coding
