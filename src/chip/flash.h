// SPDX-License-Identifier: GPL-3.0-or-later
// Flash read and page write on a port, in the protocol parallelMode selects.
#pragma once

#include <cstdint>
#include <span>

#include "chip/chip_table.h"

namespace tinyburn {

// Words firstWord..lastWord (inclusive) into buffer[2w] (low byte) and buffer[2w + 1]; other
// elements stay as they were, and words that do not fit in the buffer are not read.
void ReadFlash(int32_t port, uint32_t firstWord, uint32_t lastWord, std::span<uint8_t> buffer);
// Writes image[0 .. n - 1] page by page in the chip's page size and load form, where trailing
// 0xFF bytes up to lastByte are left out and an odd n grows to a whole word (a high byte beyond
// the image counts as 0xFF). Writes nothing at all when bytes 0 .. lastByte are all 0xFF.
void WriteFlash(int32_t port, const ChipRow& chip, uint32_t lastByte,
                std::span<const uint8_t> image);

}  // namespace tinyburn
