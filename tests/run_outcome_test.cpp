// SPDX-License-Identifier: GPL-3.0-or-later
// Runs that could pass for a success although the chip did not get what was asked, or that
// could cost the user's file: each row is a command line against the simulated chip, with the
// status it must end with, its last line, the flash it leaves and the files afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sim/config.h"
#include "tests/support/run_program.h"
#include "tests/support/sim_run.h"

namespace {

using tbtest::FactoryIdentification;
using tbtest::IdentificationLine;
using tbtest::RandomImage;
using tbtest::RunOnSimulator;
using tbtest::SimRun;
using tinysim::ChipKind;
using tinysim::Config;
using tinysim::FaultKind;
using Bytes = std::vector<uint8_t>;
using Strings = std::vector<std::string>;

// The program on the chip, and the user's new image, a page and a few words.
const Bytes kOld = RandomImage(1024, 71);
const Bytes kNew = RandomImage(40, 72);
// The image differs from the program in every byte but these.
const size_t kNewDifferences = [] {
  size_t count = 0;
  for (size_t i = 0; i < kOld.size(); ++i) count += (i < kNew.size() ? kNew[i] : 0xFF) != kOld[i];
  return count;
}();

constexpr uint8_t kUnlocked = 0x03;
constexpr uint8_t kMode2 = 0x02;  // LB1 programmed: no more programming
constexpr uint8_t kMode3 = 0x00;  // LB1 and LB2: no reading back either
constexpr uint8_t kLb2Only = 0x01;

const std::string kTwoRuns = "A read (-r) and a burn (-w) or verify (-v) need two runs";
const std::string kLocked = "Chip is locked: only an erase (-e) clears the lock";
const std::string kNoMatch = " no signature match!";

// "{line}" stands for the identification line of the chip as it starts.
const std::string kIdentification = "{line}";

enum class FlashAfter { Old, New, Erased };
enum class BackupAfter { Absent, OldProgram };

struct OutcomeCase {
  const char* label;
  Config config;
  // "{new}" is the user's image file, "{backup}" a file that does not exist yet.
  Strings args;
  int status;
  std::string lastLine;
  FlashAfter flash;
  BackupAfter backup;
  std::optional<uint8_t> lowFuseAfter = std::nullopt;
};

void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.label; }

Config Tiny13(uint8_t lockBits = kUnlocked) {
  Config config;
  config.chip = ChipKind::Tiny13;
  config.flash = kOld;
  config.lockBits = lockBits;
  return config;
}

Config WithSignature(std::array<uint8_t, 3> signature) {
  Config config = Tiny13();
  config.fault.kind = FaultKind::Signature;
  config.fault.signature = signature;
  return config;
}

Config WithoutTarget() {
  Config config = Tiny13();
  config.fault.kind = FaultKind::NoTarget;
  return config;
}

std::string LastLine(const std::string& out) {
  if (!out.ends_with('\n')) return "(not ended) " + out.substr(out.rfind('\n') + 1);
  const size_t start = out.rfind('\n', out.size() - 2);
  return out.substr(start == std::string::npos ? 0 : start + 1, out.size() - start - 2);
}

class RunOutcomeTest : public testing::TestWithParam<OutcomeCase> {};

TEST_P(RunOutcomeTest, EndsWithItsStatusAndLeavesChipAndFilesAsSaid) {
  const OutcomeCase& c = GetParam();
  tbtest::TempDir dir;
  const std::string newPath = dir.File("new.bin");
  const std::string backupPath = dir.File("backup.bin");
  tbtest::WriteFileBytes(newPath, kNew);
  Strings args = c.args;
  std::ranges::replace(args, std::string("{new}"), newPath);
  std::ranges::replace(args, std::string("{backup}"), backupPath);

  const SimRun run = RunOnSimulator(c.config, args);
  EXPECT_FALSE(run.program.timedOut);
  EXPECT_EQ(run.program.status, c.status) << run.program.out;
  tbtest::Identification shown = FactoryIdentification(ChipKind::Tiny13);
  shown.lockShown = c.config.lockBits.value_or(kUnlocked) & 0x03;
  const std::string identification = IdentificationLine(shown);
  const std::string lastLine = c.lastLine == kIdentification
                                   ? identification.substr(0, identification.size() - 1)
                                   : c.lastLine;
  EXPECT_EQ(LastLine(run.program.out), lastLine);
  EXPECT_EQ(run.violations, Strings{});

  switch (c.flash) {
    case FlashAfter::Old:
      EXPECT_EQ(run.flash, kOld);
      break;
    case FlashAfter::New:
      EXPECT_EQ(run.flash, tbtest::Whole(ChipKind::Tiny13, kNew));
      break;
    case FlashAfter::Erased:
      EXPECT_EQ(run.flash, Bytes(1024, 0xFF));
      break;
  }
  // The user's image is never written.
  EXPECT_EQ(tbtest::ReadFileBytes(newPath), kNew);
  if (c.backup == BackupAfter::Absent) {
    EXPECT_FALSE(std::filesystem::exists(backupPath)) << "a file was saved";
  } else {
    EXPECT_EQ(tbtest::ReadFileBytes(backupPath), kOld);
  }
  if (c.lowFuseAfter) {
    EXPECT_EQ(run.lowFuse, *c.lowFuseAfter);
  }
}

const std::string kLastListingLine = [] {
  std::string line;
  for (size_t i = kOld.size() - 16; i < kOld.size(); ++i) line += tbtest::Hex(kOld[i]);
  return line;
}();

INSTANTIATE_TEST_SUITE_P(
    RunOutcome, RunOutcomeTest,
    testing::Values(
        // One run has one image file: the save would go over the image before it is used.
        OutcomeCase{"ReadWithBurn",
                    Tiny13(),
                    {"-r", "{backup}", "-e", "-w", "{new}"},
                    9,
                    kTwoRuns,
                    FlashAfter::Old,
                    BackupAfter::Absent},
        OutcomeCase{"ReadWithVerify",
                    Tiny13(),
                    {"-r", "{backup}", "-v", "{new}"},
                    9,
                    kTwoRuns,
                    FlashAfter::Old,
                    BackupAfter::Absent},
        OutcomeCase{"BurnBeforeRead",
                    Tiny13(),
                    {"-w", "{new}", "-r"},
                    9,
                    kTwoRuns,
                    FlashAfter::Old,
                    BackupAfter::Absent},

        // Read protection (LB2) makes every flash byte read 0xFF: no read goes ahead.
        OutcomeCase{"LockedRead",
                    Tiny13(kMode3),
                    {"-r", "{backup}"},
                    9,
                    kLocked,
                    FlashAfter::Old,
                    BackupAfter::Absent},
        OutcomeCase{
            "LockedTest", Tiny13(kMode3), {"-t"}, 9, kLocked, FlashAfter::Old, BackupAfter::Absent},
        OutcomeCase{"LockedVerifyHv",
                    Tiny13(kMode3),
                    {"-v", "{new}", "-p"},
                    9,
                    kLocked,
                    FlashAfter::Old,
                    BackupAfter::Absent},
        OutcomeCase{
            "LockedList", Tiny13(kMode3), {"-l"}, 9, kLocked, FlashAfter::Old, BackupAfter::Absent},
        OutcomeCase{"LockedLb2OnlyRead",
                    Tiny13(kLb2Only),
                    {"-r", "{backup}"},
                    9,
                    kLocked,
                    FlashAfter::Old,
                    BackupAfter::Absent},
        // The reads come before the erase, so an erase in the same run does not help them.
        OutcomeCase{"LockedTestBeforeErase",
                    Tiny13(kMode3),
                    {"-t", "-e", "-w", "{new}"},
                    9,
                    kLocked,
                    FlashAfter::Old,
                    BackupAfter::Absent},
        // Write protection (LB1) leaves the flash and the fuses as they are.
        OutcomeCase{"LockedBurnWithoutErase",
                    Tiny13(kMode2),
                    {"-w", "{new}"},
                    9,
                    kLocked,
                    FlashAfter::Old,
                    BackupAfter::Absent},
        OutcomeCase{"LockedBurnWithoutEraseHv",
                    Tiny13(kMode3),
                    {"-w", "{new}", "-p"},
                    9,
                    kLocked,
                    FlashAfter::Old,
                    BackupAfter::Absent},
        OutcomeCase{"LockedFuseWithoutErase",
                    Tiny13(kMode2),
                    {"-f", "01111010"},
                    9,
                    kLocked,
                    FlashAfter::Old,
                    BackupAfter::Absent,
                    0x6A},
        // A lock write only programs bits; only an erase unprograms them.
        OutcomeCase{"LockedUnlockWithoutErase",
                    Tiny13(kMode2),
                    {"-L", "11"},
                    9,
                    kLocked,
                    FlashAfter::Old,
                    BackupAfter::Absent},
        // What the lock allows goes ahead as before.
        OutcomeCase{"LockedEraseAndBurn",
                    Tiny13(kMode3),
                    {"-e", "-w", "{new}"},
                    0,
                    kIdentification,
                    FlashAfter::New,
                    BackupAfter::Absent},
        OutcomeCase{"LockedEraseAndFuseHv",
                    Tiny13(kMode3),
                    {"-e", "-f", "01111010", "-p"},
                    0,
                    kIdentification,
                    FlashAfter::Erased,
                    BackupAfter::Absent,
                    0x7A},
        OutcomeCase{"WriteLockedRead",
                    Tiny13(kMode2),
                    {"-r", "{backup}"},
                    0,
                    kLastListingLine,
                    FlashAfter::Old,
                    BackupAfter::OldProgram},
        OutcomeCase{"WriteLockedFullLock",
                    Tiny13(kMode2),
                    {"-L", "00"},
                    0,
                    kIdentification,
                    FlashAfter::Old,
                    BackupAfter::Absent},

        // Nothing answers (zeros) or the lines are stuck (ones): -o does not go on.
        OutcomeCase{"OverrideWithoutTarget",
                    WithoutTarget(),
                    {"-o", "-e", "-w", "{new}", "-p"},
                    9,
                    "signature: 00 00 00" + kNoMatch,
                    FlashAfter::Old,
                    BackupAfter::Absent},
        OutcomeCase{"OverrideStuckLines",
                    WithSignature({0xFF, 0xFF, 0xFF}),
                    {"-o", "-e", "-w", "{new}"},
                    9,
                    "signature: ff ff ff" + kNoMatch,
                    FlashAfter::Old,
                    BackupAfter::Absent},

        // A verify that finds differences, or a value refused, ends the run with 1.
        OutcomeCase{"VerifyDiffers",
                    Tiny13(),
                    {"-v", "{new}"},
                    1,
                    std::to_string(kNewDifferences) + " byte different",
                    FlashAfter::Old,
                    BackupAfter::Absent},
        OutcomeCase{"DangerousLowFuse",
                    Tiny13(),
                    {"-f", "01100010"},
                    1,
                    "Dangerous startup time fuse!",
                    FlashAfter::Old,
                    BackupAfter::Absent,
                    0x6A},

        // Every digit of a long bitset arrives: the last eight count.
        OutcomeCase{"LongBitset",
                    Tiny13(),
                    {"-f", std::string(249, '0') + "01111010"},
                    0,
                    kIdentification,
                    FlashAfter::Old,
                    BackupAfter::Absent,
                    0x7A}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
