// SPDX-License-Identifier: GPL-3.0-or-later
// The bits of the adapter's control value: what it drives onto the target's supply and RESET.
#pragma once

#include <cstdint>

#include "adapter/wire.h"

namespace tinysim {

inline constexpr uint8_t kControlResetLow = tinyburn::wire::kControlBitResetLow;
inline constexpr uint8_t kControlHighVoltage = tinyburn::wire::kControlBit12V;
inline constexpr uint8_t kControlPower = tinyburn::wire::kControlBitSupply;

}  // namespace tinysim
