// SPDX-License-Identifier: GPL-3.0-or-later
// One run per adapter: a second run on a tty that another one holds is refused before it sends
// a byte, and the first one goes on undisturbed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sim/config.h"
#include "sim/pty_simulator.h"
#include "tests/support/run_program.h"
#include "tests/support/sim_run.h"

namespace {

using tbtest::ProgramResult;
using tbtest::RunProgram;
using tbtest::TinyburnPath;
using tinysim::ChipKind;
using tinysim::Config;
using tinysim::PtySimulator;
using Bytes = std::vector<uint8_t>;
using Strings = std::vector<std::string>;

constexpr auto kPollInterval = std::chrono::milliseconds(1);

std::string Line(ChipKind chip) {
  return tbtest::IdentificationLine(tbtest::FactoryIdentification(chip));
}

Config WireTimed(ChipKind chip) {
  Config config;
  config.chip = chip;
  config.timing = tinysim::Timing::kWire;
  return config;
}

TEST(TtyLock, ASecondRunWhileOneBurnsIsRefusedAndTheFirstCompletes) {
  tbtest::TempDir dir;
  const Bytes image = tbtest::RandomImage(200, 41);
  const Bytes other = tbtest::RandomImage(200, 42);
  // The first run reads its image from a named pipe, and so holds the tty, before anything goes
  // to the adapter, until the test writes the image: the second run comes in between however
  // slow the machine is.
  const std::string pipe = dir.File("image.fifo");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  tbtest::WriteFileBytes(dir.File("other.bin"), other);
  // A chip with an older program, so the burn must erase first.
  Config config = WireTimed(ChipKind::kTiny13);
  config.flash = tbtest::RandomImage(1024, 43);
  PtySimulator sim(config);
  const std::string tty = sim.SlavePath();

  ProgramResult first;
  std::atomic<bool> firstDone{false};
  std::thread burner([&] {
    first = RunProgram({TinyburnPath(), "-c", tty, "-e", "-w", pipe});
    firstDone = true;
  });
  // The pipe opens for writing once the first run, the tty locked, has opened it for reading.
  const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int feed = -1;
  while (feed < 0 && !firstDone && std::chrono::steady_clock::now() < patience) {
    feed = open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (feed < 0) std::this_thread::sleep_for(kPollInterval);
  }
  const ProgramResult second =
      RunProgram({TinyburnPath(), "-c", tty, "-e", "-w", dir.File("other.bin")});
  const bool overlapped = !firstDone;
  if (feed >= 0) {
    fcntl(feed, F_SETFL, fcntl(feed, F_GETFL) & ~O_NONBLOCK);
    EXPECT_EQ(write(feed, image.data(), image.size()), static_cast<ssize_t>(image.size()));
    close(feed);
  }
  burner.join();
  ASSERT_TRUE(overlapped) << "the first run ended before the second one: " << first.out;

  EXPECT_EQ(second.out, "tty busy: " + tty + "\n");
  EXPECT_EQ(second.status, 9);
  EXPECT_EQ(first.out, Line(ChipKind::kTiny13));
  EXPECT_EQ(first.status, 0);

  // The lock went with the first run: a third one gets the tty.
  const ProgramResult after = RunProgram({TinyburnPath(), "-c", tty});
  EXPECT_EQ(after.out, Line(ChipKind::kTiny13));
  EXPECT_EQ(after.status, 0);
  sim.Stop();
  // The chip holds the first run's image, untouched by the second.
  EXPECT_EQ(sim.Snapshot().flash, tbtest::Whole(ChipKind::kTiny13, image));
  EXPECT_EQ(sim.Snapshot().violations, Strings{});
}

TEST(TtyLock, ARefusedRunSendsNothingAndLeavesTheLineSettingsAlone) {
  PtySimulator sim(Config{});
  const std::string tty = sim.SlavePath();
  const termios before = sim.SlaveSettings();
  // Another program holds the tty.
  const int holder = open(tty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);

  const ProgramResult refused = RunProgram({TinyburnPath(), "-c", tty, "-e"});
  EXPECT_EQ(refused.out, "tty busy: " + tty + "\n");
  EXPECT_EQ(refused.status, 9);
  tbtest::ExpectSameLineSettings(before, sim.SlaveSettings());
  EXPECT_EQ(sim.Counts().hostBytes, 0u);

  // Once the holder lets go, a run works as always.
  close(holder);
  const ProgramResult run = RunProgram({TinyburnPath(), "-c", tty});
  EXPECT_EQ(run.out, Line(ChipKind::kTiny2313));
  EXPECT_EQ(run.status, 0);
}

}  // namespace
