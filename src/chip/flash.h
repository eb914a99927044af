// Flash read and page write, in the ISP and the high-voltage form.
#pragma once

#include <cstdint>
#include <span>

namespace tinyburn {

// Words firstWord..lastWord (inclusive) into buffer[2w] (low byte) and buffer[2w + 1].
void ReadFlash(int32_t port, uint32_t firstWord, uint32_t lastWord, std::span<uint8_t> buffer);
// Writes image[0 .. n - 1], where trailing 0xFF bytes up to lastByte are left out.
void WriteFlash(int32_t port, uint32_t lastByte, std::span<const uint8_t> image);

}  // namespace tinyburn
