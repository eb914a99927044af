// SPDX-License-Identifier: GPL-3.0-or-later
#include "chip/flash.h"

#include "chip/chip_operations.h"
#include "chip/pin_stream_link.h"
#include "chip/protocol.h"

namespace tinyburn {

void ReadFlash(int32_t port, uint32_t firstWord, uint32_t lastWord, std::span<uint8_t> buffer) {
  PinStreamLink link(port);
  // Only the unit of the memory matters to a read.
  Memory flash;
  MakeChipOperations(parallelMode, link)->ReadMemory(flash, firstWord, lastWord, buffer);
}

void WriteFlash(int32_t port, const ChipRow& chip, uint32_t lastByte,
                std::span<const uint8_t> image) {
  PinStreamLink link(port);
  MakeChipOperations(parallelMode, link)->WriteMemory(FlashOf(chip), lastByte, image);
}

}  // namespace tinyburn
