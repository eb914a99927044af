// SPDX-License-Identifier: GPL-3.0-or-later
// Everything the operation driver prints, exactly as it is printed.
#pragma once

#include <string_view>

namespace tinyburn::driver_messages {

inline constexpr std::string_view kProgrammerSilent = "Programmer does not answer";

// The identification line, in the order of its pieces; the chip texts are in the chip table.
inline constexpr std::string_view kSignatureLabel = "signature:";
inline constexpr std::string_view kOverridingSignature =
    " (overriding signature test, guess flashsize 1k)";
inline constexpr std::string_view kNoSignatureMatch = " no signature match!";
inline constexpr std::string_view kCalibrateLabel = "  calibrate:";
inline constexpr std::string_view kLockLabel = "  lock:";
inline constexpr std::string_view kFuseLowLabel = "  fuses(low):";
inline constexpr std::string_view kFuseHighLabel = "  fuses(high):";

inline constexpr std::string_view kChipLocked =
    "Chip is locked: only an erase (-e) clears the lock";

inline constexpr std::string_view kDangerousStartupFuse = "Dangerous startup time fuse!";
inline constexpr std::string_view kDangerousHighFuse =
    "Dangerous high fuse: RSTDISBL or DWEN shuts out serial programming for good!";
inline constexpr std::string_view kHighVoltageOnly =
    "RESET pin given up: only -p can reach the chip from now on";
inline constexpr std::string_view kDangerousClockFuse =
    "Dangerous clock fuse: 128 kHz with CKDIV8 (16 kHz) is too slow for this programmer!";
inline constexpr std::string_view kSlowClockHighVoltageOnly =
    "Clock at 16 kHz: only -p can reach the chip from now on";

// The refused images: each followed by the file name, and the sizes or chips in parentheses.
inline constexpr std::string_view kEmptyImage = "empty image file: ";
inline constexpr std::string_view kOtherChipImage = "image built for another chip: ";
inline constexpr std::string_view kOtherChipIs = ", this chip is ";
inline constexpr std::string_view kImageTooLarge = "image larger than the flash: ";
inline constexpr std::string_view kImageBytesFlash = " bytes, flash ";

inline constexpr std::string_view kFlashEmpty = "empty";
inline constexpr std::string_view kFlashNotEmpty = "not empty";
// Follows the count of differing bytes, whatever the count.
inline constexpr std::string_view kByteDifferent = " byte different";

}  // namespace tinyburn::driver_messages
