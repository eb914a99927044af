// SPDX-License-Identifier: GPL-3.0-or-later
// Runs that could pass for a success although the chip did not get what was asked, or that
// could cost the user's file or the chip's program: each row is a command line and an image
// file against the simulated chip, with the status the run must end with, its last line, the
// flash it leaves and the files afterwards. Every refusal comes before the chip's flash is read,
// erased or written and before a fuse or lock write. Beside the table, avr-gcc's ELF output
// burns and verifies as its raw image does.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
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

std::string ReplacedAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// What each chip holds before the run, which no refused run may lose.
Bytes OnChip(ChipKind chip) { return RandomImage(FlashSize(chip), 73); }

// The user's images: a page and a few words, and whole flashes of either chip.
const Bytes kNew = RandomImage(40, 74);
const Bytes kOneKilobyte = RandomImage(1024, 71);
const Bytes kTwoKilobytes = RandomImage(2048, 72);
const std::string kBlinkHex = Text(Fixture("blink.hex"));
const Bytes kBlinkRaw = Fixture("blink.bin");
const Bytes kElf13 = Fixture("blink-elf-t13.elf");
const Bytes kElf13Raw = Fixture("blink-elf-t13.bin");
const Bytes kElf2313 = Fixture("blink-elf-t2313.elf");
const Bytes kElf2313Raw = Fixture("blink-elf-t2313.bin");

constexpr uint8_t kUnlocked = 0x03;
constexpr uint8_t kMode2 = 0x02;  // LB1 programmed: no more programming
constexpr uint8_t kMode3 = 0x00;  // LB1 and LB2: no reading back either
constexpr uint8_t kLb2Only = 0x01;

// A signature the chip table does not know, for the runs that go on with -o.
const std::array<uint8_t, 3> kUnknownSignature = {0x1E, 0x90, 0x0A};

Config Chip(ChipKind kind, uint8_t lockBits = kUnlocked) {
  Config config;
  config.chip = kind;
  config.flash = OnChip(kind);
  config.lockBits = lockBits;
  return config;
}

Config WithSignature(ChipKind kind, std::array<uint8_t, 3> signature) {
  Config config = Chip(kind);
  config.fault.kind = FaultKind::kSignature;
  config.fault.signature = signature;
  return config;
}

Config Unknown(ChipKind kind) { return WithSignature(kind, kUnknownSignature); }

Config WithoutTarget() {
  Config config = Chip(ChipKind::kTiny13);
  config.fault.kind = FaultKind::kNoTarget;
  return config;
}

// The identification line without its line end, as the chip of `config` starts.
std::string IdentificationOf(const Config& config) {
  tbtest::Identification shown = FactoryIdentification(config.chip);
  shown.lockShown = config.lockBits.value_or(kUnlocked) & 0x03;
  if (config.fault.kind == FaultKind::kSignature) {
    shown.signature = config.fault.signature;
    shown.chipText = " (overriding signature test, guess flashsize 1k)";
  }
  std::string line = IdentificationLine(shown);
  line.pop_back();
  return line;
}

struct OutcomeCase {
  const char* label;
  Config chip;
  // "{img}" stands for the image file, "-" gives it on standard input; "{backup}" is a file
  // that does not exist yet.
  Strings args;
  Bytes image;
  int status;
  std::string lastLine;  // "{img}" stands for the image file's name, "{id}" for the
                         // identification line
  // The chip's flash after the run from address 0, erased after it; none: as it was.
  std::optional<Bytes> flashAfter;
  bool backupSaved = false;  // "{backup}" holds the chip's program; otherwise it is not there
  std::optional<uint8_t> lowFuseAfter = std::nullopt;
  std::string fileName = "image";  // the image file's name in its directory

  OutcomeCase NamedAs(std::string name) const {
    OutcomeCase c = *this;
    c.fileName = std::move(name);
    return c;
  }

  OutcomeCase SavesBackup() const {
    OutcomeCase c = *this;
    c.backupSaved = true;
    return c;
  }
  OutcomeCase LowFuseAfter(uint8_t value) const {
    OutcomeCase c = *this;
    c.lowFuseAfter = value;
    return c;
  }
};

OutcomeCase Row(const char* label, Config chip, Strings args, Bytes image, int status,
                std::string lastLine, std::optional<Bytes> flashAfter) {
  return {label,  std::move(chip),     std::move(args),      std::move(image),
          status, std::move(lastLine), std::move(flashAfter)};
}

void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.label; }

std::string LastLine(const std::string& out) {
  if (!out.ends_with('\n')) return "(not ended) " + out.substr(out.rfind('\n') + 1);
  const size_t start = out.rfind('\n', out.size() - 2);
  return out.substr(start == std::string::npos ? 0 : start + 1, out.size() - start - 2);
}

class RunOutcomeTest : public testing::TestWithParam<OutcomeCase> {};

TEST_P(RunOutcomeTest, EndsWithItsStatusAndLeavesChipAndFilesAsSaid) {
  const OutcomeCase& c = GetParam();
  tbtest::TempDir dir;
  const std::string path = dir.File(c.fileName);
  const std::string backupPath = dir.File("backup.bin");
  tbtest::WriteFileBytes(path, c.image);
  const bool onStandardInput = std::ranges::count(c.args, "-") > 0;
  const std::string name = onStandardInput ? "-" : path;
  Strings args;
  for (const std::string& arg : c.args) {
    args.push_back(ReplacedAll(ReplacedAll(arg, "{img}", name), "{backup}", backupPath));
  }
  SimRunOptions options;
  if (onStandardInput) options.input.stdinData = Text(c.image);

  const SimRun run = RunOnSimulator(c.chip, args, options);
  EXPECT_FALSE(run.program.timedOut);
  EXPECT_EQ(run.program.status, c.status) << run.program.out;
  EXPECT_EQ(LastLine(run.program.out),
            ReplacedAll(ReplacedAll(c.lastLine, "{img}", name), "{id}", IdentificationOf(c.chip)));
  EXPECT_EQ(run.program.err, "");
  EXPECT_EQ(run.violations, Strings{});

  EXPECT_EQ(run.flash, Whole(c.chip.chip, c.flashAfter.value_or(c.chip.flash)));
  if (c.status == 9) {
    const Strings operations = Operations(run.events);
    for (const char* operation :
         {"read-flash", "erase", "write-flash", "fuse-low", "fuse-high", "lock"}) {
      EXPECT_EQ(std::ranges::count(operations, operation), 0) << operation;
    }
  }
  // The user's image is never written.
  EXPECT_EQ(tbtest::ReadFileBytes(path), c.image) << "the image file changed";
  if (c.backupSaved) {
    EXPECT_EQ(tbtest::ReadFileBytes(backupPath), c.chip.flash);
  } else {
    EXPECT_FALSE(std::filesystem::exists(backupPath)) << "a file was saved";
  }
  if (c.lowFuseAfter) {
    EXPECT_EQ(run.lowFuse, *c.lowFuseAfter);
  }
}

const std::string kTwoRuns = "A read (-r) and a burn (-w) or verify (-v) need two runs";
const std::string kLocked = "Chip is locked: only an erase (-e) clears the lock";
const std::string kNoMatch = " no signature match!";
const std::string kTooLarge = "image larger than the flash: {img} ";
const std::optional<Bytes> kUnchanged = std::nullopt;
const Bytes kErased = {};

const std::string kLastListingLine = [] {
  const Bytes flash = OnChip(ChipKind::kTiny13);
  std::string line;
  for (size_t i = flash.size() - 16; i < flash.size(); ++i) line += tbtest::Hex(flash[i]);
  return line;
}();

// The last line of a verify of the image against the ATtiny13's program: where they first
// differ.
const std::string kNewFirstDifference = [] {
  const Bytes burned = Whole(ChipKind::kTiny13, kNew);
  const Bytes flash = OnChip(ChipKind::kTiny13);
  size_t at = 0;
  while (burned[at] == flash[at]) ++at;
  return "first difference at 0x" + tbtest::Hex(static_cast<uint8_t>(at >> 8)).substr(1) +
         tbtest::Hex(static_cast<uint8_t>(at)).substr(1) + ": file" + tbtest::Hex(burned[at]) +
         ", flash" + tbtest::Hex(flash[at]);
}();

constexpr ChipKind kT13 = ChipKind::kTiny13;
constexpr ChipKind kT2313 = ChipKind::kTiny2313;

INSTANTIATE_TEST_SUITE_P(
    RunOutcome, RunOutcomeTest,
    testing::Values(
        // One run has one image file: the save would go over the image before it is used.
        Row("ReadWithBurn", Chip(kT13), {"-r", "{backup}", "-e", "-w", "{img}"}, kNew, 9, kTwoRuns,
            kUnchanged),
        // A verify's image would be saved over just the same.
        Row("ReadWithVerify", Chip(kT13), {"-r", "{backup}", "-v", "{img}"}, kNew, 9, kTwoRuns,
            kUnchanged),
        // The image file named before -r is the file it would save to.
        Row("BurnBeforeRead", Chip(kT13), {"-w", "{img}", "-r"}, kNew, 9, kTwoRuns, kUnchanged),

        // Read protection (LB2) makes every flash byte read 0xFF: no read goes ahead, as a
        // backup would be a false one,
        Row("LockedRead", Chip(kT13, kMode3), {"-r", "{backup}"}, kNew, 9, kLocked, kUnchanged),
        // An erased test would find the flash empty,
        Row("LockedTest", Chip(kT13, kMode3), {"-t"}, kNew, 9, kLocked, kUnchanged),
        // a verify would count false differences, in high voltage as in ISP,
        Row("LockedVerifyHv", Chip(kT13, kMode3), {"-v", "{img}", "-p"}, kNew, 9, kLocked,
            kUnchanged),
        // and a listing would show nothing but ff.
        Row("LockedList", Chip(kT13, kMode3), {"-l"}, kNew, 9, kLocked, kUnchanged),
        // LB2 alone, which the data sheets do not list, counts as the strongest lock.
        Row("LockedLb2OnlyRead", Chip(kT13, kLb2Only), {"-r", "{backup}"}, kNew, 9, kLocked,
            kUnchanged),
        // The reads come before the erase, so an erase in the same run does not help them.
        Row("LockedTestBeforeErase", Chip(kT13, kMode3), {"-t", "-e", "-w", "{img}"}, kNew, 9,
            kLocked, kUnchanged),
        // Write protection (LB1) leaves the flash and the fuses as they are: a burn would pass
        // for done,
        Row("LockedBurnWithoutErase", Chip(kT13, kMode2), {"-w", "{img}"}, kNew, 9, kLocked,
            kUnchanged),
        // The same in high voltage, under the strongest lock,
        Row("LockedBurnWithoutEraseHv", Chip(kT13, kMode3), {"-w", "{img}", "-p"}, kNew, 9, kLocked,
            kUnchanged),
        // and for a fuse write.
        Row("LockedFuseWithoutErase", Chip(kT13, kMode2), {"-f", "01111010"}, kNew, 9, kLocked,
            kUnchanged)
            .LowFuseAfter(0x6A),
        // A lock write only programs bits; only an erase unprograms them.
        Row("LockedUnlockWithoutErase", Chip(kT13, kMode2), {"-L", "11"}, kNew, 9, kLocked,
            kUnchanged),
        // What the lock allows goes ahead as before: the erase clears the lock before the burn.
        Row("LockedEraseAndBurn", Chip(kT13, kMode3), {"-e", "-w", "{img}"}, kNew, 0, "{id}", kNew),
        // And before the verify of the burn, which comes after it.
        Row("LockedEraseBurnAndVerify", Chip(kT13, kMode3), {"-v", "-e", "-w", "{img}"}, kNew, 0,
            "{id}", kNew),
        // The erase clears the lock before the fuse writes too.
        Row("LockedEraseAndFuseHv", Chip(kT13, kMode3), {"-e", "-f", "01111010", "-p"}, kNew, 0,
            "{id}", kErased)
            .LowFuseAfter(0x7A),
        // Write protection alone still lets the flash be read and saved,
        Row("WriteLockedRead", Chip(kT13, kMode2), {"-r", "{backup}"}, kNew, 0, kLastListingLine,
            kUnchanged)
            .SavesBackup(),
        // and more lock bits be programmed.
        Row("WriteLockedFullLock", Chip(kT13, kMode2), {"-L", "00"}, kNew, 0, "{id}", kUnchanged),

        // Nothing answers (zeros): -o does not go on.
        Row("OverrideWithoutTarget", WithoutTarget(), {"-o", "-e", "-w", "{img}", "-p"}, kNew, 9,
            "signature: 00 00 00" + kNoMatch, kUnchanged),
        // The lines are stuck (ones): nor does it here.
        Row("OverrideStuckLines", WithSignature(kT13, {0xFF, 0xFF, 0xFF}),
            {"-o", "-e", "-w", "{img}"}, kNew, 9, "signature: ff ff ff" + kNoMatch, kUnchanged),

        // A HEX file is told by its shape, so an error on its first line is reported.
        Row("HexBadChecksumOnTheFirstLine", Chip(kT13), {"-e", "-w", "{img}"},
            AsBytes(Replaced(kBlinkHex, "C008C09A", "C008C09B")), 9, "{img}:1: bad checksum",
            kUnchanged),
        // A blank before the first record is reported too, for a verify as for a burn.
        Row("HexLeadingBlankVerified", Chip(kT13), {"-v", "{img}"}, AsBytes(" " + kBlinkHex), 9,
            "{img}:1: bad character", kUnchanged),
        // A blank line before the first record is no error.
        Row("HexAfterABlankLine", Chip(kT13), {"-e", "-w", "{img}"}, AsBytes("\r\n" + kBlinkHex), 0,
            "{id}", kBlinkRaw),
        // The same shape rule on standard input.
        Row("HexBrokenOnStandardInput", Chip(kT13), {"-e", "-w", "-"},
            AsBytes(Replaced(kBlinkHex, ":10000000", ":11000000")), 9, "{img}:1: short record",
            kUnchanged),

        // A HEX name over what is no HEX text (here a byte-order mark before the first record)
        // is not burned as a raw image.
        Row("HexNameWithAByteOrderMark", Chip(kT13), {"-e", "-w", "{img}"},
            AsBytes("\xEF\xBB\xBF" + kBlinkHex), 9, "not an Intel HEX file: {img}", kUnchanged)
            .NamedAs("blink.hex"),

        // Data beyond the chip's flash: a raw image of the larger chip.
        Row("RawTwoKilobytesOnTheTiny13", Chip(kT13), {"-e", "-w", "{img}"}, kTwoKilobytes, 9,
            kTooLarge + "(2048 bytes, flash 1024 bytes)", kUnchanged),
        // Refused before a verify reads the flash, as before a burn erases it.
        Row("RawTwoKilobytesVerifiedOnTheTiny13", Chip(kT13), {"-v", "{img}"}, kTwoKilobytes, 9,
            kTooLarge + "(2048 bytes, flash 1024 bytes)", kUnchanged),
        // Beyond the larger chip's flash, with one byte not erased there.
        Row("RawBeyondTwoKilobytesOnTheTiny2313", Chip(kT2313), {"-e", "-w", "{img}"},
            Joined(kTwoKilobytes, {0xFF, 0x00, 0xFF}), 9,
            kTooLarge + "(2050 bytes, flash 2048 bytes)", kUnchanged),
        // One byte beyond, through standard input.
        Row("RawOneByteBeyondThroughStandardInput", Chip(kT13), {"-e", "-w", "-"},
            Joined(kOneKilobyte, {0x5A}), 9, kTooLarge + "(1025 bytes, flash 1024 bytes)",
            kUnchanged),
        // An erased tail, as a larger chip's read-back holds, fits.
        Row("RawErasedTailOnTheTiny13", Chip(kT13), {"-e", "-w", "{img}"},
            Whole(kT2313, kOneKilobyte), 0, "{id}", kOneKilobyte),
        // However long the erased tail is.
        Row("RawErasedTailBeyondTwoKilobytes", Chip(kT2313), {"-e", "-w", "{img}"},
            Joined(kTwoKilobytes, Bytes(3000, 0xFF)), 0, "{id}", kTwoKilobytes),
        // One HEX record past the end.
        Row("HexRecordBeyondTheTiny13", Chip(kT13), {"-e", "-w", "{img}"},
            AsBytes(Replaced(kBlinkHex, ":00000001FF", ":0104000011EA\r\n:00000001FF")), 9,
            kTooLarge + "(1025 bytes, flash 1024 bytes)", kUnchanged),
        // -r of an ATtiny2313 holding the ATtiny13's program, verified on the ATtiny13.
        Row("HexReadBackWithErasedTailVerified", Chip(kT13), {"-v", "{img}"},
            AsBytes(tinyburn::FormatIntelHex(Whole(kT2313, OnChip(kT13)), 2048)), 0, "{id}",
            kUnchanged),
        // -o goes on with a 1 KB flash, and that is the flash the image must fit.
        Row("RawTwoKilobytesOnAGuessedFlash", Unknown(kT2313), {"-o", "-e", "-w", "{img}"},
            kTwoKilobytes, 9, kTooLarge + "(2048 bytes, flash 1024 bytes)", kUnchanged),

        // A file without a single byte.
        Row("EmptyFileBurned", Chip(kT2313), {"-e", "-w", "{img}"}, {}, 9,
            "empty image file: {img}", kUnchanged),
        // Standard input from a program that wrote nothing into the pipe.
        Row("EmptyStandardInputBurned", Chip(kT13), {"-e", "-w", "-"}, {}, 9,
            "empty image file: {img}", kUnchanged),
        // An empty file under a HEX name is refused as empty.
        Row("EmptyHexFileBurned", Chip(kT13), {"-e", "-w", "{img}"}, {}, 9,
            "empty image file: {img}", kUnchanged)
            .NamedAs("blink.hex"),
        // A verify against an empty file.
        Row("EmptyFileVerified", Chip(kT13), {"-v", "{img}"}, {}, 9, "empty image file: {img}",
            kUnchanged),

        // An ELF file built for the other chip (its .signature section).
        Row("ElfForTheTiny2313OnTheTiny13", Chip(kT13), {"-e", "-w", "{img}"}, kElf2313, 9,
            "image built for another chip: {img} (tiny2313, this chip is tiny13)", kUnchanged),
        // The other way round, before a verify.
        Row("ElfForTheTiny13VerifiedOnTheTiny2313", Chip(kT2313), {"-v", "{img}"}, kElf13, 9,
            "image built for another chip: {img} (tiny13, this chip is tiny2313)", kUnchanged),
        // Sections this tool does not write: an EEPROM section,
        // A program with EEPROM data: the flash is the job, the EEPROM is left for -E.
        Row("ElfEepromSection", Chip(kT13), {"-e", "-w", "{img}"},
            Fixture("blink-elf-eeprom-t13.elf"), 0,
            "EEPROM data of {img} not written: write it with -E -w {img}",
            Fixture("blink-elf-t13.bin")),
        Row("WholeProgramHexWithEeprom", Chip(kT13), {"-e", "-w", "{img}"},
            AsBytes(":0200000011EEFF\r\n:02000004008179\r\n:02000000AABB99\r\n:00000001FF\r\n"),
            0, "EEPROM data of {img} not written: write it with -E -w {img}", Bytes{0x11, 0xEE})
            .NamedAs("blink.hex"),
        // A .eep file would land in the flash at address 0.
        Row("EepForTheFlash", Chip(kT13), {"-e", "-w", "{img}"},
            AsBytes(":0400000001020304F2\r\n:00000001FF\r\n"), 9,
            "EEPROM image given for the flash: {img} (write it with -E)", kUnchanged)
            .NamedAs("data.eep"),
        Row("OversizedEepromImage", Chip(kT13), {"-e", "-E", "-w", "{img}"}, Bytes(65, 0x12), 9,
            "image larger than the EEPROM: {img} (65 bytes, EEPROM 64 bytes)", kUnchanged),
        // A fuse section,
        Row("ElfFuseSection", Chip(kT13), {"-e", "-w", "{img}"}, Fixture("blink-elf-fuses-t13.elf"),
            9,
            "{img}: fuse section at address 0x820000 (write the fuses with -f and -F: leave "
            "it out with avr-objcopy -R .fuse)",
            kUnchanged),
        // and a lock section.
        Row("ElfLockSection", Chip(kT13), {"-v", "{img}"}, Fixture("blink-elf-lock-t13.elf"), 9,
            "{img}: lock section at address 0x830000 (write the lock bits with -L: leave it "
            "out with avr-objcopy -R .lock)",
            kUnchanged),
        // An ELF file cut short.
        Row("ElfCutShort", Chip(kT13), {"-e", "-w", "{img}"}, Cut(kElf13, kElf13.size() - 1), 9,
            "{img}: malformed ELF section headers", kUnchanged),
        // An ELF file cut in its program, through standard input.
        Row("ElfCutInItsProgram", Chip(kT13), {"-e", "-w", "-"}, Cut(kElf13, 0xA0), 9,
            "{img}: malformed ELF section headers", kUnchanged),
        // A chip -o lets through has no known signature to match, and the program fits.
        Row("ElfOnAnUnknownChipWithOverride", Unknown(kT13), {"-o", "-e", "-w", "{img}"}, kElf13, 0,
            "{id}", kElf13Raw),

        // A verify that finds differences ends the run with 1.
        Row("VerifyDiffers", Chip(kT13), {"-v", "{img}"}, kNew, 1, kNewFirstDifference,
            kUnchanged),
        // So does an erased test that finds a program.
        Row("TestNotEmpty", Chip(kT13), {"-t"}, kNew, 1, "not empty", kUnchanged),
        // A value refused ends it with 1 as well; the fuse stays as it was.
        Row("DangerousLowFuse", Chip(kT13), {"-f", "01100010"}, kNew, 1,
            "Dangerous startup time fuse!", kUnchanged)
            .LowFuseAfter(0x6A),

        // A digit too many would push the first one out unseen: refused, the fuse as it was.
        Row("LongBitset", Chip(kT13), {"-f", "0" + std::string("01111010")}, kNew, 9,
            "Parameter bitset: eight digits at most", kUnchanged)
            .LowFuseAfter(0x6A)),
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
    testing::Values(ElfRunCase{"Tiny13Isp", ChipKind::kTiny13, {}, &kElf13, &kElf13Raw},
                    ElfRunCase{"Tiny13Hv", ChipKind::kTiny13, {"-p"}, &kElf13, &kElf13Raw},
                    ElfRunCase{"Tiny2313Isp", ChipKind::kTiny2313, {}, &kElf2313, &kElf2313Raw}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
