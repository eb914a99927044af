// SPDX-License-Identifier: GPL-3.0-or-later
#include "control/fuse_guard.h"

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "control/control_messages.h"

namespace tinyburn {
namespace {

namespace msg = control_messages;
using enum FuseByte;

// A row of the table by its name; "" is the row of a chip the table does not know.
const ChipRow& Named(std::string_view name) {
  if (name.empty()) return GuessedChip();
  for (const ChipRow& row : ChipTable()) {
    if (row.name == name) return row;
  }
  throw std::logic_error("no such chip");
}

struct GuardCase {
  std::string label;
  std::string chip;
  FuseByte byte;
  uint8_t value;
  bool highVoltage;
  bool written;
  std::vector<std::string_view> lines;
};

void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.label; }

class FuseGuardTable : public testing::TestWithParam<GuardCase> {};

TEST_P(FuseGuardTable, WritesRefusesOrWarnsByTheChipsOwnBits) {
  const GuardCase& c = GetParam();
  const FuseVerdict verdict = JudgeFuse(Named(c.chip), c.byte, c.value, c.highVoltage);
  EXPECT_EQ(verdict.write, c.written);
  EXPECT_EQ(verdict.lines, c.lines);
}

constexpr bool kIsp = false;
constexpr bool kHv = true;

// The factory values of every chip pass without a word; each rule is met on a chip where its
// bits sit elsewhere than on the ATtiny13, and on one without high-voltage serial.
INSTANTIATE_TEST_SUITE_P(
    Rows, FuseGuardTable,
    testing::Values(
        GuardCase{"Tiny85FactoryLow", "tiny85", kLow, 0x62, kIsp, true, {}},
        GuardCase{"Tiny85FactoryHigh", "tiny85", kHigh, 0xDF, kIsp, true, {}},
        GuardCase{"Tiny84FactoryLow", "tiny84", kLow, 0x62, kIsp, true, {}},
        GuardCase{"Tiny4313FactoryLow", "tiny4313", kLow, 0x62, kIsp, true, {}},
        GuardCase{"Tiny4313FactoryHigh", "tiny4313", kHigh, 0xDF, kIsp, true, {}},
        GuardCase{"Tiny85Extended", "tiny85", kExtended, 0xFE, kIsp, true, {}},
        // The ATtiny13's start-up rule reads bits 3:2; elsewhere they are clock-select bits.
        GuardCase{"Tiny13ShortestStartup", "tiny13", kLow, 0x62, kIsp, false,
                  {msg::kDangerousStartupFuse}},
        GuardCase{"Tiny85ShortestStartupIsFine", "tiny85", kLow, 0x42, kIsp, true, {}},
        // RSTDISBL: bit 7 on the 8- and 14-pin chips, where bit 0 means BODLEVEL0.
        GuardCase{"Tiny85Rstdisbl", "tiny85", kHigh, 0x5F, kIsp, true, {msg::kHighVoltageOnly}},
        GuardCase{"Tiny85RstdisblHv", "tiny85", kHigh, 0x5F, kHv, true, {}},
        GuardCase{"Tiny85Bodlevel0", "tiny85", kHigh, 0xDE, kIsp, true, {}},
        GuardCase{"Tiny84Dwen", "tiny84", kHigh, 0x9F, kIsp, true, {msg::kHighVoltageOnly}},
        GuardCase{"Tiny4313Rstdisbl", "tiny4313", kHigh, 0xDE, kIsp, false,
                  {msg::kDangerousHighFuse}},
        GuardCase{"Tiny4313Dwen", "tiny4313", kHigh, 0x5F, kIsp, false, {msg::kDangerousHighFuse}},
        // SPIEN unprogrammed takes effect only in high voltage.
        GuardCase{"Tiny85SpienOffHv", "tiny85", kHigh, 0xFF, kHv, true,
                  {msg::kSerialProgrammingOff}},
        GuardCase{"Tiny85SpienOffIsp", "tiny85", kHigh, 0xFF, kIsp, true, {}},
        GuardCase{"Tiny13SpienOffHv", "tiny13", kLow, 0xEA, kHv, true,
                  {msg::kSerialProgrammingOff}},
        // Clock-select codes: reserved ones refused; 16 kHz only where -p reaches the chip.
        GuardCase{"Tiny84PllCodeIsReserved", "tiny84", kLow, 0x61, kIsp, false,
                  {msg::kReservedClockFuse}},
        GuardCase{"Tiny85Pll", "tiny85", kLow, 0xE1, kIsp, true, {}},
        GuardCase{"Tiny85Code0101IsReserved", "tiny85", kLow, 0x65, kIsp, false,
                  {msg::kReservedClockFuse}},
        GuardCase{"Tiny85SlowClock", "tiny85", kLow, 0x64, kIsp, true,
                  {msg::kSlowClockHighVoltageOnly}},
        GuardCase{"Tiny85SlowClockHv", "tiny85", kLow, 0x64, kHv, true, {}},
        GuardCase{"Tiny85SlowClockUndivided", "tiny85", kLow, 0xE4, kIsp, true, {}},
        GuardCase{"Tiny4313SlowClock", "tiny4313", kLow, 0x66, kIsp, false,
                  {msg::kDangerousClockFuse}},
        GuardCase{"Tiny4313Internal8MHz", "tiny4313", kLow, 0xE4, kIsp, true, {}},
        // An external clock or crystal: written, with the way back.
        GuardCase{"Tiny85ExternalClock", "tiny85", kLow, 0x60, kIsp, true,
                  {msg::kClockPartOrHighVoltage}},
        GuardCase{"Tiny84CrystalHv", "tiny84", kLow, 0x6F, kHv, true,
                  {msg::kClockPartOrHighVoltage}},
        GuardCase{"Tiny4313Crystal", "tiny4313", kLow, 0x6F, kIsp, true, {msg::kClockPartNeeded}},
        // The watch crystal divided by 8 is both: too slow for serial programming even when
        // fitted.
        GuardCase{"Tiny24WatchCrystalDivided", "tiny24", kLow, 0x66, kIsp, true,
                  {msg::kSlowClockHighVoltageOnly, msg::kClockPartOrHighVoltage}},
        GuardCase{"Tiny13ExternalClockHv", "tiny13", kLow, 0x68, kHv, true,
                  {msg::kClockPartOrHighVoltage}},
        // A chip the table does not know is judged by the start-up bits alone.
        GuardCase{"GuessedChipStartup", "", kLow, 0x60, kIsp, false,
                  {msg::kDangerousStartupFuse}},
        GuardCase{"GuessedChipAnythingElse", "", kHigh, 0x00, kIsp, true, {}}),
    [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace tinyburn

namespace tinyburn {
namespace {

// An adapter that sets its clock rate by the chip's clock reaches a slow chip over ISP too.
TEST(FuseGuardSlowClocked, AllowsASlowClockWithoutAWord) {
  for (const auto& [chip, value] : {std::pair{"tiny85", 0x64}, std::pair{"tiny4313", 0x66}}) {
    const FuseVerdict verdict =
        JudgeFuse(Named(chip), FuseByte::kLow, static_cast<uint8_t>(value), false, true);
    EXPECT_TRUE(verdict.write) << chip;
    EXPECT_EQ(verdict.lines, std::vector<std::string_view>{}) << chip;
  }
}

TEST(CoreClock, IsTheOscillatorDividedByCkdiv8AndUnknownForAClockOfThePins) {
  struct Case {
    const char* chip;
    uint8_t low;
    uint32_t hz;
    uint32_t fittedHz = 0;  // as -k gives it
  };
  for (const Case& c : {Case{"tiny13", 0x6A, 1200000}, Case{"tiny13", 0x7A, 9600000},
                        Case{"tiny13", 0x6B, 16000}, Case{"tiny13", 0x68, 0},
                        Case{"tiny2313", 0x64, 1000000}, Case{"tiny85", 0x62, 1000000},
                        Case{"", 0x6A, 0},
                        // a fitted clock, through CKDIV8 as the oscillator's
                        Case{"tiny13", 0x78, 8000000, 8000000}, Case{"tiny13", 0x68, 1000000, 8000000},
                        Case{"tiny13", 0x7A, 9600000, 8000000}, Case{"", 0x78, 8000000, 8000000}}) {
    EXPECT_EQ(CoreClockHz(Named(c.chip), c.low, c.fittedHz), c.hz) << c.chip << " " << int{c.low};
  }
}

}  // namespace
}  // namespace tinyburn
