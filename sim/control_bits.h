// SPDX-License-Identifier: GPL-3.0-or-later
// The bits of the adapter's control value: what it drives onto the target's supply and RESET.
#pragma once

#include <cstdint>

namespace tinysim {

inline constexpr uint8_t kControlResetLow = 0x04;     // RESET held low
inline constexpr uint8_t kControlHighVoltage = 0x08;  // 12 V switched onto RESET
inline constexpr uint8_t kControlPower = 0x10;        // the target's supply on

}  // namespace tinysim
