// SPDX-License-Identifier: GPL-3.0-or-later
// An Uno or a Nano serving as the adapter resets when its tty is opened, and its bootloader
// swallows what comes in the first second or so. The run probes again until the adapter has
// started, and goes on as on any other board.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "sim/config.h"
#include "tests/support/sim_run.h"

namespace {

using tbtest::RunOnSimulator;
using tinysim::ChipKind;
using Bytes = std::vector<uint8_t>;

const Bytes kProbe = {0x00, 0x01};

// How many probes the run's bytes begin with.
size_t LeadingProbes(const Bytes& wire) {
  size_t probes = 0;
  while ((probes + 1) * kProbe.size() <= wire.size() &&
         std::equal(kProbe.begin(), kProbe.end(), wire.begin() + probes * kProbe.size())) {
    ++probes;
  }
  return probes;
}

struct BootCase {
  const char* name;
  tinysim::Timing timing;
  bool highVoltage;
};

void PrintTo(const BootCase& c, std::ostream* os) { *os << c.name; }

class ResetOnOpenTest : public testing::TestWithParam<BootCase> {};

TEST_P(ResetOnOpenTest, TheFirstRunOnAFreshlyResetBoardBurnsAsAnyOther) {
  const BootCase& c = GetParam();
  tbtest::TempDir dir;
  const Bytes image = tbtest::RandomImage(100, 11);
  tbtest::WriteFileBytes(dir.File("image.bin"), {image.begin(), image.end()});
  tinysim::Config config;
  config.chip = ChipKind::kTiny13;
  config.timing = c.timing;
  config.bootMs = 1000;
  std::vector<std::string> args = {"-e", "-w", dir.File("image.bin")};
  if (c.highVoltage) args.insert(args.begin(), "-p");

  const auto run = RunOnSimulator(config, args);

  tbtest::ExpectCleanRun(run);
  EXPECT_EQ(run.program.out,
            tbtest::IdentificationLine(tbtest::FactoryIdentification(ChipKind::kTiny13)));
  EXPECT_EQ(run.flash, tbtest::Whole(ChipKind::kTiny13, image));
  // The bootloader took the first probes; one of the same bytes found the adapter.
  EXPECT_GE(LeadingProbes(run.hostBytes), 2u);
}

INSTANTIATE_TEST_SUITE_P(Boards, ResetOnOpenTest,
                         testing::Values(BootCase{"IspInstant", tinysim::Timing::kInstant, false},
                                         BootCase{"IspWire", tinysim::Timing::kWire, false},
                                         BootCase{"HvWire", tinysim::Timing::kWire, true}),
                         [](const testing::TestParamInfo<BootCase>& info) {
                           return std::string(info.param.name);
                         });

// A board whose bootloader outlasts the retries is reported as before, having got nothing but
// probes.
TEST(ResetOnOpen, ABoardStillInItsBootloaderAfterTheRetriesDoesNotAnswer) {
  tinysim::Config config;
  config.chip = ChipKind::kTiny13;
  config.bootMs = 6000;

  const auto run = RunOnSimulator(config, {"-e"});

  EXPECT_EQ(run.program.out, "Programmer does not answer\n");
  EXPECT_EQ(run.program.status, 9);
  EXPECT_GE(LeadingProbes(run.hostBytes), 2u);
  EXPECT_EQ(LeadingProbes(run.hostBytes) * kProbe.size(), run.hostBytes.size());
  EXPECT_TRUE(run.events.empty() || run.events.back().kind == tinysim::Event::Kind::kNote);
}

}  // namespace
