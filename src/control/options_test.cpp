// SPDX-License-Identifier: GPL-3.0-or-later
#include "control/options.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "chip/protocol.h"
#include "host/arguments.h"

namespace tinyburn {
namespace {

// As the main program does it: parallelMode is cleared before the parse.
void Parse(std::vector<std::string> arguments) {
  // Puts argumentIndex back to 0 too, so a second parse in one test starts at the first argument.
  SetArgumentsForTest(std::move(arguments));
  // The parser sets parallelMode on -p and never clears it, so without this a -p of an earlier
  // case would show up as 'p' in the next.
  parallelMode = false;
  ParseCommandLine();
}

// The switches that are set, as their letters in a fixed order.
std::string SetSwitches() {
  std::string letters;
  const auto add = [&](bool set, char letter) {
    if (set) letters += letter;
  };
  add(parallelMode, 'p');
  add(options.testEmpty, 't');
  add(options.eraseFlash, 'e');
  add(options.burnFile, 'w');
  add(options.listFlash, 'l');
  add(options.verifyFile, 'v');
  add(options.readToFile, 'r');
  add(options.overrideSignature, 'o');
  add(options.writeFuseLow, 'f');
  add(options.writeFuseHigh, 'F');
  add(options.writeFuseExtended, 'X');
  add(options.writeLocks, 'L');
  add(options.eeprom, 'E');
  add(options.plainStream, 'b');
  add(options.ttyGiven, 'c');
  return letters;
}

struct ParseCase {
  std::string what;
  std::vector<std::string> arguments;
  std::string switches;
  std::string ttyName;
  std::string fileName;
};

class ParseCommandLineWalk : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseCommandLineWalk, FillsOptions) {
  const ParseCase& c = GetParam();
  Parse(c.arguments);
  EXPECT_EQ(SetSwitches(), c.switches);
  EXPECT_EQ(options.ttyName, c.ttyName);
  EXPECT_EQ(options.fileName, c.fileName);
}

// The longest name that fits the buffer with its NUL; a longer one is refused.
const std::string kLongestName(4095, 'n');

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseCommandLineWalk,
    testing::Values(
        ParseCase{"nothing", {}, "", "", ""},
        ParseCase{
            "every flag but -r", {"-t", "-e", "-w", "-l", "-v", "-o", "-p"}, "ptewlvo", "", ""},
        ParseCase{"-r with the other reads", {"-r", "-t", "-l", "-e"}, "telr", "", ""},
        ParseCase{"-p after the tty", {"-c", "/dev/ttyS0", "-p"}, "pc", "/dev/ttyS0", ""},
        ParseCase{"-c takes a switch as the name", {"-c", "-t"}, "c", "-t", ""},
        ParseCase{"-c with more letters", {"-cxyz", "/dev/ttyUSB0"}, "c", "/dev/ttyUSB0", ""},
        ParseCase{"-t with more letters", {"-test"}, "t", "", ""},
        // Given, but with no name: the open fails, not the parse.
        ParseCase{"-c last leaves no name", {"-t", "-c"}, "tc", "", ""},
        ParseCase{"a second -c replaces", {"-c", "a", "-c", "b"}, "c", "b", ""},
        ParseCase{"lone minus is a file", {"-w", "-"}, "w", "", "-"},
        ParseCase{"file name anywhere", {"a.bin", "-v"}, "v", "", "a.bin"},
        ParseCase{"longest file name", {kLongestName}, "", "", kLongestName},
        ParseCase{"longest tty name", {"-c", kLongestName}, "c", kLongestName, ""}),
    [](const auto& info) {
      std::string name;
      for (const char c : info.param.what)
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(ParseCommandLine, StartsFromNothingOnEachParse) {
  Parse({"-t", "-c", "/dev/ttyS0", "image.bin", "-f", "1", "-E", "-b", "-k", "8000"});
  Parse({"-e"});
  EXPECT_EQ(SetSwitches(), "e");
  EXPECT_EQ(options.clockKHz, 0u);
  EXPECT_EQ(options.ttyName, "");
  EXPECT_EQ(options.fileName, "");
}

struct BitsetCase {
  std::string bitset;
  uint8_t value;
};

class ParseBitsetValue : public testing::TestWithParam<BitsetCase> {};

TEST_P(ParseBitsetValue, ReadsDigitsOrHex) {
  Parse({"-f", GetParam().bitset});
  EXPECT_EQ(SetSwitches(), "f");
  EXPECT_EQ(options.fuseLow, GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseBitsetValue,
                         testing::Values(BitsetCase{"1101", 0x0D}, BitsetCase{"11111111", 0xFF},
                                         BitsetCase{"0", 0x00}, BitsetCase{"10000001", 0x81},
                                         BitsetCase{"00000000", 0x00},
                                         // As the common tools write fuse values.
                                         BitsetCase{"0x6a", 0x6A}, BitsetCase{"0XFF", 0xFF},
                                         BitsetCase{"0x00", 0x00}, BitsetCase{"0xE1", 0xE1},
                                         // Two digits alone are a bitset, not hex.
                                         BitsetCase{"10", 0x02}));

TEST(ParseBitset, EachSwitchFillsItsOwnByte) {
  Parse({"-F", "11011001", "-L", "11111100", "-X", "11111110", "-f", "01100010", "-l"});
  EXPECT_EQ(SetSwitches(), "lfFXL");
  EXPECT_EQ(options.fuseLow, 0x62);
  EXPECT_EQ(options.fuseHigh, 0xD9);
  EXPECT_EQ(options.fuseExtended, 0xFE);
  EXPECT_EQ(options.locks, 0xFC);
}

TEST(ParseBitset, SecondValueReplacesTheFirst) {
  Parse({"-L", "00", "-L", "11"});
  EXPECT_EQ(options.locks, 0x03);
}

}  // namespace
}  // namespace tinyburn
