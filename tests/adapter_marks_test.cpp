// SPDX-License-Identifier: GPL-3.0-or-later
// The simulator's built-in adapter is a plain adapter with noise in the answer bits no run
// reads: whatever that noise, the run never takes the engine, and it sends nothing beyond
// today's bytes but the handshake's idle-line bytes when a probe answer happens to carry the
// first mark.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "adapter/wire.h"
#include "sim/config.h"
#include "tests/support/sim_run.h"

namespace {

using tbtest::RunOnSimulator;
using tbtest::SimRun;
using tinysim::ChipKind;
using tinysim::Config;
using Bytes = std::vector<uint8_t>;
namespace wire = tinyburn::wire;

constexpr uint64_t kLastSeed = 64;
constexpr size_t kProbeBytes = 2;

TEST(AdapterMarks, APlainAdapterNeverGetsTheEngineWhateverItsNoise) {
  bool markSeen = false;
  Config config;
  config.chip = ChipKind::kTiny13;
  // The host's bytes do not depend on the noise of the answers it ignores.
  const SimRun plain = RunOnSimulator(config, {"-b"});
  for (uint64_t seed = 1; seed <= kLastSeed; ++seed) {
    config.noiseSeed = seed;
    const SimRun run = RunOnSimulator(config, {});
    ASSERT_EQ(run.program.status, 0) << "seed " << seed << ": " << run.program.out;
    EXPECT_EQ(run.program.out, plain.program.out) << "seed " << seed;
    if (run.hostBytes == plain.hostBytes) continue;
    // The first mark shown: the handshake follows the probe, and then today's bytes.
    markSeen = true;
    Bytes expected(plain.hostBytes.begin(), plain.hostBytes.begin() + kProbeBytes);
    expected.insert(expected.end(), std::begin(wire::kHandshake), std::end(wire::kHandshake));
    expected.insert(expected.end(), plain.hostBytes.begin() + kProbeBytes, plain.hostBytes.end());
    EXPECT_EQ(run.hostBytes, expected) << "seed " << seed;
  }
  // Some noise shows the first mark; the seeds are fixed, so this holds on every run.
  EXPECT_TRUE(markSeen);
}

}  // namespace
