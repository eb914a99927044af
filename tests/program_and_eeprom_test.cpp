// SPDX-License-Identifier: GPL-3.0-or-later
// A program and its EEPROM data, built with avr-gcc, onto every chip in each protocol it has:
// the flash in one run, the EEPROM in a second; and the EEPROM listed and tested.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "sim/chip_facts.h"
#include "sim/config.h"
#include "tests/support/program_and_eeprom.h"
#include "tests/support/run_program.h"
#include "tests/support/sim_run.h"

namespace {

using tbtest::ChipCase;
using tbtest::ChipConfig;
using tbtest::ExpectCleanRun;
using tbtest::InProtocol;
using tbtest::Protocol;
using tbtest::RandomImage;
using tbtest::RunOnSimulator;
using tbtest::SimRun;
using tinysim::ChipKind;
using tinysim::Config;
using Bytes = std::vector<uint8_t>;
using Strings = std::vector<std::string>;



std::string Line(ChipKind chip) {
  return tbtest::IdentificationLine(tbtest::FactoryIdentification(chip));
}

size_t EepromSize(ChipKind chip) { return tinysim::FactsOf(chip).eepromBytes; }

class ProgramAndEeprom : public testing::TestWithParam<ChipCase> {};

TEST_P(ProgramAndEeprom, BurnedFromTheElfInTwoRuns) {
  const auto [chip, protocol] = GetParam();
  tbtest::ExpectProgramAndEepromInTwoRuns(ChipConfig(chip), protocol,
                                          tbtest::SettingsProgram(chip).elf);
}

INSTANTIATE_TEST_SUITE_P(Chips, ProgramAndEeprom, testing::ValuesIn(tbtest::EveryChipCase()),
                         [](const auto& info) { return tbtest::ChipCaseName(info.param); });

// The .eep avr-objcopy makes of the same program serves the second run as well, on chips of
// each size and pin count.
TEST(ProgramAndEepromFromTheEep, BurnedInTwoRuns) {
  for (const ChipCase c : {ChipCase{ChipKind::kTiny13, Protocol::kIsp},
                           ChipCase{ChipKind::kTiny13, Protocol::kHv},
                           ChipCase{ChipKind::kTiny2313, Protocol::kIsp},
                           ChipCase{ChipKind::kTiny85, Protocol::kHv},
                           ChipCase{ChipKind::kTiny84, Protocol::kHv}}) {
    SCOPED_TRACE(tbtest::ChipCaseName(c));
    tbtest::ExpectProgramAndEepromInTwoRuns(ChipConfig(c.chip), c.protocol,
                                            tbtest::SettingsProgram(c.chip).eep);
  }
}

// -E -l lists the EEPROM and -E -t tests it, never the flash: the two memories hold different
// things, so a run that looked at the wrong one shows.
TEST(EepromListAndTest, LooksAtTheEepromOnly) {
  for (const ChipCase c : {ChipCase{ChipKind::kTiny2313, Protocol::kIsp},
                           ChipCase{ChipKind::kTiny85, Protocol::kIsp},
                           ChipCase{ChipKind::kTiny13, Protocol::kHv},
                           ChipCase{ChipKind::kTiny84, Protocol::kHv}}) {
    SCOPED_TRACE(tbtest::ChipCaseName(c));
    const Bytes data = RandomImage(EepromSize(c.chip), 63);
    Config config = ChipConfig(c.chip);
    config.flash = RandomImage(tbtest::FlashSize(c.chip), 64);
    config.eeprom = data;
    const SimRun listed = RunOnSimulator(config, InProtocol(c.protocol, {"-E", "-l"}));
    ExpectCleanRun(listed);
    EXPECT_EQ(listed.program.out, Line(c.chip) + tbtest::Listing(data));

    struct TestCase {
      Bytes flash;
      Bytes eeprom;
      const char* verdict;
      int status;
    };
    Bytes lastBitCleared(EepromSize(c.chip), 0xFF);
    lastBitCleared.back() = 0x7F;
    const TestCase tests[] = {
        // The flash full, the EEPROM erased: empty.
        {RandomImage(tbtest::FlashSize(c.chip), 65), {}, "empty", 0},
        // The other way round, down to one cleared bit in the first or the last byte.
        {{}, {0xFE}, "not empty", 1},
        {{}, lastBitCleared, "not empty", 1},
    };
    for (const TestCase& t : tests) {
      config.flash = t.flash;
      config.eeprom = t.eeprom;
      const SimRun tested = RunOnSimulator(config, InProtocol(c.protocol, {"-E", "-t"}));
      ExpectCleanRun(tested, t.status);
      EXPECT_EQ(tested.program.out, Line(c.chip) + t.verdict + "\n");
    }
  }
}

}  // namespace
