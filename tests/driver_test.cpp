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

const Identification kTiny13 = FactoryIdentification(ChipKind::Tiny13);
const Identification kTiny2313 = FactoryIdentification(ChipKind::Tiny2313);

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

Config Chip(ChipKind kind) {
  Config config;
  config.chip = kind;
  return config;
}

Config WithFault(ChipKind kind, FaultKind fault, std::array<uint8_t, 3> signature = {}) {
  Config config = Chip(kind);
  config.fault.kind = fault;
  config.fault.signature = signature;
  return config;
}

Config WithLock(ChipKind kind, uint8_t lock) {
  Config config = Chip(kind);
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
            "Tiny2313Isp", Chip(ChipKind::Tiny2313), {}, IdentificationLine(kTiny2313), 0},
        IdentificationCase{"Tiny13Isp", Chip(ChipKind::Tiny13), {}, IdentificationLine(kTiny13), 0},
        // -p holds wherever it stands on the command line.
        IdentificationCase{"Tiny13HvSwitchFirst",
                           Chip(ChipKind::Tiny13),
                           {"-p", "-c", "{tty}"},
                           IdentificationLine(kTiny13),
                           0},
        IdentificationCase{"Tiny13HvSwitchLast",
                           Chip(ChipKind::Tiny13),
                           {"-c", "{tty}", "-p"},
                           IdentificationLine(kTiny13),
                           0},
        // Only the two lock bits are shown.
        IdentificationCase{"LockByteAllOnes",
                           WithLock(ChipKind::Tiny2313, 0xFF),
                           {},
                           IdentificationLine(WithLockShown(kTiny2313, 0x03)),
                           0},
        IdentificationCase{"LockByteBothLocked",
                           WithLock(ChipKind::Tiny2313, 0xFC),
                           {},
                           IdentificationLine(WithLockShown(kTiny2313, 0x00)),
                           0},
        IdentificationCase{"LockByteBothLockedHv",
                           WithLock(ChipKind::Tiny13, 0xFC),
                           {"-p"},
                           IdentificationLine(WithLockShown(kTiny13, 0x00)),
                           0},
        // A signature no row matches ends the line and the run.
        IdentificationCase{"ForeignSignature",
                           WithFault(ChipKind::Tiny2313, FaultKind::Signature, kAllOnes),
                           {},
                           SignaturePart(kAllOnes) + " no signature match!\n",
                           9},
        IdentificationCase{"MixOfTwoRows",
                           WithFault(ChipKind::Tiny2313, FaultKind::Signature, kMixedRows),
                           {},
                           SignaturePart(kMixedRows) + " no signature match!\n",
                           9},
        IdentificationCase{"ForeignSignatureHv",
                           WithFault(ChipKind::Tiny13, FaultKind::Signature, kAllOnes),
                           {"-p"},
                           SignaturePart(kAllOnes) + " no signature match!\n",
                           9},
        // -o goes on with the guess; a known chip keeps its own row.
        IdentificationCase{"ForeignSignatureOverridden",
                           WithFault(ChipKind::Tiny2313, FaultKind::Signature, kMixedRows),
                           {"-o"},
                           IdentificationLine(Foreign(kTiny2313, kMixedRows, kOverrideText)),
                           0},
        // A signature of no chip at all: the lines are stuck. -o does not go on with it, nor
        // with the zeros of a missing target (below).
        IdentificationCase{"AllOnesOverridden",
                           WithFault(ChipKind::Tiny2313, FaultKind::Signature, kAllOnes),
                           {"-o"},
                           SignaturePart(kAllOnes) + " no signature match!\n",
                           9},

        IdentificationCase{"KnownSignatureOverridden",
                           Chip(ChipKind::Tiny2313),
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
    testing::Values(FlashSizeCase{"Tiny13", Chip(ChipKind::Tiny13), {"-l"}, 64},
                    FlashSizeCase{"Tiny2313", Chip(ChipKind::Tiny2313), {"-l"}, 128},
                    FlashSizeCase{
                        "Tiny2313Overridden", Chip(ChipKind::Tiny2313), {"-o", "-l"}, 128},
                    FlashSizeCase{"ForeignGuessedAt1k",
                                  WithFault(ChipKind::Tiny2313, FaultKind::Signature, kMixedRows),
                                  {"-o", "-l"},
                                  64}),
    [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------------
// Fuse and lock writes.

TEST(DriverFuseWrites, DangerousLowFuseIsSkippedAndTheRunGoesOnToStatus1) {
  Config config = Chip(ChipKind::Tiny13);
  // Bits 3 and 2 of 0x62 are both 0.
  const SimRun run = RunOnSimulator(config, {"-f", "01100010", "-F", "11111011", "-L", "11111110"});
  ExpectCleanRun(run, 1);
  EXPECT_EQ(run.program.out, IdentificationLine(kTiny13) + "Dangerous startup time fuse!\n");
  EXPECT_EQ(run.lowFuse, kTiny13.lowFuse);
  EXPECT_EQ(run.highFuse, 0xFB);
  EXPECT_EQ(run.lockBits & 0x03, 0x02);
  const Strings operations = Operations(run.events);
  EXPECT_EQ(std::ranges::count(operations, "fuse-low"), 0);
  EXPECT_EQ(std::ranges::count(operations, "fuse-high"), 1);
  EXPECT_EQ(std::ranges::count(operations, "lock"), 1);
}

TEST(DriverFuseWrites, LowFuseWithAStartupBitSetIsWrittenSilently) {
  // Bits 3 and 2: 10 in 0x6A, 01 in 0x66.
  for (const auto& [bitset, value] : {std::pair{"01101010", 0x6A}, std::pair{"01100110", 0x66}}) {
    SCOPED_TRACE(bitset);
    Config config = Chip(ChipKind::Tiny13);
    config.lowFuse = 0x7A;
    const SimRun run = RunOnSimulator(config, {"-f", bitset});
    ExpectCleanRun(run);
    Identification before = kTiny13;
    before.lowFuse = 0x7A;
    EXPECT_EQ(run.program.out, IdentificationLine(before));
    EXPECT_EQ(run.lowFuse, value);
  }
}

// A high fuse that takes the RESET pin from serial programming (RSTDISBL or DWEN programmed):
// refused on the ATtiny2313, which only parallel high voltage reaches then; written on the
// ATtiny13, whose high-voltage serial mode (-p) reaches it all the same. The lock write after it
// shows that the run goes on either way.
struct HighFuseCase {
  const char* label;
  ChipKind chip;
  bool highVoltage;
  const char* bitset;
  std::string message;  // the line after the identification, "" for none
  int status;
  uint8_t highFuseAfter;
};

void PrintTo(const HighFuseCase& c, std::ostream* os) { *os << c.label; }

class DriverHighFuseTest : public testing::TestWithParam<HighFuseCase> {};

TEST_P(DriverHighFuseTest, KeepsTheChipWithinReach) {
  const HighFuseCase& c = GetParam();
  Strings args = {"-F", c.bitset, "-L", "11111110"};
  if (c.highVoltage) args.push_back("-p");
  const SimRun run = RunOnSimulator(Chip(c.chip), args);
  ExpectCleanRun(run, c.status);
  const Identification& shown = c.chip == ChipKind::Tiny13 ? kTiny13 : kTiny2313;
  EXPECT_EQ(run.program.out, IdentificationLine(shown) + c.message);
  EXPECT_EQ(run.highFuse, c.highFuseAfter);
  const Strings operations = Operations(run.events);
  EXPECT_EQ(std::ranges::count(operations, "fuse-high"), c.highFuseAfter == shown.highFuse ? 0 : 1);
  EXPECT_EQ(std::ranges::count(operations, "lock"), 1);
  EXPECT_EQ(run.lockBits & 0x03, 0x02);
}

const std::string kDangerousHighFuse =
    "Dangerous high fuse: RSTDISBL or DWEN shuts out serial programming for good!\n";
const std::string kHighVoltageOnly = "RESET pin given up: only -p can reach the chip from now on\n";

INSTANTIATE_TEST_SUITE_P(
    DriverHighFuse, DriverHighFuseTest,
    testing::Values(
        // ATtiny2313: RSTDISBL is bit 0, DWEN bit 7.
        HighFuseCase{"Tiny2313Rstdisbl", ChipKind::Tiny2313, false, "11011110", kDangerousHighFuse,
                     1, 0xDF},
        HighFuseCase{"Tiny2313Dwen", ChipKind::Tiny2313, false, "01011111", kDangerousHighFuse, 1,
                     0xDF},
        HighFuseCase{"Tiny2313Both", ChipKind::Tiny2313, false, "01011110", kDangerousHighFuse, 1,
                     0xDF},
        // Bits 3 and 0 of the ATtiny13's layout mean nothing of the kind here (BODLEVEL0).
        HighFuseCase{"Tiny2313Safe", ChipKind::Tiny2313, false, "11010111", "", 0, 0xD7},
        // ATtiny13: RSTDISBL is bit 0, DWEN bit 3; bit 7 is unused.
        HighFuseCase{"Tiny13Rstdisbl", ChipKind::Tiny13, false, "11111110", kHighVoltageOnly, 0,
                     0xFE},
        HighFuseCase{"Tiny13Dwen", ChipKind::Tiny13, false, "11110111", kHighVoltageOnly, 0, 0xF7},
        HighFuseCase{"Tiny13RstdisblHv", ChipKind::Tiny13, true, "11111110", "", 0, 0xFE},
        HighFuseCase{"Tiny13DwenHv", ChipKind::Tiny13, true, "11110111", "", 0, 0xF7},
        HighFuseCase{"Tiny13Safe", ChipKind::Tiny13, false, "11111011", "", 0, 0xFB}),
    [](const auto& info) { return std::string(info.param.label); });

// The ATtiny2313 has no high-voltage serial mode: with -p it is not even identified, so nothing
// is written.
TEST(DriverHighFuse, Tiny2313InHighVoltageIsNotReached) {
  const SimRun run = RunOnSimulator(Chip(ChipKind::Tiny2313), {"-F", "11011110", "-p"});
  EXPECT_EQ(run.program.status, 9);
  EXPECT_EQ(run.program.out, SignaturePart({0x00, 0x00, 0x00}) + " no signature match!\n");
  EXPECT_EQ(run.highFuse, kTiny2313.highFuse);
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
    const SimRun run = RunOnSimulator(Chip(ChipKind::Tiny13), args);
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

  const SimRun ispRun = RunOnSimulator(Chip(ChipKind::Tiny13), args);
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
  const SimRun hvRun = RunOnSimulator(Chip(ChipKind::Tiny13), hvArgs);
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
        RunOnSimulator(Chip(ChipKind::Tiny13), highVoltage ? Strings{"-e", "-p"} : Strings{"-e"});
    ExpectCleanRun(run);
    // The erase is the last instruction but for its ready polls; the release follows them.
    const std::vector<Event> instructions = tbtest::Instructions(run.events);
    const auto erase =
        std::ranges::find_if(instructions.rbegin(), instructions.rend(), [](const Event& event) {
          return event.kind != Event::Kind::Isp || event.bytes[0] != 0xF0;
        });
    ASSERT_NE(erase, instructions.rend());
    const auto after = std::ranges::find_if(run.events, [&](const Event& event) {
      return event.kind == Event::Kind::Control && event.time >= erase->time;
    });
    ASSERT_NE(after, run.events.end());
    // Power stays on while the chip erases (a violation otherwise), and the run does not sit
    // out the half second that is only the limit.
    const double gap = after->time - erase->time;
    EXPECT_GE(gap, tinysim::FactsOf(ChipKind::Tiny13).chipEraseS);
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
                                WithFault(ChipKind::Tiny2313, FaultKind::Silent),
                                {},
                                "Programmer does not answer\n"},
                    FailureCase{"SilentAdapterHv",
                                WithFault(ChipKind::Tiny13, FaultKind::Silent),
                                {"-p"},
                                "Programmer does not answer\n"},
                    FailureCase{"NoTargetIsp",
                                WithFault(ChipKind::Tiny2313, FaultKind::NoTarget),
                                {},
                                "Cannot enable 5v program mode\n"},
                    // The high-voltage entry checks nothing; the signature shows the missing chip.
                    FailureCase{"NoTargetHv",
                                WithFault(ChipKind::Tiny13, FaultKind::NoTarget),
                                {"-p"},
                                SignaturePart({0x00, 0x00, 0x00}) + " no signature match!\n"},
                    FailureCase{"NoTargetOverriddenHv",
                                WithFault(ChipKind::Tiny13, FaultKind::NoTarget),
                                {"-o", "-p"},
                                SignaturePart({0x00, 0x00, 0x00}) + " no signature match!\n"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
