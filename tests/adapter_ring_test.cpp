// SPDX-License-Identifier: GPL-3.0-or-later
// The adapter firmware's receive ring against what tinyburn keeps in flight: the host bytes it
// has sent beyond the last request answered, all of which a bridge without pacing may hand
// over at once; and its index step.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "adapter/ring_sizes.h"
#include "adapter/wire.h"
#include "sim/config.h"
#include "tests/support/run_program.h"
#include "tests/support/sim_run.h"

namespace {

using tbtest::RunOnSimulator;
using tbtest::SimRun;
using tinysim::ChipKind;
using tinysim::Config;
using tinysim::RawByte;

using tinyburn::wire::kControlFlag;
using tinyburn::wire::kReplyRequest;
// A converter's latency timer lets the host run furthest ahead of its answers.
constexpr uint32_t kConverterLatencyMs = 16;

// The most host bytes that were out beyond the last answered request at any time.
size_t MostInFlight(const std::vector<RawByte>& log) {
  std::vector<size_t> requests;  // host byte index of each request
  size_t hostCount = 0, answered = 0, most = 0;
  for (const RawByte& byte : log) {
    if (!byte.fromHost) {
      ++answered;
      continue;
    }
    if ((byte.value & kReplyRequest) && !(byte.value & kControlFlag)) requests.push_back(hostCount);
    ++hostCount;
    const size_t settled =
        answered == 0 ? 0 : requests[std::min(answered, requests.size()) - 1] + 1;
    most = std::max(most, hostCount - settled);
  }
  return most;
}

struct InFlightCase {
  const char* label;
  ChipKind chip;
  std::vector<std::string> args;
};

void PrintTo(const InFlightCase& c, std::ostream* os) { *os << c.label; }

class AdapterRingTest : public testing::TestWithParam<InFlightCase> {};

TEST_P(AdapterRingTest, HoldsEveryByteInFlight) {
  const InFlightCase& c = GetParam();
  tbtest::TempDir dir;
  Config config;
  config.chip = c.chip;
  config.latencyMs = kConverterLatencyMs;
  config.flash = tbtest::RandomImage(tbtest::FlashSize(c.chip), 5);
  std::vector<std::string> args = c.args;
  for (std::string& arg : args) {
    if (arg == "{file}") arg = dir.File("image.bin");
  }
  tbtest::WriteFileBytes(dir.File("image.bin"), config.flash);
  const SimRun run = RunOnSimulator(config, args);
  tbtest::ExpectCleanRun(run);
  const size_t most = MostInFlight(run.rawLog);
  RecordProperty("most_in_flight", static_cast<int>(most));
  // One byte of the ring is never used, so that full and empty differ.
  EXPECT_LT(most, static_cast<size_t>(TB_RX_RING_BYTES));
}

TEST(AdapterRingIndex, VisitsEverySlotAndWrapsBeforeTheRingsEnd) {
  uint16_t index = 0;
  for (size_t step = 1; step <= 2 * TB_RX_RING_BYTES; ++step) {
    index = TbRxRingNext(index);
    ASSERT_EQ(index, step % TB_RX_RING_BYTES) << "step " << step;
  }
}

INSTANTIATE_TEST_SUITE_P(AdapterRing, AdapterRingTest,
                         testing::Values(InFlightCase{"ReadIsp", ChipKind::kTiny2313, {"-l"}},
                                         InFlightCase{"ReadHv", ChipKind::kTiny13, {"-p", "-l"}},
                                         InFlightCase{
                                             "VerifyIsp", ChipKind::kTiny2313, {"-v", "{file}"}}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
