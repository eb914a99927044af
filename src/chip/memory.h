// SPDX-License-Identifier: GPL-3.0-or-later
// The chip's two memories a run reads and writes as images: the flash and the EEPROM. Both are
// read in units and written page by page; they differ in their size, their unit, their
// instructions and what a write does to a cell.
#pragma once

#include <cstdint>

#include "chip/chip_table.h"

namespace tinyburn {

enum class MemoryKind : uint8_t { kFlash, kEeprom };

struct Memory {
  MemoryKind kind = MemoryKind::kFlash;
  uint32_t bytes = 0;
  uint32_t pageBytes = 0;
  // What one address names: a word of the flash, a byte of the EEPROM.
  uint32_t unitBytes = 2;
  // Only the flash is left erased by a chip erase before every burn, so trailing erased bytes
  // need not be written.
  bool skipsTrailingErased = true;
  HvPageLoad hvPageLoad = HvPageLoad::kFiveFrames;
};

inline Memory FlashOf(const ChipRow& chip) {
  return {MemoryKind::kFlash, chip.flashBytes, 2 * chip.pageWords, 2, true, chip.hvPageLoad};
}

inline Memory EepromOf(const ChipRow& chip) {
  return {MemoryKind::kEeprom, chip.eepromBytes, chip.eepromPageBytes, 1, false, chip.hvPageLoad};
}

}  // namespace tinyburn
