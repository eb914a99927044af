// SPDX-License-Identifier: GPL-3.0-or-later
// The flash image file.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace tinyburn {

// What an image file held beyond the bytes that fit the array: what the caller needs to refuse
// an image before it touches the flash.
struct ImageFacts {
  bool empty = false;  // the file had no bytes at all
  // One past the highest address given a byte other than 0xFF, beyond the array too; 0 when
  // there is none.
  uint64_t extent = 0;
  // The chip an ELF file was built for, in the order the chip reads its signature bytes.
  std::optional<std::array<uint8_t, 3>> signature;
  // An ELF file's own device's flash size, where the file names it.
  std::optional<uint64_t> deviceFlashBytes;
};

// Fills image from the named file, a raw image, Intel HEX or ELF as its content tells, and pads
// it with 0xFF; ends the run when it cannot, and for a name ending in ".hex" or ".ihx" whose
// content is no Intel HEX (nor ELF).
ImageFacts LoadImage(std::span<const char> name, std::span<uint8_t> image);
// Creates or truncates the file and writes image[0 .. count - 1], as Intel HEX when the name
// ends in ".hex" or ".ihx" (either case); ends the run when it cannot.
void SaveImage(std::span<const char> name, std::span<const uint8_t> image, uint32_t count);

}  // namespace tinyburn
