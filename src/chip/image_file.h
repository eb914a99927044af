// SPDX-License-Identifier: GPL-3.0-or-later
// The image file of a memory: the flash or the EEPROM.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "chip/memory.h"

namespace tinyburn {

// What an image file held beyond the bytes that fit the array: what the caller needs to refuse
// an image before it touches the flash.
struct ImageFacts {
  // The memory the image was read for.
  MemoryKind memory = MemoryKind::kFlash;
  bool empty = false;  // the file had no bytes at all
  bool intelHex = false;
  // Bytes for the other memory: an EEPROM section beside a program, or a program beside the
  // EEPROM section.
  bool otherMemoryData = false;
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
// A file that ReadImageStream has read already is not read again.
ImageFacts LoadImage(std::string_view name, std::span<uint8_t> image,
                     MemoryKind memory = MemoryKind::kFlash);
// What LoadImage makes of a file's whole content, for a caller that reads the file itself and
// reports on its own: returns the line that says why the content is no image, and never ends
// the run.
std::optional<std::string> DecodeImage(std::string_view name, std::span<const uint8_t> content,
                                       std::span<uint8_t> image, ImageFacts& facts,
                                       MemoryKind memory = MemoryKind::kFlash);
// LoadImage refuses a longer file. An image for 8 KB of flash is some tens of KB in any format;
// anything far beyond is no image for these chips, and reading it whole (the format is told by
// all of it) must not exhaust memory.
inline constexpr size_t kImageFileLimitBytes = 16 * 1024 * 1024;
// Creates or truncates the file and writes image[0 .. count - 1], as Intel HEX when the name
// ends in ".hex" or ".ihx" (either case); ends the run when it cannot.
void SaveImage(std::string_view name, std::span<const uint8_t> image, uint32_t count);

// Reads the named image now, whole, when it is no regular file (standard input, a pipe), so that
// waiting for it never falls into a time the target is in programming mode; a regular file, or
// one that does not open, is left to LoadImage. Ends the run when the read fails.
void ReadImageStream(std::string_view name);
// Ends the run when SaveImage could not write a file of this name, before anything is read for
// it; creates and changes nothing.
void RefuseUnwritableImage(std::string_view name);

}  // namespace tinyburn
