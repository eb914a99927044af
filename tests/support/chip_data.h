// SPDX-License-Identifier: GPL-3.0-or-later
// What the tests of every layer take about the chips: the two protocols, flash sizes and
// images to put into them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "sim/config.h"

namespace tbtest {

enum class Protocol { kIsp, kHv };

// "Isp" or "Hv", as test names and traces show it.
const char* ProtocolName(Protocol protocol);
inline void PrintTo(Protocol protocol, std::ostream* out) { *out << ProtocolName(protocol); }

// A chip and a protocol it has.
struct ChipCase {
  tinysim::ChipKind chip;
  Protocol protocol;
};
// The one list of chips for tests that run the same cases on every chip: each simulated chip in
// ISP, and in high voltage where it has the serial interface.
std::vector<ChipCase> EveryChipCase();
// "Tiny85Hv", as test names show it.
std::string ChipCaseName(const ChipCase& chipCase);
inline void PrintTo(const ChipCase& chipCase, std::ostream* out) {
  *out << ChipCaseName(chipCase);
}

// The size of the chip's flash in bytes.
size_t FlashSize(tinysim::ChipKind chip);

// A pseudo-random image from a fixed seed, the same on every machine, so a failure repeats.
std::vector<uint8_t> RandomImage(size_t size, uint32_t seed);

// A simulated chip of this kind holding `flash` (erased where it holds nothing).
tinysim::Config ChipConfig(tinysim::ChipKind kind, std::vector<uint8_t> flash = {});
// A run's arguments in this protocol: -p added for high voltage.
std::vector<std::string> InProtocol(Protocol protocol, std::vector<std::string> args);

}  // namespace tbtest
