// SPDX-License-Identifier: GPL-3.0-or-later
// Whole runs that show how tinyburn treats its line: bytes or the whole line lost, the settings
// it leaves behind, a target that does not answer the entry.
#include <gtest/gtest.h>
#include <termios.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "link/pin_stream.h"
#include "sim/config.h"
#include "sim/pty_simulator.h"
#include "tests/support/run_program.h"
#include "tests/support/sim_run.h"

namespace {

using tbtest::RunOnSimulator;
using tbtest::SimRun;
using tinysim::ChipKind;
using tinysim::Config;
using tinysim::FaultKind;
using tinysim::Timing;
using Bytes = std::vector<uint8_t>;

Config Line(Timing timing, FaultKind fault = FaultKind::kNone) {
  Config config;
  config.timing = timing;
  config.fault.kind = fault;
  return config;
}

Bytes Join(std::initializer_list<std::span<const uint8_t>> parts) {
  Bytes all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A lock write draws no answer, so without a check of the writes a run whose last bytes
// never left the host would end as a success.
TEST(LineRuns, ARunWhoseLastBytesAreLostEndsWithWriteFailure) {
  Config config;
  const std::vector<std::string> args{"-L", "11"};
  const SimRun whole = RunOnSimulator(config, args);
  ASSERT_EQ(whole.program.status, 0) << whole.program.out;
  // The line drops within the lock write: its last byte and the release are lost.
  config.fault = {FaultKind::kDropAfter, static_cast<uint32_t>(whole.hostBytes.size() - 4), {}};
  const SimRun cut = RunOnSimulator(config, args);
  EXPECT_EQ(cut.program.status, 9);
  EXPECT_TRUE(cut.program.out.ends_with("\ntty write failure\n")) << cut.program.out;
}

// A line lost in the middle of a read, at several points of the window: the run ends with
// status 9 and one message, and no image file is left behind. Which message depends on whether
// the loss is first seen by a write ahead or by a read of the answers.
TEST(LineRuns, ALineDroppedMidReadEndsTheRunWithoutAnImageFile) {
  Config config = Line(Timing::kWire);
  config.chip = ChipKind::kTiny13;
  tbtest::TempDir dir;
  const std::string image = dir.File("copy.bin");
  // The read starts after about 520 bytes of probe, entry and identification.
  for (const uint32_t dropAfter : {3000u, 3020u, 3500u}) {
    SCOPED_TRACE(dropAfter);
    config.fault = {FaultKind::kDropAfter, dropAfter, {}};
    const SimRun run = RunOnSimulator(config, {"-r", image});
    EXPECT_EQ(run.program.status, 9);
    const bool readFailed = run.program.out.ends_with("\nAdapter went away: tty read failure\n");
    const bool writeFailed = run.program.out.ends_with("\ntty write failure\n");
    EXPECT_TRUE(readFailed || writeFailed) << run.program.out;
    EXPECT_FALSE(std::filesystem::exists(image));
  }
}

TEST(LineRuns, ANormalRunPutsTheSettingsBackAndAFailedOneLeavesThemRaw) {
  for (const FaultKind fault : {FaultKind::kNone, FaultKind::kNoTarget}) {
    tinysim::PtySimulator sim(Line(Timing::kInstant, fault));
    const termios before = sim.SlaveSettings();
    const auto run = tbtest::RunProgram({tbtest::TinyburnPath(), "-c", sim.SlavePath()});
    const termios after = sim.SlaveSettings();
    sim.Stop();
    if (fault == FaultKind::kNone) {
      EXPECT_EQ(run.status, 0) << run.out;
      tbtest::ExpectSameLineSettings(before, after);
    } else {
      EXPECT_EQ(run.status, 9) << run.out;
      EXPECT_EQ(after.c_lflag, 0u);
      EXPECT_EQ(after.c_cflag & ~(CBAUD | CIBAUD),
                static_cast<tcflag_t>(CS8 | CSTOPB | CREAD | CLOCAL));
    }
  }
}

TEST(LineRuns, IspEntryWithoutATargetEndsTheRunAfterOneAttempt) {
  const SimRun run = RunOnSimulator(Line(Timing::kWire, FaultKind::kNoTarget), {});
  EXPECT_EQ(run.program.out, "Cannot enable 5v program mode\n");
  EXPECT_EQ(run.program.status, 9);
  // The probe, one entry up to the third byte; no fourth byte, no second attempt, no release.
  const Bytes probe{0x00, 0x01};
  const Bytes powerOnInReset{0x1E, 0x00, 0x0E, 0x00};
  EXPECT_EQ(run.hostBytes,
            Join({probe, powerOnInReset, tinyburn::IspSendStream(0xAC).Filled(),
                  tinyburn::IspSendStream(0x53).Filled(), tinyburn::IspReceiveStream().Filled()}));
  EXPECT_EQ(tbtest::ControlValues(run.events), (Bytes{0x04, 0x14}));
}

}  // namespace
