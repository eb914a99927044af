// SPDX-License-Identifier: GPL-3.0-or-later
// A program and its EEPROM data as avr-gcc builds them, burned in the two runs a user makes:
// the flash from the ELF file, then the EEPROM from the same ELF file or its .eep.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/config.h"
#include "tests/support/chip_data.h"

namespace tbtest {

// The settings program built for one chip: its ELF and .eep files, and the flash and EEPROM
// bytes avr-objcopy takes out of the ELF.
struct ProgramFiles {
  std::string elf;
  std::string eep;
  std::vector<uint8_t> flash;
  std::vector<uint8_t> eeprom;
};
ProgramFiles SettingsProgram(tinysim::ChipKind chip);

// The chip's whole EEPROM with these bytes from address 0 and erased bytes after them.
std::vector<uint8_t> WholeEeprom(tinysim::ChipKind chip, std::vector<uint8_t> start);

// Over a chip holding other data in both memories (`board` gives the chip and the adapter):
// run 1 `-e -w ELF` burns the flash and says the EEPROM data was not written; run 2
// `-E -w eepromFile` writes the EEPROM; then `-v ELF` and `-E -v eepromFile` pass, and the chip
// holds both images.
void ExpectProgramAndEepromInTwoRuns(const tinysim::Config& board, Protocol protocol,
                                     const std::string& eepromFile);

}  // namespace tbtest
