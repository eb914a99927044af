// SPDX-License-Identifier: GPL-3.0-or-later
// A program and its EEPROM data, built with avr-gcc, burned in two runs through the adapter
// firmware on a simulated ATmega328P: one chip for each of the firmware's ways in.
#include <gtest/gtest.h>

#include <string>

#include "sim/config.h"
#include "tests/support/chip_data.h"
#include "tests/support/program_and_eeprom.h"

namespace {

using tbtest::ChipCase;
using tbtest::Protocol;
using tinysim::ChipKind;

class FirmwareProgramAndEeprom : public testing::TestWithParam<ChipCase> {};

TEST_P(FirmwareProgramAndEeprom, BurnedFromTheElfInTwoRuns) {
  const auto [chip, protocol] = GetParam();
  tinysim::Config board;
  board.chip = chip;
  board.adapterElf = TINYBURN_ADAPTER_ELF;
  tbtest::ExpectProgramAndEepromInTwoRuns(board, protocol, tbtest::SettingsProgram(chip).elf);
}

// ISP on an 8-pin and a 20-pin chip; high voltage with the 8-pin and the 14-pin word load.
INSTANTIATE_TEST_SUITE_P(Chips, FirmwareProgramAndEeprom,
                         testing::Values(ChipCase{ChipKind::kTiny85, Protocol::kIsp},
                                         ChipCase{ChipKind::kTiny85, Protocol::kHv},
                                         ChipCase{ChipKind::kTiny84, Protocol::kHv},
                                         ChipCase{ChipKind::kTiny2313, Protocol::kIsp}),
                         [](const auto& info) { return tbtest::ChipCaseName(info.param); });

}  // namespace
