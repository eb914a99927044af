// SPDX-License-Identifier: GPL-3.0-or-later
#include "link/program_mode.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "tests/support/link_test_support.h"
#include "link/serial_port.h"
#include "sim/config.h"
#include "tests/support/sim_run.h"

namespace {

using tbtest::ControlValues;
using tbtest::HostGap;
using tbtest::SimLine;
using tinysim::Event;
using tinysim::FaultKind;
using tinysim::Timing;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// The wire forms of the bytes of Programming Enable, AC 53 00 00.
const Bytes kSendAc{0xC0, 0xE0, 0x40, 0x60, 0xC0, 0xE0, 0x40, 0x60,
                    0xC0, 0xE0, 0xC0, 0xE0, 0x40, 0x60, 0x40, 0x60};
// 0x53 is 0101 0011, sent from the highest bit down. A 0 bit is the pair 40 60 and a 1 bit is C0
// E0: data set up with the clock (bit 5) low, then repeated with it high.
const Bytes kSend53{0x40, 0x60, 0xC0, 0xE0, 0x40, 0x60, 0xC0, 0xE0,
                    0x40, 0x60, 0x40, 0x60, 0xC0, 0xE0, 0xC0, 0xE0};
// Eight 0 bits whose clock-high byte also has bit 0 set (61 instead of 60), so each bit draws one
// answer. Programming Enable uses this form for its third and fourth bytes, both 0x00.
const Bytes kReceive{0x40, 0x61, 0x40, 0x61, 0x40, 0x61, 0x40, 0x61,
                     0x40, 0x61, 0x40, 0x61, 0x40, 0x61, 0x40, 0x61};

// The widest gap the simulator's stamps allow is never shorter than the pause the host slept;
// the slack only covers the rounding of two clocks, far from a pause left out.
constexpr double kClockSlackS = 0.005;

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

tinysim::Config SimConfig(Timing timing, FaultKind fault = FaultKind::kNone) {
  tinysim::Config config;
  config.timing = timing;
  config.fault.kind = fault;
  return config;
}

// Leaves answers nobody asked for on the line.
void LeaveStaleAnswers(int32_t port) {
  // Each 0x01 has the reply request bit set, so three answers come back that no ReceiveByte call
  // is waiting for.
  tinyburn::SendBytes(port, Bytes{0x01, 0x01, 0x01});
  // The answers need time to arrive: the entry drains its input first, and one that came after
  // that drain could be mistaken for an answer to the entry's own requests.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

class ProgramModeTimings : public ::testing::TestWithParam<Timing> {};

TEST_P(ProgramModeTimings, IspEntryRunsItsControlStepsAndProgrammingEnable) {
  SimLine line(SimConfig(GetParam()));
  LeaveStaleAnswers(line.port());
  const auto start = Clock::now();
  tinyburn::EnterIspMode(line.port());
  // Two settle pauses of 20 ms, one after each control message.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(40));
  // The echo of the third byte and the fourth byte's answers were all taken.
  EXPECT_EQ(tinyburn::receivePosition, tinyburn::receiveCount);

  const Bytes stale{0x01, 0x01, 0x01};
  const Bytes wire = line.HostBytes();
  // SetControl inverts bits 3 and 4 and sets bit 1: 0x04 becomes 0x1C, then 0x1E, and 0x14 becomes
  // 0x0C, then 0x0E. A 0x00 trailer follows each.
  EXPECT_EQ(wire, Join({stale, {0x1E, 0x00, 0x0E, 0x00}, kSendAc, kSend53, kReceive, kReceive}));
  const auto log = line.sim().Snapshot().rawLog;
  // Log positions count from 0 and include the three stale bytes, so 4 is the trailer of the first
  // control message and 5 is the 0E that follows the pause.
  EXPECT_GE(HostGap(log, 4, 5), 0.020 - kClockSlackS);  // after 1E 00
  EXPECT_GE(HostGap(log, 6, 7), 0.020 - kClockSlackS);  // after 0E 00

  const auto events = line.sim().Snapshot().events;
  EXPECT_EQ(ControlValues(events), (Bytes{0x04, 0x14}));
  std::vector<Bytes> instructions;
  for (const auto& event : events) {
    if (event.kind == Event::Kind::kIsp)
      instructions.emplace_back(event.bytes.begin(), event.bytes.end());
  }
  // The four bytes must arrive as a single instruction; a stray or missing clock pulse would shift
  // their boundaries.
  EXPECT_EQ(instructions, (std::vector<Bytes>{{0xAC, 0x53, 0x00, 0x00}}));
}

TEST_P(ProgramModeTimings, HvEntrySendsTheFixedSequenceAndLeavesNothingPending) {
  SimLine line(SimConfig(GetParam()));
  LeaveStaleAnswers(line.port());
  const auto start = Clock::now();
  tinyburn::EnterHvMode(line.port());
  // Two pauses of 20 ms and the final one of 10 ms.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_TRUE(tbtest::NothingPending(line.port()));
  // The drains read into a buffer of their own, so a count still at 0 shows that the entry took
  // nothing through ReceiveByte.
  EXPECT_EQ(tinyburn::receiveCount, 0u);

  const Bytes wire = line.HostBytes();
  EXPECT_EQ(wire, Join({{0x01, 0x01, 0x01},
                        {0x1A, 0x00, 0x0E, 0x00},
                        {0x10, 0x00, 0x10, 0x00, 0x10, 0x00, 0x10, 0x00, 0x10, 0x00, 0x10, 0x00},
                        {0x02, 0x00}}));
  const auto log = line.sim().Snapshot().rawLog;
  EXPECT_GE(HostGap(log, 4, 5), 0.020 - kClockSlackS);  // after 1A 00
  EXPECT_GE(HostGap(log, 6, 7), 0.020 - kClockSlackS);  // after 0E 00
  // The values before SetControl's inversion: 1A, 0E and 02 on the wire stand for 00, 14 and 18.
  EXPECT_EQ(ControlValues(line.sim().Snapshot().events), (Bytes{0x00, 0x14, 0x18}));
  EXPECT_TRUE(line.sim().Snapshot().violations.empty());
}

TEST_P(ProgramModeTimings, ReleaseSendsControl04AndWaits20Ms) {
  SimLine line(SimConfig(GetParam()));
  const auto start = Clock::now();
  // No entry comes before this call: ReleaseTarget sends its control message whether or not a
  // target is held, unlike ReleaseTargetIfHeld.
  tinyburn::ReleaseTarget(line.port());
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(20));
  EXPECT_EQ(line.HostBytes(), (Bytes{0x1E, 0x00}));
}

INSTANTIATE_TEST_SUITE_P(Both, ProgramModeTimings, ::testing::Values(Timing::kInstant, Timing::kWire),
                         [](const auto& info) {
                           return info.param == Timing::kWire ? "Wire" : "Instant";
                         });

TEST(ProgramModeHv, EchoesThatArriveDuringTheEntryAreDiscardedAtItsEnd) {
  SimLine line(SimConfig(Timing::kWire, FaultKind::kEcho));
  // The entry itself requests no answers, so whatever comes in is an echo. Only the drain after
  // the last pause can remove it; left there, it would be read as the answer to the first
  // instruction.
  tinyburn::EnterHvMode(line.port());
  EXPECT_TRUE(tbtest::NothingPending(line.port()));
  EXPECT_EQ(tinyburn::receiveCount, 0u);
}

TEST(ProgramModeIsp, WithoutATargetProgrammingEnableStopsBeforeTheFourthByte) {
  SimLine line(SimConfig(Timing::kInstant, FaultKind::kNoTarget));
  // Called directly because EnterIspMode would end the run on a missing echo, where this returns
  // false.
  EXPECT_FALSE(tinyburn::ProgrammingEnable(line.port()));
  EXPECT_EQ(tinyburn::receivePosition, tinyburn::receiveCount);
  // A single receive stream: the eight answers to the third byte are read and compared with 0x53,
  // and the mismatch returns before the fourth byte is sent.
  EXPECT_EQ(line.HostBytes(), Join({kSendAc, kSend53, kReceive}));
}

}  // namespace
