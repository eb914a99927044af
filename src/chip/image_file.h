// SPDX-License-Identifier: GPL-3.0-or-later
// The flash image file.
#pragma once

#include <cstdint>
#include <span>

namespace tinyburn {

// Fills image from the named file, a raw image or Intel HEX as its content tells, and pads it
// with 0xFF; ends the run when it cannot.
void LoadImage(std::span<const char> name, std::span<uint8_t> image);
// Creates or truncates the file and writes image[0 .. count - 1], as Intel HEX when the name
// ends in ".hex" or ".ihx" (either case); ends the run when it cannot.
void SaveImage(std::span<const char> name, std::span<const uint8_t> image, uint32_t count);

}  // namespace tinyburn
