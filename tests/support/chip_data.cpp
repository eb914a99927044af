// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/chip_data.h"

#include <random>

#include "sim/chip_facts.h"

namespace tbtest {

// Supplies chip names, sizes and repeatable images to the tests, taking flash sizes from the
// simulator's own facts so that both agree.
const char* ProtocolName(Protocol protocol) { return protocol == Protocol::kHv ? "Hv" : "Isp"; }

size_t FlashSize(tinysim::ChipKind chip) { return tinysim::FactsOf(chip).flashBytes; }

std::vector<uint8_t> RandomImage(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<uint8_t> image(size);
  // The standard fixes std::mt19937's sequence but not that of its distributions, hence the plain
  // mask.
  for (uint8_t& byte : image) byte = static_cast<uint8_t>(generator() & 0xFF);
  return image;
}

}  // namespace tbtest
