// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/chip_data.h"

#include <random>
#include <utility>

#include "sim/chip_facts.h"

namespace tbtest {

// Derives the chip tests' cases, names and sizes from the simulator's own chip facts, so a chip
// added to AllChips gets its cases without a change here.
const char* ProtocolName(Protocol protocol) { return protocol == Protocol::kHv ? "Hv" : "Isp"; }

std::vector<ChipCase> EveryChipCase() {
  std::vector<ChipCase> cases;
  for (const tinysim::ChipFacts& facts : tinysim::AllChips()) {
    cases.push_back({facts.kind, Protocol::kIsp});
    if (facts.hvSerial != tinysim::HvWordLoad::kNone) cases.push_back({facts.kind, Protocol::kHv});
  }
  return cases;
}

std::string ChipCaseName(const ChipCase& chipCase) {
  // "ATtiny85" -> "Tiny85"
  const std::string name = tinysim::FactsOf(chipCase.chip).name;
  // The search is case-sensitive and passes over the capital T: in "ATtiny85" it stops at index 2,
  // leaving "iny85", which makes "Tiny85Hv" in high voltage.
  return "T" + name.substr(name.find('t') + 1) + ProtocolName(chipCase.protocol);
}

size_t FlashSize(tinysim::ChipKind chip) { return tinysim::FactsOf(chip).flashBytes; }

std::vector<uint8_t> RandomImage(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<uint8_t> image(size);
  // Takes the generator's low byte directly: the standard fixes mt19937's output, but not that of
  // its distributions.
  for (uint8_t& byte : image) byte = static_cast<uint8_t>(generator() & 0xFF);
  return image;
}

tinysim::Config ChipConfig(tinysim::ChipKind kind, std::vector<uint8_t> flash) {
  tinysim::Config config;
  config.chip = kind;
  config.flash = std::move(flash);
  return config;
}

std::vector<std::string> InProtocol(Protocol protocol, std::vector<std::string> args) {
  if (protocol == Protocol::kHv) args.push_back("-p");
  return args;
}

}  // namespace tbtest
