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

inline constexpr std::string_view kDangerousStartupFuse = "Dangerous startup time fuse!";

inline constexpr std::string_view kFlashEmpty = "empty";
inline constexpr std::string_view kFlashNotEmpty = "not empty";
// Follows the count of differing bytes, whatever the count.
inline constexpr std::string_view kByteDifferent = " byte different";

}  // namespace tinyburn::driver_messages
