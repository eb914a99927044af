// SPDX-License-Identifier: GPL-3.0-or-later
// avr-gcc's address spaces, as its ELF files and avr-objcopy's HEX files place them: the flash
// from 0, the data space from 0x800000, and above that the sections that hold no program.
#pragma once

#include <cstdint>

namespace tinyburn {

inline constexpr uint64_t kDataSpaceBase = 0x800000;
inline constexpr uint64_t kEepromBase = 0x810000;
inline constexpr uint64_t kFuseBase = 0x820000;
inline constexpr uint64_t kLockBase = 0x830000;
inline constexpr uint64_t kSignatureBase = 0x840000;

// Where an image for the memory lies in these spaces.
inline constexpr uint64_t SectionBase(bool eeprom) { return eeprom ? kEepromBase : 0; }

}  // namespace tinyburn
