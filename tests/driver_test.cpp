// SPDX-License-Identifier: GPL-3.0-or-later
// A whole run without flash operations, tinyburn against the simulated adapter and target.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "sim/chip_facts.h"
#include "sim/config.h"
#include "tests/support/sim_run.h"

namespace {

using tbtest::ChipConfig;
using tbtest::ExpectCleanRun;
using tbtest::FactoryIdentification;
using tbtest::Identification;
using tbtest::IdentificationLine;
using tbtest::Operations;
using tbtest::RunOnSimulator;
using tbtest::SignaturePart;
using tbtest::SimRun;
using tinysim::ChipKind;
using tinysim::Config;
using tinysim::Event;
using tinysim::Fault;
using tinysim::FaultKind;
using Strings = std::vector<std::string>;

constexpr const char* kOverrideText = " (overriding signature test, guess flashsize 1k)";

const Identification kTiny13 = FactoryIdentification(ChipKind::kTiny13);
const Identification kTiny2313 = FactoryIdentification(ChipKind::kTiny2313);

Identification WithLockShown(Identification shown, uint8_t lockShown) {
  shown.lockShown = lockShown;
  return shown;
}

// A chip the table does not know that otherwise shows the bytes of `chip`.
Identification Foreign(Identification shown, std::array<uint8_t, 3> signature, std::string text) {
  shown.signature = signature;
  shown.chipText = std::move(text);
  return shown;
}


Config WithFault(ChipKind kind, FaultKind fault, std::array<uint8_t, 3> signature = {}) {
  Config config = ChipConfig(kind);
  config.fault.kind = fault;
  config.fault.signature = signature;
  return config;
}

Config WithLock(ChipKind kind, uint8_t lock) {
  Config config = ChipConfig(kind);
  config.lockBits = lock;
  return config;
}

// ---------------------------------------------------------------------------------------------
// The identification line, and the end of a run whose signature no row of the chip table has.

struct IdentificationCase {
  const char* label;
  Config config;
  Strings args;
  std::string out;
  int status;
};

void PrintTo(const IdentificationCase& c, std::ostream* os) { *os << c.label; }

class DriverIdentificationTest : public testing::TestWithParam<IdentificationCase> {};

TEST_P(DriverIdentificationTest, PrintsTheLineAndEndsWithItsStatus) {
  const IdentificationCase& c = GetParam();
  const SimRun run = RunOnSimulator(c.config, c.args);
  EXPECT_EQ(run.program.out, c.out);
  EXPECT_EQ(run.program.status, c.status);
  EXPECT_EQ(run.violations, Strings{});
  // Whether the chip is known or not, the target is released before the run ends.
  const Strings operations = Operations(run.events);
  ASSERT_FALSE(operations.empty());
  EXPECT_EQ(operations.back(), "release");
}

const std::array<uint8_t, 3> kAllOnes = {0xFF, 0xFF, 0xFF};
const std::array<uint8_t, 3> kMixedRows = {0x1E, 0x90,
                                           0x0A};  // tiny13's first bytes, tiny2313's last

INSTANTIATE_TEST_SUITE_P(
    DriverIdentification, DriverIdentificationTest,
    testing::Values(
        IdentificationCase{
            "Tiny2313Isp", ChipConfig(ChipKind::kTiny2313), {}, IdentificationLine(kTiny2313), 0},
        IdentificationCase{"Tiny13Isp", ChipConfig(ChipKind::kTiny13), {}, IdentificationLine(kTiny13), 0},
        // -p holds wherever it stands on the command line.
        IdentificationCase{"Tiny13HvSwitchFirst",
                           ChipConfig(ChipKind::kTiny13),
                           {"-p", "-c", "{tty}"},
                           IdentificationLine(kTiny13),
                           0},
        IdentificationCase{"Tiny13HvSwitchLast",
                           ChipConfig(ChipKind::kTiny13),
                           {"-c", "{tty}", "-p"},
                           IdentificationLine(kTiny13),
                           0},
        // Only the two lock bits are shown.
        IdentificationCase{"LockByteAllOnes",
                           WithLock(ChipKind::kTiny2313, 0xFF),
                           {},
                           IdentificationLine(WithLockShown(kTiny2313, 0x03)),
                           0},
        IdentificationCase{"LockByteBothLocked",
                           WithLock(ChipKind::kTiny2313, 0xFC),
                           {},
                           IdentificationLine(WithLockShown(kTiny2313, 0x00)),
                           0},
        IdentificationCase{"LockByteBothLockedHv",
                           WithLock(ChipKind::kTiny13, 0xFC),
                           {"-p"},
                           IdentificationLine(WithLockShown(kTiny13, 0x00)),
                           0},
        // A signature no row matches ends the line and the run.
        IdentificationCase{"ForeignSignature",
                           WithFault(ChipKind::kTiny2313, FaultKind::kSignature, kAllOnes),
                           {},
                           SignaturePart(kAllOnes) + " no signature match!\n",
                           9},
        IdentificationCase{"MixOfTwoRows",
                           WithFault(ChipKind::kTiny2313, FaultKind::kSignature, kMixedRows),
                           {},
                           SignaturePart(kMixedRows) + " no signature match!\n",
                           9},
        IdentificationCase{"ForeignSignatureHv",
                           WithFault(ChipKind::kTiny13, FaultKind::kSignature, kAllOnes),
                           {"-p"},
                           SignaturePart(kAllOnes) + " no signature match!\n",
                           9},
        // -o goes on with the guess; a known chip keeps its own row.
        IdentificationCase{"ForeignSignatureOverridden",
                           WithFault(ChipKind::kTiny2313, FaultKind::kSignature, kMixedRows),
                           {"-o"},
                           IdentificationLine(Foreign(kTiny2313, kMixedRows, kOverrideText)),
                           0},
        // A signature of no chip at all: the lines are stuck. -o does not go on with it, nor
        // with the zeros of a missing target (below).
        IdentificationCase{"AllOnesOverridden",
                           WithFault(ChipKind::kTiny2313, FaultKind::kSignature, kAllOnes),
                           {"-o"},
                           SignaturePart(kAllOnes) + " no signature match!\n",
                           9},

        IdentificationCase{"KnownSignatureOverridden",
                           ChipConfig(ChipKind::kTiny2313),
                           {"-o"},
                           IdentificationLine(kTiny2313),
                           0}),
    [](const auto& info) { return std::string(info.param.label); });

// The flash size a run works with: the listing has a line for every sixteen bytes.
struct FlashSizeCase {
  const char* label;
  Config config;
  Strings args;
  size_t listingLines;
};

void PrintTo(const FlashSizeCase& c, std::ostream* os) { *os << c.label; }

class DriverFlashSizeTest : public testing::TestWithParam<FlashSizeCase> {};

TEST_P(DriverFlashSizeTest, ListsTheChipTableSizeOrTheGuess) {
  const FlashSizeCase& c = GetParam();
  const SimRun run = RunOnSimulator(c.config, c.args);
  ExpectCleanRun(run);
  // The identification line, the listing's empty line, then the listing.
  EXPECT_EQ(std::ranges::count(run.program.out, '\n'), 2 + c.listingLines);
}

INSTANTIATE_TEST_SUITE_P(
    DriverFlashSize, DriverFlashSizeTest,
    testing::Values(FlashSizeCase{"Tiny13", ChipConfig(ChipKind::kTiny13), {"-l"}, 64},
                    FlashSizeCase{"Tiny2313", ChipConfig(ChipKind::kTiny2313), {"-l"}, 128},
                    FlashSizeCase{
                        "Tiny2313Overridden", ChipConfig(ChipKind::kTiny2313), {"-o", "-l"}, 128},
                    FlashSizeCase{"ForeignGuessedAt1k",
                                  WithFault(ChipKind::kTiny2313, FaultKind::kSignature, kMixedRows),
                                  {"-o", "-l"},
                                  64}),
    [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------------
// Fuse and lock writes.

// The low fuse's start-up bits 3 and 2, all four values: only 00 is refused, and a refused low
// fuse leaves the run going on with the other writes, to status 1.
struct StartupBitsCase {
  const char* label;
  const char* bitset;
  uint8_t value;
  bool dangerous;
};

void PrintTo(const StartupBitsCase& c, std::ostream* os) { *os << c.label; }

class DriverStartupBitsTest : public testing::TestWithParam<StartupBitsCase> {};

TEST_P(DriverStartupBitsTest, OnlyBothBitsClearIsSkippedAndTheRunGoesOn) {
  const StartupBitsCase& c = GetParam();
  Config config = ChipConfig(ChipKind::kTiny13);
  constexpr uint8_t kLowBefore = 0x7A;  // none of the cases' values
  config.lowFuse = kLowBefore;
  const SimRun run = RunOnSimulator(config, {"-f", c.bitset, "-F", "11111011", "-L", "11111110"});
  ExpectCleanRun(run, c.dangerous ? 1 : 0);
  Identification before = kTiny13;
  before.lowFuse = kLowBefore;
  EXPECT_EQ(run.program.out,
            IdentificationLine(before) + (c.dangerous ? "Dangerous startup time fuse!\n" : ""));
  EXPECT_EQ(run.lowFuse, c.dangerous ? kLowBefore : c.value);
  EXPECT_EQ(run.highFuse, 0xFB);
  EXPECT_EQ(run.lockBits & 0x03, 0x02);
  const Strings operations = Operations(run.events);
  EXPECT_EQ(std::ranges::count(operations, "fuse-low"), c.dangerous ? 0 : 1);
  EXPECT_EQ(std::ranges::count(operations, "fuse-high"), 1);
  EXPECT_EQ(std::ranges::count(operations, "lock"), 1);
}

INSTANTIATE_TEST_SUITE_P(DriverFuseWrites, DriverStartupBitsTest,
                         testing::Values(StartupBitsCase{"Bits00", "01100010", 0x62, true},
                                         StartupBitsCase{"Bits01", "01100110", 0x66, false},
                                         StartupBitsCase{"Bits10", "01101010", 0x6A, false},
                                         StartupBitsCase{"Bits11", "01101110", 0x6E, false}),
                         [](const auto& info) { return std::string(info.param.label); });

// A fuse value that would leave the chip beyond serial programming: a high fuse that takes the
// RESET pin (RSTDISBL or DWEN programmed), a low fuse that slows the clock to 16 kHz (the
// 128 kHz oscillator with CKDIV8). Refused on the ATtiny2313, which only parallel high voltage
// would reach then; written on the ATtiny13, whose high-voltage serial mode (-p) reaches it all
// the same. The lock write after it shows that the run goes on either way.
struct FuseGuardCase {
  const char* label;
  ChipKind chip;
  bool highVoltage;
  const char* fuseSwitch;  // "-f" (low fuse) or "-F" (high fuse)
  const char* bitset;
  std::string message;  // the line after the identification, "" for none
  int status;
  uint8_t fuseAfter;
};

void PrintTo(const FuseGuardCase& c, std::ostream* os) { *os << c.label; }

class DriverFuseGuardTest : public testing::TestWithParam<FuseGuardCase> {};

TEST_P(DriverFuseGuardTest, KeepsTheChipWithinReach) {
  const FuseGuardCase& c = GetParam();
  Strings args = {c.fuseSwitch, c.bitset, "-L", "11111110"};
  if (c.highVoltage) args.push_back("-p");
  const SimRun run = RunOnSimulator(ChipConfig(c.chip), args);
  ExpectCleanRun(run, c.status);
  const Identification shown = FactoryIdentification(c.chip);
  EXPECT_EQ(run.program.out, IdentificationLine(shown) + c.message);
  const bool low = std::string(c.fuseSwitch) == "-f";
  EXPECT_EQ(low ? run.lowFuse : run.highFuse, c.fuseAfter);
  EXPECT_EQ(low ? run.highFuse : run.lowFuse, low ? shown.highFuse : shown.lowFuse);
  const Strings operations = Operations(run.events);
  const uint8_t before = low ? shown.lowFuse : shown.highFuse;
  EXPECT_EQ(std::ranges::count(operations, low ? "fuse-low" : "fuse-high"),
            c.fuseAfter == before ? 0 : 1);
  EXPECT_EQ(std::ranges::count(operations, "lock"), 1);
  EXPECT_EQ(run.lockBits & 0x03, 0x02);
}

const std::string kDangerousHighFuse =
    "Dangerous high fuse: RSTDISBL or DWEN shuts out serial programming for good!\n";
const std::string kHighVoltageOnly = "RESET pin given up: only -p can reach the chip from now on\n";
const std::string kDangerousClockFuse =
    "Dangerous clock fuse: 128 kHz with CKDIV8 (16 kHz) is too slow for this programmer!\n";
const std::string kSlowClock = "Clock at 16 kHz: only -p can reach the chip from now on\n";
const std::string kClockPartNeeded =
    "External clock or crystal selected: serial programming needs it fitted from now on\n";
const std::string kClockPartOrHv =
    "External clock or crystal selected: serial programming needs it fitted, or -p, from now on\n";
const std::string kSerialProgrammingOff =
    "SPIEN unprogrammed: serial programming is off, only -p can reach the chip from now on\n";
const std::string kReservedClock =
    "Dangerous clock fuse: a reserved clock-select code leaves the chip without a clock!\n";

INSTANTIATE_TEST_SUITE_P(
    DriverFuseGuard, DriverFuseGuardTest,
    testing::Values(
        // ATtiny2313: RSTDISBL is bit 0, DWEN bit 7.
        FuseGuardCase{"Tiny2313Rstdisbl", ChipKind::kTiny2313, false, "-F", "11011110",
                      kDangerousHighFuse, 1, 0xDF},
        FuseGuardCase{"Tiny2313Dwen", ChipKind::kTiny2313, false, "-F", "01011111",
                      kDangerousHighFuse, 1, 0xDF},
        FuseGuardCase{"Tiny2313Both", ChipKind::kTiny2313, false, "-F", "01011110",
                      kDangerousHighFuse, 1, 0xDF},
        // Bits 3 and 0 of the ATtiny13's layout mean nothing of the kind here (BODLEVEL0).
        FuseGuardCase{"Tiny2313Safe", ChipKind::kTiny2313, false, "-F", "11010111", "", 0, 0xD7},
        // ATtiny13: RSTDISBL is bit 0, DWEN bit 3; bit 7 is unused.
        FuseGuardCase{"Tiny13Rstdisbl", ChipKind::kTiny13, false, "-F", "11111110", kHighVoltageOnly,
                      0, 0xFE},
        FuseGuardCase{"Tiny13Dwen", ChipKind::kTiny13, false, "-F", "11110111", kHighVoltageOnly, 0,
                      0xF7},
        FuseGuardCase{"Tiny13RstdisblHv", ChipKind::kTiny13, true, "-F", "11111110", "", 0, 0xFE},
        FuseGuardCase{"Tiny13DwenHv", ChipKind::kTiny13, true, "-F", "11110111", "", 0, 0xF7},
        FuseGuardCase{"Tiny13Safe", ChipKind::kTiny13, false, "-F", "11111011", "", 0, 0xFB},
        // ATtiny2313: CKSEL3:0 = 0110 is the 128 kHz oscillator, bit 7 CKDIV8.
        FuseGuardCase{"Tiny2313SlowClock", ChipKind::kTiny2313, false, "-f", "01100110",
                      kDangerousClockFuse, 1, 0x64},
        FuseGuardCase{"Tiny2313SlowClockUndivided", ChipKind::kTiny2313, false, "-f", "11100110", "",
                      0, 0xE6},
        // The ATtiny13's 16 kHz bits (bits 1:0 = 11, bit 4 = 0) select a crystal here, which
        // serial programming needs from then on.
        FuseGuardCase{"Tiny2313CrystalWithTheTiny13sSlowBits", ChipKind::kTiny2313, false, "-f",
                      "01101111", kClockPartNeeded, 0, 0x6F},
        // Bits 3 and 2 clear are clock-select bits here, not the start-up: the 4 MHz
        // oscillator is written, an external clock with a warning, a reserved code refused.
        FuseGuardCase{"Tiny2313Internal4MHz", ChipKind::kTiny2313, false, "-f", "01100010", "", 0,
                      0x62},
        FuseGuardCase{"Tiny2313ExternalClock", ChipKind::kTiny2313, false, "-f", "01100000",
                      kClockPartNeeded, 0, 0x60},
        FuseGuardCase{"Tiny2313Reserved", ChipKind::kTiny2313, false, "-f", "01100001",
                      kReservedClock, 1, 0x64},
        // The 8- and 14-pin chips keep RSTDISBL in bit 7 and come back with -p; the ATtiny4313
        // keeps it in bit 0 and has no way back.
        FuseGuardCase{"Tiny85Rstdisbl", ChipKind::kTiny85, false, "-F", "01011111",
                      kHighVoltageOnly, 0, 0x5F},
        FuseGuardCase{"Tiny85Bodlevel0IsNoResetBit", ChipKind::kTiny85, false, "-F", "11011110",
                      "", 0, 0xDE},
        FuseGuardCase{"Tiny84SpienOffHv", ChipKind::kTiny84, true, "-F", "11111111",
                      kSerialProgrammingOff, 0, 0xFF},
        FuseGuardCase{"Tiny4313Rstdisbl", ChipKind::kTiny4313, false, "-F", "11011110",
                      kDangerousHighFuse, 1, 0xDF},
        FuseGuardCase{"Tiny4313Reserved", ChipKind::kTiny4313, false, "-f", "01100001",
                      kReservedClock, 1, 0x62},
        // The ATtiny13's external clock ends serial programming in either protocol.
        FuseGuardCase{"Tiny13ExternalClock", ChipKind::kTiny13, false, "-f", "01101000",
                      kClockPartOrHv, 0, 0x68},
        FuseGuardCase{"Tiny13ExternalClockHv", ChipKind::kTiny13, true, "-f", "01101000",
                      kClockPartOrHv, 0, 0x68},
        // ATtiny13: CKSEL1:0 = 11 is the 128 kHz oscillator, bit 4 CKDIV8.
        FuseGuardCase{"Tiny13SlowClock", ChipKind::kTiny13, false, "-f", "01101011", kSlowClock, 0,
                      0x6B},
        FuseGuardCase{"Tiny13SlowClockHv", ChipKind::kTiny13, true, "-f", "01101011", "", 0, 0x6B},
        FuseGuardCase{"Tiny13SlowClockUndivided", ChipKind::kTiny13, false, "-f", "01111011", "", 0,
                      0x7B},
        // The ATtiny2313's 16 kHz bits are 9.6 MHz divided by 8 here.
        FuseGuardCase{"Tiny13TheTiny2313sSlowBits", ChipKind::kTiny13, false, "-f", "01100110", "",
                      0, 0x66},
        // With the shortest start-up as well, the start-up refusal alone is printed.
        FuseGuardCase{"Tiny13SlowClockShortestStartup", ChipKind::kTiny13, false, "-f", "01100011",
                      "Dangerous startup time fuse!\n", 1, 0x6A}),
    [](const auto& info) { return std::string(info.param.label); });

// The ATtiny2313 has no high-voltage serial mode: with -p it is not even identified, so nothing
// is written.
TEST(DriverHighFuse, Tiny2313InHighVoltageIsNotReached) {
  const SimRun run = RunOnSimulator(ChipConfig(ChipKind::kTiny2313), {"-F", "11011110", "-p"});
  EXPECT_EQ(run.program.status, 9);
  EXPECT_EQ(run.program.out, SignaturePart({0x00, 0x00, 0x00}) + " no signature match!\n");
  EXPECT_EQ(run.highFuse, kTiny2313.highFuse);
}

// -X on a chip without an extended fuse ends the run after the identification, before the
// erase or any write of the same run, with the target released.
TEST(DriverExtendedFuse, RefusedBeforeAnythingIsWrittenOnAChipWithoutOne) {
  for (const ChipKind kind : {ChipKind::kTiny13, ChipKind::kTiny2313}) {
    SCOPED_TRACE(tinysim::FactsOf(kind).name);
    const SimRun run =
        RunOnSimulator(ChipConfig(kind), {"-e", "-f", "01101010", "-X", "11111110", "-L", "11111110"});
    EXPECT_EQ(run.program.status, 9);
    EXPECT_EQ(run.program.out, IdentificationLine(FactoryIdentification(kind)) +
                                   "This chip has no extended fuse for -X to write\n");
    const Strings operations = Operations(run.events);
    for (const char* write : {"erase", "fuse-low", "fuse-high", "lock"}) {
      EXPECT_EQ(std::ranges::count(operations, write), 0) << write;
    }
    ASSERT_FALSE(operations.empty());
    EXPECT_EQ(operations.back(), "release");
  }
}

// ---------------------------------------------------------------------------------------------
// The fixed order of the writes, whatever the order of the switches.

struct OrderCase {
  const char* label;
  Strings args;
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.label; }

class DriverOrderTest : public testing::TestWithParam<OrderCase> {};

TEST_P(DriverOrderTest, EraseThenLowFuseThenHighFuseThenLock) {
  for (const bool highVoltage : {false, true}) {
    SCOPED_TRACE(highVoltage ? "high-voltage" : "ISP");
    Strings args = GetParam().args;
    if (highVoltage) args.push_back("-p");
    const SimRun run = RunOnSimulator(ChipConfig(ChipKind::kTiny13), args);
    ExpectCleanRun(run);
    Strings expected = {"signature", "calibration", "lock-read", "fuse-low-read", "fuse-high-read",
                        "erase",     "fuse-low",    "fuse-high", "lock",          "release"};
    if (!highVoltage) expected.insert(expected.begin(), "enable");
    EXPECT_EQ(Operations(run.events), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    DriverOrder, DriverOrderTest,
    testing::Values(
        OrderCase{"AsExecuted", {"-e", "-f", "01111010", "-F", "11111011", "-L", "11111110"}},
        OrderCase{"Reversed", {"-L", "11111110", "-F", "11111011", "-f", "01111010", "-e"}},
        OrderCase{"Shuffled", {"-F", "11111011", "-e", "-L", "11111110", "-f", "01111010"}}),
    [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------------
// Every instruction of such a run, byte for byte, in both protocols.

using Isp = std::array<uint8_t, 4>;
using Hv = std::array<uint8_t, 2>;  // SDI, SII

TEST(DriverWire, EveryInstructionOfTheRunIsTheDataSheetOne) {
  const Strings args = {"-e", "-f", "01111010", "-F", "11111011", "-L", "00000010"};
  const std::vector<Isp> isp = {
      {0xAC, 0x53, 0x00, 0x00},  // programming enable
      {0x30, 0x00, 0x00, 0x00},  // signature bytes 0, 1, 2
      {0x30, 0x00, 0x01, 0x00}, {0x30, 0x00, 0x02, 0x00}, {0x38, 0x00, 0x00, 0x00},  // calibration
      {0x58, 0x00, 0x00, 0x00},                                                      // lock byte
      {0x50, 0x00, 0x00, 0x00},                                                      // low fuse
      {0x58, 0x08, 0x00, 0x00},                                                      // high fuse
      {0xAC, 0x80, 0x00, 0x00},                                                      // chip erase
      {0xF0, 0x00, 0x00, 0x00},  // ready poll, as often as the chip is busy
      {0xAC, 0xA0, 0x00, 0x7A},  // write low fuse
      {0xAC, 0xA8, 0x00, 0xFB},  // write high fuse
      {0xAC, 0xE0, 0xE0, 0xFE},  // write lock bits: 0x02 OR 0xFC
  };
  const std::vector<Hv> hv = {
      {0x08, 0x4C},                                            // read signature
      {0x00, 0x0C}, {0x00, 0x68}, {0x00, 0x6C},                //   byte 0
      {0x01, 0x0C}, {0x00, 0x68}, {0x00, 0x6C},                //   byte 1
      {0x02, 0x0C}, {0x00, 0x68}, {0x00, 0x6C},                //   byte 2
      {0x08, 0x4C}, {0x00, 0x0C}, {0x00, 0x78}, {0x00, 0x7C},  // calibration
      {0x04, 0x4C}, {0x00, 0x78}, {0x00, 0x7C},                // lock byte
      {0x04, 0x4C}, {0x00, 0x68}, {0x00, 0x6C},                // low fuse
      {0x04, 0x4C}, {0x00, 0x7A}, {0x00, 0x7E},                // high fuse
      {0x80, 0x4C}, {0x00, 0x64}, {0x00, 0x6C},                // chip erase
      {0x40, 0x4C}, {0x7A, 0x2C}, {0x00, 0x64}, {0x00, 0x6C},  // write low fuse
      {0x40, 0x4C}, {0xFB, 0x2C}, {0x00, 0x74}, {0x00, 0x7C},  // write high fuse
      {0x20, 0x4C}, {0x02, 0x2C}, {0x00, 0x64}, {0x00, 0x6C},  // write lock bits
  };

  const SimRun ispRun = RunOnSimulator(ChipConfig(ChipKind::kTiny13), args);
  ExpectCleanRun(ispRun);
  std::vector<Isp> ispSeen;
  constexpr Isp kPoll = {0xF0, 0x00, 0x00, 0x00};
  for (const Event& event : tbtest::Instructions(ispRun.events)) {
    // The chip decides how often the ready poll repeats; a run of polls counts as one.
    if (event.bytes == kPoll && !ispSeen.empty() && ispSeen.back() == kPoll) continue;
    ispSeen.push_back(event.bytes);
  }
  EXPECT_EQ(ispSeen, isp);

  Strings hvArgs = args;
  hvArgs.push_back("-p");
  const SimRun hvRun = RunOnSimulator(ChipConfig(ChipKind::kTiny13), hvArgs);
  ExpectCleanRun(hvRun);
  std::vector<Hv> hvSeen;
  for (const Event& event : tbtest::Instructions(hvRun.events)) {
    hvSeen.push_back({event.bytes[0], event.bytes[1]});
  }
  EXPECT_EQ(hvSeen, hv);
}

// ---------------------------------------------------------------------------------------------
// The erase waits for the chip.

TEST(DriverErase, ReleasesTheChipOnceItHasFinishedTheEraseInBothProtocols) {
  for (const bool highVoltage : {false, true}) {
    SCOPED_TRACE(highVoltage ? "high-voltage" : "ISP");
    const SimRun run =
        RunOnSimulator(ChipConfig(ChipKind::kTiny13), highVoltage ? Strings{"-e", "-p"} : Strings{"-e"});
    ExpectCleanRun(run);
    // The erase is the last instruction but for its ready polls; the release follows them.
    const std::vector<Event> instructions = tbtest::Instructions(run.events);
    const auto erase =
        std::ranges::find_if(instructions.rbegin(), instructions.rend(), [](const Event& event) {
          return event.kind != Event::Kind::kIsp || event.bytes[0] != 0xF0;
        });
    ASSERT_NE(erase, instructions.rend());
    const auto after = std::ranges::find_if(run.events, [&](const Event& event) {
      return event.kind == Event::Kind::kControl && event.time >= erase->time;
    });
    ASSERT_NE(after, run.events.end());
    // Power stays on while the chip erases (a violation otherwise), and the run does not sit
    // out the half second that is only the limit.
    const double gap = after->time - erase->time;
    EXPECT_GE(gap, tinysim::FactsOf(ChipKind::kTiny13).chipEraseS);
    EXPECT_LT(gap, 0.4);
  }
}

// ---------------------------------------------------------------------------------------------
// Runs that cannot reach or finish with the target.

struct FailureCase {
  const char* label;
  Config config;
  Strings args;
  std::string out;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.label; }

class DriverFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(DriverFailureTest, EndsWithItsMessageAndStatus9) {
  const FailureCase& c = GetParam();
  const SimRun run = RunOnSimulator(c.config, c.args);
  EXPECT_EQ(run.program.out, c.out);
  EXPECT_EQ(run.program.status, 9);
  EXPECT_FALSE(run.program.timedOut);
}

INSTANTIATE_TEST_SUITE_P(
    DriverFailures, DriverFailureTest,
    testing::Values(FailureCase{"SilentAdapter",
                                WithFault(ChipKind::kTiny2313, FaultKind::kSilent),
                                {},
                                "Programmer does not answer\n"},
                    FailureCase{"SilentAdapterHv",
                                WithFault(ChipKind::kTiny13, FaultKind::kSilent),
                                {"-p"},
                                "Programmer does not answer\n"},
                    FailureCase{"NoTargetIsp",
                                WithFault(ChipKind::kTiny2313, FaultKind::kNoTarget),
                                {},
                                "Cannot enable 5v program mode\n"},
                    // The high-voltage entry checks nothing; the signature shows the missing chip.
                    FailureCase{"NoTargetHv",
                                WithFault(ChipKind::kTiny13, FaultKind::kNoTarget),
                                {"-p"},
                                SignaturePart({0x00, 0x00, 0x00}) + " no signature match!\n"},
                    FailureCase{"NoTargetOverriddenHv",
                                WithFault(ChipKind::kTiny13, FaultKind::kNoTarget),
                                {"-o", "-p"},
                                SignaturePart({0x00, 0x00, 0x00}) + " no signature match!\n"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
