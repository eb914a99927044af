// SPDX-License-Identifier: GPL-3.0-or-later
// The line to the adapter lost or left in disorder: an adapter pulled out in the middle of a run
// is reported as such, and a run killed in the middle leaves nothing that trips the next one.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "sim/config.h"
#include "sim/pty_simulator.h"
#include "tests/support/run_program.h"
#include "tests/support/sim_run.h"

namespace {

using tinysim::ChipKind;
using tinysim::Config;

Config WireTimed(ChipKind chip) {
  Config config;
  config.chip = chip;
  config.timing = tinysim::Timing::kWire;
  return config;
}

// Pulled out while the run waits for the answers of the flash read: the run says so, with the
// failure status, and not as a time-out. A run that is writing ahead when the line goes finds
// it lost on the write instead.
TEST(TtyLoss, AnAdapterPulledOutMidRunIsReportedAsGone) {
  for (const bool highVoltage : {false, true}) {
    SCOPED_TRACE(highVoltage ? "-p" : "ISP");
    Config config = WireTimed(ChipKind::kTiny13);
    config.fault.kind = tinysim::FaultKind::kDropAfter;
    config.fault.count = 3000;  // past the identification, inside the listing's read
    std::vector<std::string> args = {"-l"};
    if (highVoltage) args.insert(args.begin(), "-p");

    const tbtest::SimRun run = tbtest::RunOnSimulator(config, args);

    EXPECT_FALSE(run.program.timedOut);
    EXPECT_EQ(run.program.status, 9);
    EXPECT_TRUE(run.program.out.ends_with("\nAdapter went away: tty read failure\n") ||
                run.program.out.ends_with("\ntty write failure\n"))
        << run.program.out;
  }
}

// The killed run's requests are still in the tty, and their answers keep coming while the next
// run probes: that run must find the adapter and identify the chip all the same.
TEST(TtyLoss, ARunRightAfterOneThatWasKilledIdentifiesTheChip) {
  tinysim::PtySimulator sim(WireTimed(ChipKind::kTiny13));
  const std::string tty = sim.SlavePath();
  tbtest::ProgramInput killInput;
  killInput.signal = SIGKILL;
  // Well inside the read of the listing, which keeps requests on the line ahead of the answers.
  killInput.signalWhen = [&sim] { return sim.Counts().hostBytes >= 5000; };

  const tbtest::ProgramResult killed =
      tbtest::RunProgram({tbtest::TinyburnPath(), "-c", tty, "-l"}, killInput);
  const tbtest::ProgramResult next = tbtest::RunProgram({tbtest::TinyburnPath(), "-c", tty});

  ASSERT_TRUE(killed.signalSent) << killed.out;
  EXPECT_EQ(next.out, tbtest::IdentificationLine(tbtest::FactoryIdentification(ChipKind::kTiny13)));
  EXPECT_EQ(next.status, 0);
  sim.Stop();
}

}  // namespace
