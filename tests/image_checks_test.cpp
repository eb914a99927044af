// SPDX-License-Identifier: GPL-3.0-or-later
// Images that cannot be what the chip should hold end the run before the erase and before the
// verify reads the flash: a HEX file broken on its first line, data beyond the chip's flash, an
// empty file, an ELF file for another chip or with sections this tool does not write. The
// images a chip can hold (an erased tail beyond its flash, avr-gcc's ELF output) burn and
// verify as their raw images do.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "chip/intel_hex.h"
#include "sim/config.h"
#include "tests/support/run_program.h"
#include "tests/support/sim_run.h"

namespace {

using tbtest::ExpectCleanRun;
using tbtest::FactoryIdentification;
using tbtest::FixturePath;
using tbtest::FlashSize;
using tbtest::IdentificationLine;
using tbtest::Operations;
using tbtest::RandomImage;
using tbtest::RunOnSimulator;
using tbtest::SimRun;
using tbtest::SimRunOptions;
using tbtest::Whole;
using tinysim::ChipKind;
using tinysim::Config;
using tinysim::FaultKind;
using Bytes = std::vector<uint8_t>;
using Strings = std::vector<std::string>;

Bytes Fixture(const std::string& name) { return tbtest::ReadFileBytes(FixturePath(name)); }
Bytes AsBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

Bytes Joined(Bytes first, const Bytes& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

Bytes Cut(const Bytes& bytes, size_t size) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(size));
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

// A signature the chip table does not know, for the runs that go on with -o.
const std::array<uint8_t, 3> kUnknownSignature = {0x1E, 0x90, 0x0A};

const std::string kBlinkHex = Text(Fixture("blink.hex"));
const Bytes kBlinkRaw = Fixture("blink.bin");
const Bytes kElf13 = Fixture("blink-elf-t13.elf");
const Bytes kElf13Raw = Fixture("blink-elf-t13.bin");
const Bytes kElf2313 = Fixture("blink-elf-t2313.elf");
const Bytes kElf2313Raw = Fixture("blink-elf-t2313.bin");
const Bytes kOneKilobyte = RandomImage(1024, 71);
const Bytes kTwoKilobytes = RandomImage(2048, 72);

// What each chip holds before the run, which no refused run may lose.
Bytes OnChip(ChipKind chip) { return RandomImage(FlashSize(chip), 73); }

struct CheckCase {
  const char* label;
  ChipKind chip;
  // "{img}" stands for the image file; "-" gives it on standard input; with "-o" the chip shows
  // kUnknownSignature.
  Strings args;
  Bytes image;
  int status;
  std::string lastLine;  // "{img}" stands for the file's name, "{id}" for the identification line
  std::optional<Bytes> burned;  // the chip's flash after the run from address 0; none: unchanged
};

CheckCase Row(const char* label, ChipKind chip, Strings args, Bytes image, int status,
              std::string lastLine, std::optional<Bytes> burned) {
  return {label,
          chip,
          std::move(args),
          std::move(image),
          status,
          std::move(lastLine),
          std::move(burned)};
}

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.label; }

std::string ReplacedAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string LastLine(const std::string& out) {
  const std::string body = out.ends_with('\n') ? out.substr(0, out.size() - 1) : out;
  return body.substr(body.find_last_of('\n') + 1);
}

class ImageCheckTest : public testing::TestWithParam<CheckCase> {};

TEST_P(ImageCheckTest, RefusesBeforeTheChipIsTouchedOrBurnsWhatFits) {
  const CheckCase& c = GetParam();
  tbtest::TempDir dir;
  const std::string path = dir.File("image");
  tbtest::WriteFileBytes(path, c.image);
  const bool onStandardInput = std::ranges::count(c.args, "-") > 0;
  const std::string name = onStandardInput ? "-" : path;
  Strings args;
  for (const std::string& arg : c.args) args.push_back(ReplacedAll(arg, "{img}", name));
  SimRunOptions options;
  if (onStandardInput) options.input.stdinData = Text(c.image);
  Config config;
  config.chip = c.chip;
  config.flash = OnChip(c.chip);
  tbtest::Identification shown = FactoryIdentification(c.chip);
  if (std::ranges::count(c.args, "-o") > 0) {
    config.fault.kind = FaultKind::Signature;
    config.fault.signature = kUnknownSignature;
    shown.signature = kUnknownSignature;
    shown.chipText = " (overriding signature test, guess flashsize 1k)";
  }
  std::string identification = IdentificationLine(shown);
  identification.pop_back();

  const SimRun run = RunOnSimulator(config, args, options);
  EXPECT_EQ(run.program.status, c.status) << run.program.out;
  EXPECT_EQ(LastLine(run.program.out),
            ReplacedAll(ReplacedAll(c.lastLine, "{img}", name), "{id}", identification));
  EXPECT_EQ(run.program.err, "");
  EXPECT_EQ(run.violations, Strings{});
  EXPECT_EQ(tbtest::ReadFileBytes(path), c.image) << "the image file changed";
  if (c.burned) {
    EXPECT_EQ(run.flash, Whole(c.chip, *c.burned));
  } else {
    EXPECT_EQ(run.flash, config.flash);
    const Strings operations = Operations(run.events);
    for (const char* operation : {"erase", "write-flash", "read-flash"}) {
      EXPECT_EQ(std::ranges::count(operations, operation), 0) << operation;
    }
  }
}

const std::string kTooLarge = "image larger than the flash: {img} ";

INSTANTIATE_TEST_SUITE_P(
    ImageChecks, ImageCheckTest,
    testing::Values(
        // A HEX file is told by its shape, so an error on its first line is reported, and a
        // blank line before it is no error.
        Row("HexBadChecksumOnTheFirstLine", ChipKind::Tiny13, {"-e", "-w", "{img}"},
            AsBytes(Replaced(kBlinkHex, "C008C09A", "C008C09B")), 9, "{img}:1: bad checksum",
            std::nullopt),
        Row("HexLeadingBlankVerified", ChipKind::Tiny13, {"-v", "{img}"}, AsBytes(" " + kBlinkHex),
            9, "{img}:1: bad character", std::nullopt),
        Row("HexAfterABlankLine", ChipKind::Tiny13, {"-e", "-w", "{img}"},
            AsBytes("\r\n" + kBlinkHex), 0, "{id}", kBlinkRaw),
        Row("HexBrokenOnStandardInput", ChipKind::Tiny13, {"-e", "-w", "-"},
            AsBytes(Replaced(kBlinkHex, ":10000000", ":11000000")), 9, "{img}:1: short record",
            std::nullopt),

        // Data beyond the chip's flash, in every format; an erased tail is what a larger
        // chip's read-back holds, and fits.
        Row("RawTwoKilobytesOnTheTiny13", ChipKind::Tiny13, {"-e", "-w", "{img}"}, kTwoKilobytes, 9,
            kTooLarge + "(2048 bytes, flash 1024 bytes)", std::nullopt),
        Row("RawTwoKilobytesVerifiedOnTheTiny13", ChipKind::Tiny13, {"-v", "{img}"}, kTwoKilobytes,
            9, kTooLarge + "(2048 bytes, flash 1024 bytes)", std::nullopt),
        Row("RawBeyondTwoKilobytesOnTheTiny2313", ChipKind::Tiny2313, {"-e", "-w", "{img}"},
            Joined(kTwoKilobytes, {0xFF, 0x00, 0xFF}), 9,
            kTooLarge + "(2050 bytes, flash 2048 bytes)", std::nullopt),
        Row("RawOneByteBeyondThroughStandardInput", ChipKind::Tiny13, {"-e", "-w", "-"},
            Joined(kOneKilobyte, {0x5A}), 9, kTooLarge + "(1025 bytes, flash 1024 bytes)",
            std::nullopt),
        Row("RawErasedTailOnTheTiny13", ChipKind::Tiny13, {"-e", "-w", "{img}"},
            Whole(ChipKind::Tiny2313, kOneKilobyte), 0, "{id}", kOneKilobyte),
        Row("RawErasedTailBeyondTwoKilobytes", ChipKind::Tiny2313, {"-e", "-w", "{img}"},
            Joined(kTwoKilobytes, Bytes(3000, 0xFF)), 0, "{id}", kTwoKilobytes),
        Row("HexRecordBeyondTheTiny13", ChipKind::Tiny13, {"-e", "-w", "{img}"},
            AsBytes(Replaced(kBlinkHex, ":00000001FF", ":0104000011EA\r\n:00000001FF")), 9,
            kTooLarge + "(1025 bytes, flash 1024 bytes)", std::nullopt),
        // -r of an ATtiny2313 holding the ATtiny13's program, verified on the ATtiny13.
        Row("HexReadBackWithErasedTailVerified", ChipKind::Tiny13, {"-v", "{img}"},
            AsBytes(tinyburn::FormatIntelHex(Whole(ChipKind::Tiny2313, OnChip(ChipKind::Tiny13)),
                                             2048)),
            0, "{id}", OnChip(ChipKind::Tiny13)),
        // -o goes on with a 1 KB flash, and that is the flash the image must fit.
        Row("RawTwoKilobytesOnAGuessedFlash", ChipKind::Tiny2313, {"-o", "-e", "-w", "{img}"},
            kTwoKilobytes, 9, kTooLarge + "(2048 bytes, flash 1024 bytes)", std::nullopt),

        // A file without a single byte: a program that wrote nothing into the pipe.
        Row("EmptyFileBurned", ChipKind::Tiny2313, {"-e", "-w", "{img}"}, {}, 9,
            "empty image file: {img}", std::nullopt),
        Row("EmptyStandardInputBurned", ChipKind::Tiny13, {"-e", "-w", "-"}, {}, 9,
            "empty image file: {img}", std::nullopt),
        Row("EmptyFileVerified", ChipKind::Tiny13, {"-v", "{img}"}, {}, 9,
            "empty image file: {img}", std::nullopt),

        // ELF files: the chip they were built for, the sections this tool does not write, and
        // a file cut short.
        Row("ElfForTheTiny2313OnTheTiny13", ChipKind::Tiny13, {"-e", "-w", "{img}"}, kElf2313, 9,
            "image built for another chip: {img} (tiny2313, this chip is tiny13)", std::nullopt),
        Row("ElfForTheTiny13VerifiedOnTheTiny2313", ChipKind::Tiny2313, {"-v", "{img}"}, kElf13, 9,
            "image built for another chip: {img} (tiny13, this chip is tiny2313)", std::nullopt),
        Row("ElfEepromSection", ChipKind::Tiny13, {"-e", "-w", "{img}"},
            Fixture("blink-elf-eeprom-t13.elf"), 9,
            "{img}: EEPROM section at address 0x810000 (the EEPROM is not written: leave it "
            "out with avr-objcopy -R .eeprom)",
            std::nullopt),
        Row("ElfFuseSection", ChipKind::Tiny13, {"-e", "-w", "{img}"},
            Fixture("blink-elf-fuses-t13.elf"), 9,
            "{img}: fuse section at address 0x820000 (write the fuses with -f and -F: leave "
            "it out with avr-objcopy -R .fuse)",
            std::nullopt),
        Row("ElfLockSection", ChipKind::Tiny13, {"-v", "{img}"}, Fixture("blink-elf-lock-t13.elf"),
            9,
            "{img}: lock section at address 0x830000 (write the lock bits with -L: leave it "
            "out with avr-objcopy -R .lock)",
            std::nullopt),
        Row("ElfCutShort", ChipKind::Tiny13, {"-e", "-w", "{img}"}, Cut(kElf13, kElf13.size() - 1),
            9, "{img}: malformed ELF section headers", std::nullopt),
        Row("ElfCutInItsProgram", ChipKind::Tiny13, {"-e", "-w", "-"}, Cut(kElf13, 0xA0), 9,
            "{img}: malformed ELF section headers", std::nullopt),
        // A chip -o lets through has no known signature to match, and the program fits.
        Row("ElfOnAnUnknownChipWithOverride", ChipKind::Tiny13, {"-o", "-e", "-w", "{img}"}, kElf13,
            0, "{id}", kElf13Raw)),
    [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------------
// avr-gcc's ELF output burns and verifies as the raw image avr-objcopy makes of it.

struct ElfRunCase {
  const char* label;
  ChipKind chip;
  Strings protocol;
  const Bytes* elf;
  const Bytes* raw;
};

void PrintTo(const ElfRunCase& c, std::ostream* os) { *os << c.label; }

class ElfImageRunTest : public testing::TestWithParam<ElfRunCase> {};

TEST_P(ElfImageRunTest, BurnsAndVerifiesAsTheRawImage) {
  const ElfRunCase& c = GetParam();
  tbtest::TempDir dir;
  const std::string elf = dir.File("blink.elf");
  const std::string raw = dir.File("blink.bin");
  tbtest::WriteFileBytes(elf, *c.elf);
  tbtest::WriteFileBytes(raw, *c.raw);
  const std::string line = IdentificationLine(FactoryIdentification(c.chip));
  const auto run = [&](const Bytes& flash, Strings args) {
    args.insert(args.end(), c.protocol.begin(), c.protocol.end());
    Config config;
    config.chip = c.chip;
    config.flash = flash;
    return RunOnSimulator(config, args);
  };

  const SimRun burned = run(OnChip(c.chip), {"-e", "-w", elf});
  ExpectCleanRun(burned);
  EXPECT_EQ(burned.program.out, line);
  EXPECT_EQ(burned.flash, Whole(c.chip, *c.raw));

  const SimRun verified = run(burned.flash, {"-v", elf});
  ExpectCleanRun(verified);
  EXPECT_EQ(verified.program.out, line);  // no difference, no line

  // Against another program it counts what the raw image counts.
  const SimRun other = run(OnChip(c.chip), {"-v", elf});
  const SimRun otherRaw = run(OnChip(c.chip), {"-v", raw});
  ExpectCleanRun(other, 1);
  EXPECT_NE(other.program.out, line);
  EXPECT_EQ(other.program.out, otherRaw.program.out);
}

INSTANTIATE_TEST_SUITE_P(
    ElfImageRuns, ElfImageRunTest,
    testing::Values(ElfRunCase{"Tiny13Isp", ChipKind::Tiny13, {}, &kElf13, &kElf13Raw},
                    ElfRunCase{"Tiny13Hv", ChipKind::Tiny13, {"-p"}, &kElf13, &kElf13Raw},
                    ElfRunCase{"Tiny2313Isp", ChipKind::Tiny2313, {}, &kElf2313, &kElf2313Raw}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
