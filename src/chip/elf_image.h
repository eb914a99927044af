// SPDX-License-Identifier: GPL-3.0-or-later
// ELF program files as avr-gcc links them: the flash image their loadable segments give. Pure
// functions: no file access and nothing printed, so the image file code decides how to report.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tinyburn {

// What an ELF file holds besides its flash bytes.
struct ElfImageFacts {
  // One past the highest address of the image's memory given a byte other than 0xFF; 0 when
  // there is none.
  uint64_t extent = 0;
  // The chip the program was built for, in the order the chip reads its signature bytes.
  std::optional<std::array<uint8_t, 3>> signature;
  // The flash size of the device the program was linked for, from avr-gcc's device note.
  std::optional<uint64_t> deviceFlashBytes;
  // Bytes for the memory the image is not for: the EEPROM section of a flash image, or the
  // program of an EEPROM image.
  bool otherMemoryData = false;
};

// True when the content starts with the ELF magic: such a file is an ELF file or a broken one,
// never a raw image.
bool LooksLikeElf(std::span<const uint8_t> content);

// Fills the whole image with 0xFF, then with the bytes of the loadable segments in the image's
// memory at their physical addresses: the flash below the AVR data address space, or with
// `eeprom` the EEPROM section from its start. Bytes beyond the image are not stored but count
// in facts.extent. Returns the reason when the file cannot be used: malformed, not for the AVR,
// or holding fuse or lock data.
std::optional<std::string> ParseElfImage(std::span<const uint8_t> content, std::span<uint8_t> image,
                                         ElfImageFacts& facts, bool eeprom = false);

}  // namespace tinyburn
