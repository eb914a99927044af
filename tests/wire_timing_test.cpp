// SPDX-License-Identifier: GPL-3.0-or-later
// Runs on a line as slow as the real one: the pauses a chip needs after a write must not start
// while the write is still on its way to it.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/support/sim_run.h"

namespace {

using tbtest::RunOnSimulator;

struct WireCase {
  const char* name;
  tinysim::ChipKind chip;
  std::vector<std::string> args;
};

void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

class WireTimingTest : public testing::TestWithParam<WireCase> {};

TEST_P(WireTimingTest, ConfigurationWritesAndBurnLeaveNoViolation) {
  const WireCase& c = GetParam();
  tinysim::Config config;
  config.chip = c.chip;
  config.timing = tinysim::Timing::kWire;
  const auto image = tbtest::RandomImage(70, 7);  // three pages: two full, one of three words
  tbtest::TempDir dir;
  tbtest::WriteFileBytes(dir.File("image.bin"), {image.begin(), image.end()});
  std::vector<std::string> args = c.args;
  for (auto& a : args) {
    if (a == "IMAGE") a = dir.File("image.bin");
  }

  const auto run = RunOnSimulator(config, args);

  EXPECT_EQ(run.program.status, 0) << run.program.out;
  EXPECT_TRUE(run.violations.empty()) << run.violations.front();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), run.flash.begin()));
  EXPECT_EQ(run.lowFuse, 0x7A);
  EXPECT_EQ(run.lockBits & 0x03, 0x00);
}

INSTANTIATE_TEST_SUITE_P(
    WireTiming, WireTimingTest,
    testing::Values(
        // The lock write is the last instruction before the release takes the power away.
        WireCase{
            "Isp", tinysim::ChipKind::kTiny13, {"-e", "-w", "IMAGE", "-f", "01111010", "-L", "00"}},
        WireCase{"Hv",
                 tinysim::ChipKind::kTiny13,
                 {"-p", "-e", "-w", "IMAGE", "-f", "01111010", "-L", "00"}}),
    [](const testing::TestParamInfo<WireCase>& info) { return std::string(info.param.name); });

}  // namespace
