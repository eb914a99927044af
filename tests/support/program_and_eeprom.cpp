// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/program_and_eeprom.h"

#include <gtest/gtest.h>

#include "sim/chip_facts.h"
#include "tests/support/sim_run.h"

namespace tbtest {

namespace {

std::vector<std::string> In(Protocol protocol, std::vector<std::string> args) {
  if (protocol == Protocol::kHv) args.push_back("-p");
  return args;
}

}  // namespace

ProgramFiles SettingsProgram(tinysim::ChipKind chip) {
  // "ATtiny85" -> "settings-t85"
  const std::string name = tinysim::FactsOf(chip).name;
  const std::string base = FixturePath("settings-t" + name.substr(name.find("tiny") + 4));
  return {base + ".elf", base + ".eep", ReadFileBytes(base + "-flash.bin"),
          ReadFileBytes(base + "-eeprom.bin")};
}

std::vector<uint8_t> WholeEeprom(tinysim::ChipKind chip, std::vector<uint8_t> start) {
  start.resize(tinysim::FactsOf(chip).eepromBytes, 0xFF);
  return start;
}

void ExpectProgramAndEepromInTwoRuns(const tinysim::Config& board, Protocol protocol,
                                     const std::string& eepromFile) {
  const tinysim::ChipKind chip = board.chip;
  const ProgramFiles program = SettingsProgram(chip);
  const std::string line = IdentificationLine(FactoryIdentification(chip));
  tinysim::Config config = board;
  config.flash = RandomImage(FlashSize(chip), 61);
  config.eeprom = RandomImage(tinysim::FactsOf(chip).eepromBytes, 62);

  // The erase clears the EEPROM too (EESAVE is unprogrammed from the factory); the EEPROM data
  // waits for the second run.
  const SimRun flash = RunOnSimulator(config, In(protocol, {"-e", "-w", program.elf}));
  ExpectCleanRun(flash);
  EXPECT_EQ(flash.program.out, line + "EEPROM data of " + program.elf +
                                   " not written: write it with -E -w " + program.elf + "\n");
  EXPECT_EQ(flash.flash, Whole(chip, program.flash));
  EXPECT_EQ(flash.eeprom, WholeEeprom(chip, {}));

  // Not yet written: an EEPROM verify must see that, or it did not look at the EEPROM.
  config.flash = flash.flash;
  config.eeprom = flash.eeprom;
  const SimRun early = RunOnSimulator(config, In(protocol, {"-E", "-v", eepromFile}));
  ExpectCleanRun(early, 1);
  // The erased EEPROM's first byte against the settings table's: the line names the EEPROM.
  EXPECT_EQ(early.program.out, line + std::to_string(program.eeprom.size()) +
                                   " byte different\nfirst difference at 0x0000: file" +
                                   Hex(program.eeprom[0]) + ", EEPROM ff\n");

  const SimRun eeprom = RunOnSimulator(config, In(protocol, {"-E", "-w", eepromFile}));
  ExpectCleanRun(eeprom);
  EXPECT_EQ(eeprom.program.out, line);
  EXPECT_EQ(eeprom.flash, Whole(chip, program.flash));
  EXPECT_EQ(eeprom.eeprom, WholeEeprom(chip, program.eeprom));

  config.eeprom = eeprom.eeprom;
  for (const std::vector<std::string>& verify :
       {std::vector<std::string>{"-v", program.elf}, {"-E", "-v", eepromFile}}) {
    const SimRun run = RunOnSimulator(config, In(protocol, verify));
    ExpectCleanRun(run);
    EXPECT_EQ(run.program.out, line) << verify.front();
  }
}

}  // namespace tbtest
