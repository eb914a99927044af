// SPDX-License-Identifier: GPL-3.0-or-later
// Intel HEX image files in whole runs: burned and verified like the raw image they stand for,
// written by -r as avr-objcopy writes them, and refused with file, line and reason before the
// chip is touched.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "sim/config.h"
#include "tests/support/run_program.h"
#include "tests/support/sim_run.h"

namespace {

using tbtest::ChipConfig;
using tbtest::ExpectCleanRun;
using tbtest::FactoryIdentification;
using tbtest::FixturePath;
using tbtest::FlashSize;
using tbtest::IdentificationLine;
using tbtest::Listing;
using tbtest::Operations;
using tbtest::RandomImage;
using tbtest::RunOnSimulator;
using tbtest::SimRun;
using tbtest::Whole;
using tinysim::ChipKind;
using tinysim::Config;
using Bytes = std::vector<uint8_t>;
using Strings = std::vector<std::string>;

// kBlinkRaw calls this during static initialization, before any test body runs, so it must not
// lean on objects that another source file initializes at run time.
Bytes Fixture(const std::string& name) { return tbtest::ReadFileBytes(FixturePath(name)); }

// Byte for byte, so the CR LF line ends of a HEX file survive, and a failed comparison prints
// readable records instead of numbers.
std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
Bytes AsBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string Line(ChipKind chip) { return IdentificationLine(FactoryIdentification(chip)); }


// blink.hex is avr-objcopy -O ihex of tests/fixtures/blink.S, blink.bin its -O binary output.
const Bytes kBlinkRaw = Fixture("blink.bin");

// ---------------------------------------------------------------------------------------------
// A HEX file burns and verifies as its raw image does.

struct ChipCase {
  // Becomes the last part of the test name, so it must be unique within the suite and hold only
  // letters, digits and underscores.
  const char* label;
  ChipKind chip;
  // Arguments appended after the operation and its file; empty runs without a protocol option.
  Strings protocol;
};

// GoogleTest finds this by the parameter's type; without it a failure would show the struct as raw
// bytes.
void PrintTo(const ChipCase& c, std::ostream* os) { *os << c.label; }

class HexImageRunTest : public testing::TestWithParam<ChipCase> {};

TEST_P(HexImageRunTest, BurnsAndVerifiesAsTheRawImage) {
  const auto& [label, chip, protocol] = GetParam();
  // The chip starts with other content, so a run that skips the erase or the write cannot pass the
  // flash comparison.
  const Bytes onChip = RandomImage(FlashSize(chip), 51);
  Strings burn = {"-e", "-w", FixturePath("blink.hex")};
  burn.insert(burn.end(), protocol.begin(), protocol.end());

  const SimRun burned = RunOnSimulator(ChipConfig(chip, onChip), burn);
  ExpectCleanRun(burned);
  EXPECT_EQ(burned.program.out, Line(chip));
  // Compares the full flash, so stray bytes beyond the end of the program fail as well.
  EXPECT_EQ(burned.flash, Whole(chip, kBlinkRaw));

  // The file name must stay at index 1, because it is swapped for the raw image further down.
  Strings verify = {"-v", FixturePath("blink.hex")};
  verify.insert(verify.end(), protocol.begin(), protocol.end());
  // Each run starts from its own config, so the flash left by the burn is handed over explicitly.
  const SimRun verified = RunOnSimulator(ChipConfig(chip, burned.flash), verify);
  ExpectCleanRun(verified);
  EXPECT_EQ(verified.program.out, Line(chip));  // no difference, no line

  // Against another program it counts what the raw image counts.
  const SimRun other = RunOnSimulator(ChipConfig(chip, onChip), verify);
  // Only the file changes; the protocol arguments behind it stay, which keeps the two outputs
  // comparable.
  verify[1] = FixturePath("blink.bin");
  const SimRun otherRaw = RunOnSimulator(ChipConfig(chip, onChip), verify);
  ExpectCleanRun(other, 1);
  // Without this, two runs that both reported nothing would satisfy the next comparison.
  EXPECT_NE(other.program.out, Line(chip));
  EXPECT_EQ(other.program.out, otherRaw.program.out);
}

// The label completes the name, as in
// HexImageRuns/HexImageRunTest.BurnsAndVerifiesAsTheRawImage/Tiny13Isp.
INSTANTIATE_TEST_SUITE_P(HexImageRuns, HexImageRunTest,
                         testing::Values(ChipCase{"Tiny13Isp", ChipKind::kTiny13, {}},
                                         ChipCase{"Tiny13Hv", ChipKind::kTiny13, {"-p"}},
                                         ChipCase{"Tiny2313Isp", ChipKind::kTiny2313, {}}),
                         [](const auto& info) { return std::string(info.param.label); });

// With "-" there is no file name to go by, so the content alone has to show that the image is HEX.
TEST(HexImageRun, IsBurnedFromStandardInput) {
  tbtest::SimRunOptions options;
  options.input.stdinData = Text(Fixture("blink.hex"));
  const SimRun run =
      RunOnSimulator(ChipConfig(ChipKind::kTiny13, RandomImage(1024, 52)), {"-e", "-w", "-"}, options);
  ExpectCleanRun(run);
  EXPECT_EQ(run.flash, Whole(ChipKind::kTiny13, kBlinkRaw));
}

// ---------------------------------------------------------------------------------------------
// -r into a HEX name.

TEST(HexImageRead, WritesWhatAvrObjcopyWritesForTheFlash) {
  tbtest::TempDir dir;
  const std::string path = dir.File("backup.hex");
  const Bytes flash = Whole(ChipKind::kTiny13, kBlinkRaw);

  const SimRun run = RunOnSimulator(ChipConfig(ChipKind::kTiny13, flash), {"-r", path});
  ExpectCleanRun(run);
  // Standard output is the listing, whatever the file's format.
  EXPECT_EQ(run.program.out, Line(ChipKind::kTiny13) + Listing(flash));
  // avr-objcopy -I binary -O ihex of the 1 KB flash.
  EXPECT_EQ(Text(tbtest::ReadFileBytes(path)), Text(Fixture("blink-t13-flash.hex")));
}

TEST(HexImageRead, SavedFileVerifiesAgainstTheChip) {
  tbtest::TempDir dir;
  // The upper-case ending checks that this spelling of a HEX name also selects the format.
  const std::string path = dir.File("BACKUP.IHX");
  const Bytes flash = RandomImage(2048, 53);

  const SimRun read = RunOnSimulator(ChipConfig(ChipKind::kTiny2313, flash), {"-r", path});
  ExpectCleanRun(read);
  // A raw backup would verify too, so the format is checked first. On an empty file at() throws,
  // which fails the test.
  ASSERT_EQ(tbtest::ReadFileBytes(path).at(0), ':');

  const SimRun verified = RunOnSimulator(ChipConfig(ChipKind::kTiny2313, flash), {"-v", path});
  ExpectCleanRun(verified);
  EXPECT_EQ(verified.program.out, Line(ChipKind::kTiny2313));
}

// ---------------------------------------------------------------------------------------------
// Malformed HEX files end the run before the erase.

struct ErrorCase {
  const char* label;
  std::string content;
  // Starts with the line number in the file, counted from 1, as in "4: bad checksum".
  std::string reason;  // after "<file>:"
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.label; }

// Replaces the first occurrence only, and the lengths may differ: an empty `to` cuts the text out.
// `from` must occur in blink.hex, otherwise find returns npos and replace throws
// std::out_of_range.
std::string BlinkHexWith(const std::string& from, const std::string& to) {
  std::string text = Text(Fixture("blink.hex"));
  text.replace(text.find(from), from.size(), to);
  return text;
}

class HexImageErrorTest : public testing::TestWithParam<ErrorCase> {};

TEST_P(HexImageErrorTest, EndsTheRunWithFileLineAndReason) {
  tbtest::TempDir dir;
  const std::string path = dir.File("blink.hex");
  tbtest::WriteFileBytes(path, AsBytes(GetParam().content));
  const Bytes onChip = RandomImage(1024, 54);

  const SimRun run = RunOnSimulator(ChipConfig(ChipKind::kTiny13, onChip), {"-e", "-w", path});
  EXPECT_EQ(run.program.status, 9);
  // Compares the entire output: the chip is identified first, then exactly one line names the
  // file.
  EXPECT_EQ(run.program.out, Line(ChipKind::kTiny13) + path + ":" + GetParam().reason + "\n");
  EXPECT_EQ(run.program.err, "");
  EXPECT_EQ(run.flash, onChip);
  // Looks at the operations as well as the flash, so an erase command is caught by itself.
  EXPECT_EQ(std::ranges::count(Operations(run.events), "erase"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    HexImageErrors, HexImageErrorTest,
    testing::Values(
        ErrorCase{"BadChecksum", BlinkHexWith("F894FFCF72", "F894FFCF73"), "4: bad checksum"},
        ErrorCase{"BadCharacter", BlinkHexWith("EFCFB89A", "EFCFB8 A"), "3: bad character"},
        ErrorCase{"ShortRecord", BlinkHexWith(":04003000F894FFCF72", ":04003000F894"),
                  "4: short record"},
        ErrorCase{"UnknownType", BlinkHexWith(":00000001FF", ":00000006FA"),
                  "5: unknown record type 06"},
        ErrorCase{"MissingEnd", BlinkHexWith(":00000001FF\r\n", ""),
                  "4: missing end-of-file record"},
        // avr-objcopy -O ihex without -j: the EEPROM section follows the program
        ErrorCase{"FuseSection",
                  BlinkHexWith(":00000001FF", ":02000004008278\r\n:02000000AABB99\r\n:00000001FF"),
                  "6: data outside the 1 KB flash image at address 0x820000 (EEPROM, fuse or "
                  "signature section: leave it out with avr-objcopy -j .text -j .data)"},
        // An error on the first line: still HEX by its shape, never burned as text.
        ErrorCase{"FirstLineBadChecksum", BlinkHexWith("C008C09A", "C008C09B"), "1: bad checksum"},
        ErrorCase{"FirstLineBadCharacter", BlinkHexWith("09C00EC0", "09C0-EC0"),
                  "1: bad character"},
        ErrorCase{"FirstLineWrongByteCount", BlinkHexWith(":10000000", ":11000000"),
                  "1: short record"},
        ErrorCase{"FirstLineEndRecordWithData", ":0100000100FE\r\n",
                  "1: wrong byte count for record type 01"},
        ErrorCase{"FirstLineLeadingBlank", " " + Text(Fixture("blink.hex")), "1: bad character"},
        ErrorCase{"FirstLineAfterABlankLineBroken", "\r\n" + BlinkHexWith("C008C09A", "C008C09B"),
                  "2: bad checksum"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
