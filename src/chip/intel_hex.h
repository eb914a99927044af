// SPDX-License-Identifier: GPL-3.0-or-later
// Intel HEX images: recognising, parsing and writing them. Pure functions: no file access and
// nothing printed, so the image file code decides how to report.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tinyburn {

// What is wrong with a HEX file, and where.
struct IntelHexError {
  uint32_t line = 0;  // counted from 1
  std::string message;
};

// True when the first character other than a blank or a line end is ':' and every byte is
// printable text, a tab or a line end: a file of that shape is HEX even when its first line is
// broken, since no program for these chips is such text.
bool LooksLikeIntelHex(std::span<const uint8_t> content);

// Fills the whole image with 0xFF, then with the data records of the HEX file content. Without
// `extent`, every data byte must fall inside the image. With it, data beyond the image (but
// below the fuse, lock and signature sections) is not stored, as are the EEPROM section's records, and *extent becomes one
// past the highest address given a byte other than 0xFF, 0 when there is none. Returns nothing
// on success; on an error the image holds what the records before it gave.
std::optional<IntelHexError> ParseIntelHex(std::span<const uint8_t> content,
                                           std::span<uint8_t> image, uint64_t* extent = nullptr);

// Where the image lies among avr-gcc's address spaces, for a caller that takes the image out of
// a whole program's records: `base` 0 for the flash, the EEPROM section's base for the EEPROM.
// With `extent`, records of the other memory are passed over (but fuse, lock and signature
// records are errors), and *eepromSeen tells whether any record lay in the EEPROM section.
struct IntelHexWindow {
  uint64_t base = 0;
  uint64_t* extent = nullptr;
  bool* eepromSeen = nullptr;
};
std::optional<IntelHexError> ParseIntelHex(std::span<const uint8_t> content,
                                           std::span<uint8_t> image, const IntelHexWindow& window);

// image[0 .. count - 1] as avr-objcopy writes Intel HEX: 16 data bytes a record, uppercase
// digits, CR LF line ends, address records only above 64 KB, then the end-of-file record.
// A count beyond the image is cut to it.
std::string FormatIntelHex(std::span<const uint8_t> image, uint32_t count);

// The one line that reports the error for the named file: "image.hex:12: bad checksum".
std::string IntelHexErrorLine(std::string_view fileName, const IntelHexError& error);

}  // namespace tinyburn
