// SPDX-License-Identifier: GPL-3.0-or-later
// When a host byte took effect.
#pragma once

#include <limits>

namespace tinysim {

// A time that never comes.
inline constexpr double kNever = std::numeric_limits<double>::infinity();

// A server that looks at its tty now and then knows only that the byte came between its last
// look that found nothing and the read that found it; exact virtual times make both the same.
// Checks that the host was too quick use the widest gap the two allow, so that a late read never
// makes a correct host look wrong.
struct Stamp {
  double earliest = 0;
  double latest = 0;
};

}  // namespace tinysim
