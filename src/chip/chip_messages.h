// SPDX-License-Identifier: GPL-3.0-or-later
// Everything the chip operations and the image file code print or report, exactly as it is
// printed.
#pragma once

#include <string_view>

namespace tinyburn::chip_messages {

// The ready poll of a write that never ends.
inline constexpr std::string_view kStaysBusy =
    "waiting forever for flash write ready signal.... aborted";

// The image file. Each is followed by the file name on the same line.
inline constexpr std::string_view kFileNotFound = "file not found: ";
// An image that is there but does not open, and a name a read could not save to: the reason
// follows the name in parentheses.
inline constexpr std::string_view kFileOpenFailure = "file open failure: ";
inline constexpr std::string_view kFileReadFailure = "file read failure: ";
inline constexpr std::string_view kFileWriteFailure = "file write failure: ";
inline constexpr std::string_view kFileTooLarge = "file too large: ";
inline constexpr std::string_view kNotIntelHex = "not an Intel HEX file: ";

// What is wrong with a file's content follows its name ("image.elf: not an AVR program"), and for
// Intel HEX its line number ("image.hex:12: bad checksum").
inline constexpr std::string_view kLineAfterName = ":";
inline constexpr std::string_view kReasonAfterName = ": ";
inline constexpr std::string_view kReasonOpen = " (";
inline constexpr std::string_view kReasonClose = ")";

// Intel HEX.
inline constexpr std::string_view kBadChecksum = "bad checksum";
inline constexpr std::string_view kBadCharacter = "bad character";
inline constexpr std::string_view kShortRecord = "short record";
inline constexpr std::string_view kLongRecord = "record longer than its byte count";
inline constexpr std::string_view kUnknownType = "unknown record type ";  // and the type
inline constexpr std::string_view kBadByteCount =
    "wrong byte count for record type ";  // and the type
inline constexpr std::string_view kMissingEnd = "missing end-of-file record";
inline constexpr std::string_view kAfterEnd = "data after end-of-file record";
// "data outside the 1 KB flash image at address 0x0400": the size in whole kilobytes, or else
// in bytes ("the 1000-byte flash image").
inline constexpr std::string_view kOutside = "data outside the ";
inline constexpr std::string_view kKilobytes = " KB";
inline constexpr std::string_view kBytesLong = "-byte";
inline constexpr std::string_view kOutsideAt = " flash image at address 0x";
inline constexpr std::string_view kSectionHint =
    " (EEPROM, fuse or signature section: leave it out with avr-objcopy -j .text -j .data)";

// ELF.
inline constexpr std::string_view kMalformedHeader = "malformed ELF header";
inline constexpr std::string_view kNotAvr = "not an AVR program";
inline constexpr std::string_view kMalformedProgramHeaders = "malformed ELF program headers";
inline constexpr std::string_view kSegmentOutside = "ELF segment beyond the end of the file";
inline constexpr std::string_view kMalformedSectionHeaders = "malformed ELF section headers";
inline constexpr std::string_view kSectionOutside = "ELF section beyond the end of the file";
inline constexpr std::string_view kNoSegments =
    "no loadable segments (an object file? link it first)";
// "fuse section at address 0x820000" and the hint for that section.
inline constexpr std::string_view kFuseSection = "fuse";
inline constexpr std::string_view kLockSection = "lock";
inline constexpr std::string_view kSectionAt = " section at address 0x";
inline constexpr std::string_view kFuseHint =
    " (write the fuses with -f and -F: leave it out with avr-objcopy -R .fuse)";
inline constexpr std::string_view kLockHint =
    " (write the lock bits with -L: leave it out with avr-objcopy -R .lock)";

}  // namespace tinyburn::chip_messages
