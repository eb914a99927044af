// SPDX-License-Identifier: GPL-3.0-or-later
// What the tests of every layer take about the chips: the two protocols, flash sizes and
// images to put into them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

#include "sim/config.h"

namespace tbtest {

enum class Protocol { kIsp, kHv };

// "Isp" or "Hv", as test names and traces show it.
const char* ProtocolName(Protocol protocol);
inline void PrintTo(Protocol protocol, std::ostream* out) { *out << ProtocolName(protocol); }

// The size of the chip's flash in bytes.
size_t FlashSize(tinysim::ChipKind chip);

// A pseudo-random image from a fixed seed, the same on every machine, so a failure repeats.
std::vector<uint8_t> RandomImage(size_t size, uint32_t seed);

}  // namespace tbtest
