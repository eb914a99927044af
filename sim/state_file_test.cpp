// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/state_file.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/run_program.h"

namespace {

using tinysim::ChipKind;
using tinysim::FactsOf;

// Each line names its item, values in lowercase hex; the flash and then the EEPROM to its last
// byte, 16 a line, a shorter line at the end. Only a chip with an extended fuse has its line.
TEST(StateFile, WritesOneItemALineWithTheWholeMemories) {
  tinysim::SimState state;
  state.lowFuse = 0x6A;
  state.highFuse = 0xFF;
  state.extendedFuse = 0xFE;
  state.lockBits = 0xFC;
  state.flash.assign(18, 0xFF);
  state.flash[0] = 0x09;
  state.flash[1] = 0xC0;
  state.flash[17] = 0xAB;
  state.eeprom.assign(20, 0xFF);
  state.eeprom[16] = 0x5A;
  const std::string memories =
      "flash 0000 09 c0 ff ff ff ff ff ff ff ff ff ff ff ff ff ff\n"
      "flash 0010 ff ab\n"
      "eeprom 0000 ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff\n"
      "eeprom 0010 5a ff ff ff\n";
  EXPECT_EQ(tinysim::StateText(FactsOf(ChipKind::kTiny13), state),
            "chip ATtiny13\n"
            "low-fuse 6a\n"
            "high-fuse ff\n"
            "lock fc\n" +
                memories);
  EXPECT_EQ(tinysim::StateText(FactsOf(ChipKind::kTiny85), state),
            "chip ATtiny85\n"
            "low-fuse 6a\n"
            "high-fuse ff\n"
            "extended-fuse fe\n"
            "lock fc\n" +
                memories);
}

TEST(StateFile, ReplacesAnOldFileAndReportsOneThatCannotBeWritten) {
  tbtest::TempDir dir;
  const std::string path = dir.File("state.txt");
  tbtest::WriteFileBytes(path, std::vector<unsigned char>(100, 'x'));
  ASSERT_TRUE(tinysim::SaveStateText(path, "lock ff\n"));
  EXPECT_EQ(tbtest::ReadFileBytes(path),
            (std::vector<unsigned char>{'l', 'o', 'c', 'k', ' ', 'f', 'f', '\n'}));
  EXPECT_FALSE(tinysim::SaveStateText(dir.path(), "lock ff\n"));
  EXPECT_FALSE(tinysim::SaveStateText(dir.File("no/such/dir/state.txt"), "lock ff\n"));
}

}  // namespace
