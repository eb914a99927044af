// SPDX-License-Identifier: GPL-3.0-or-later
// Everything the adapter link prints, exactly as it is printed.
#pragma once

#include <string_view>

namespace tinyburn::link_messages {

inline constexpr std::string_view kReceiveTimeout = "Timeout waiting for Byte";
inline constexpr std::string_view kWriteFailure = "tty write failure";
// A read of the tty failed as it does once the adapter is unplugged.
inline constexpr std::string_view kAdapterGone = "Adapter went away: tty read failure";
// The tty refused the adapter's line settings.
inline constexpr std::string_view kSettingsFailure = "tty settings failure";
inline constexpr std::string_view kIspEntryFailure = "Cannot enable 5v program mode";

}  // namespace tinyburn::link_messages
