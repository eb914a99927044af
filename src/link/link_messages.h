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
// Our adapter's engine: an answer frame that fails its checks is never taken as data.
inline constexpr std::string_view kEngineBadCrc = "Adapter engine: answer with a bad CRC";
inline constexpr std::string_view kEngineMalformed = "Adapter engine: malformed answer";
inline constexpr std::string_view kEngineOutOfOrder = "Adapter engine: answer out of order";
// Bytes that start no frame: a board that reset answers our frames as plain bytes.
inline constexpr std::string_view kEngineNotAFrame =
    "Adapter engine: bytes outside a frame (was the adapter reset?)";
inline constexpr std::string_view kEngineNoAnswer =
    "Adapter engine: no answer (was the adapter reset?)";
// A command that would have clocked an unpowered chip.
inline constexpr std::string_view kEngineUnpowered = "Adapter engine: the target's supply is off";
// The adapter saw our command damaged or did not know it.
inline constexpr std::string_view kEngineRefused = "Adapter engine: command refused";

}  // namespace tinyburn::link_messages
