// SPDX-License-Identifier: GPL-3.0-or-later
// The texts the adapter link prints, exactly as the user sees them.
#pragma once

#include <string_view>

namespace tinyburn {

inline constexpr std::string_view kReceiveTimeoutMessage = "Timeout waiting for Byte";
inline constexpr std::string_view kWriteFailureMessage = "tty write failure";
inline constexpr std::string_view kIspEntryFailureMessage = "Cannot enable 5v program mode";

}  // namespace tinyburn
