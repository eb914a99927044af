// SPDX-License-Identifier: GPL-3.0-or-later
// Everything the adapter link prints, exactly as it is printed.
#pragma once

#include <string_view>

namespace tinyburn::link_messages {

inline constexpr std::string_view kReceiveTimeout = "Timeout waiting for Byte";
inline constexpr std::string_view kWriteFailure = "tty write failure";
inline constexpr std::string_view kIspEntryFailure = "Cannot enable 5v program mode";

}  // namespace tinyburn::link_messages
