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

// True when the content starts with ':' and its first line is a valid record; anything else is
// a raw image.
bool LooksLikeIntelHex(std::span<const uint8_t> content);

// Fills the whole image with 0xFF, then with the data records of the HEX file content. Every
// data byte must fall inside the image. Returns nothing on success; on an error the image holds
// what the records before it gave.
std::optional<IntelHexError> ParseIntelHex(std::span<const uint8_t> content,
                                           std::span<uint8_t> image);

// image[0 .. count - 1] as avr-objcopy writes Intel HEX: 16 data bytes a record, uppercase
// digits, CR LF line ends, address records only above 64 KB, then the end-of-file record.
// A count beyond the image is cut to it.
std::string FormatIntelHex(std::span<const uint8_t> image, uint32_t count);

// The one line that reports the error for the named file: "image.hex:12: bad checksum".
std::string IntelHexErrorLine(std::string_view fileName, const IntelHexError& error);

}  // namespace tinyburn
