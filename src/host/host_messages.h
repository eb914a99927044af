// SPDX-License-Identifier: GPL-3.0-or-later
// Everything the host layer prints of its own, exactly as it is printed: the frame of the
// progress line. The console prints only what it is given.
#pragma once

#include <string_view>

namespace tinyburn::host_messages {

// The progress line after its label: the bar, then the percentage, the count done of the total
// with its unit, and the seconds taken ("reading   [###...]  50%   512/1024 bytes  0.4 s").
inline constexpr std::string_view kBarOpen = " [";
inline constexpr char kBarDone = '#';
inline constexpr char kBarToDo = '.';
inline constexpr std::string_view kBarClose = "]";
// The percentage, the count done (padded to the total's width), the total, the unit, the seconds.
inline constexpr char kProgressFigures[] = " %3u%%  %s/%s %.*s  %.1f s";

}  // namespace tinyburn::host_messages
