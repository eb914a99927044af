// SPDX-License-Identifier: GPL-3.0-or-later
// SIGINT, SIGTERM or SIGHUP in the middle of a run: the target is released (never while it is
// busy with a write), the tty gets its settings back, one line says what happened, and the
// status is 128 + the signal. A -r file is whole or not written at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "sim/config.h"
#include "sim/pty_simulator.h"
#include "tests/support/run_program.h"
#include "tests/support/sim_run.h"

namespace {

using tbtest::ControlValues;
using tbtest::ExpectSameLineSettings;
using tbtest::RunOnSimulator;
using tbtest::SimRun;
using tinysim::ChipKind;
using tinysim::Event;
using Bytes = std::vector<uint8_t>;
using Strings = std::vector<std::string>;
using Trigger = std::function<bool(const tinysim::Simulator&)>;

const std::string kInterrupted = "Interrupted\n";
const std::string kPartlyWritten = "Interrupted: the flash is partly written\n";
const std::string kEepromPartlyWritten = "Interrupted: the EEPROM is partly written\n";
constexpr uint8_t kReleaseControl = 0x04;

// The last control value the run sent let the target go.
void ExpectReleasedLast(const std::vector<tinysim::Event>& events) {
  const Bytes controls = ControlValues(events);
  ASSERT_FALSE(controls.empty()) << "no control value was sent";
  EXPECT_EQ(controls.back(), kReleaseControl) << "the target was left powered";
}

// The run was stopped by `signal` where it could be: it said so last, let the target go and
// put the tty back.
void ExpectStoppedBy(const SimRun& run, int signal, std::string_view ending) {
  ASSERT_TRUE(run.program.signalSent);
  EXPECT_FALSE(run.program.timedOut);
  EXPECT_EQ(run.program.status, 128 + signal) << run.program.out;
  EXPECT_TRUE(run.program.out.ends_with(ending)) << run.program.out;
  ExpectReleasedLast(run.events);
  ExpectSameLineSettings(run.ttyBefore, run.ttyAfter);
}

constexpr size_t kPageBytes = 32;
// Three and a half pages of a wire-timed burn: long enough to be caught in the middle.
constexpr size_t kImageBytes = 112;

size_t CountIsp(const std::vector<Event>& events, uint8_t first, std::optional<uint8_t> second) {
  size_t count = 0;
  for (const Event& event : events) {
    if (event.kind == Event::Kind::kIsp && event.bytes[0] == first &&
        (!second || event.bytes[1] == *second)) {
      ++count;
    }
  }
  return count;
}

size_t CountHv(const std::vector<Event>& events, uint8_t sdi, uint8_t sii) {
  size_t count = 0;
  for (const Event& event : events) {
    if (event.kind == Event::Kind::kHvFrame && event.bytes[0] == sdi && event.bytes[1] == sii) {
      ++count;
    }
  }
  return count;
}

// Once the simulator has seen at least `count` of the instruction.
Trigger AfterIsp(uint8_t first, std::optional<uint8_t> second, size_t count) {
  return [=](const tinysim::Simulator& sim) {
    return CountIsp(sim.Snapshot().events, first, second) >= count;
  };
}

Trigger AfterHv(uint8_t sdi, uint8_t sii, size_t count) {
  return [=](const tinysim::Simulator& sim) {
    return CountHv(sim.Snapshot().events, sdi, sii) >= count;
  };
}

Trigger AfterHostBytes(uint64_t count) {
  return [=](const tinysim::Simulator& sim) { return sim.Counts().hostBytes >= count; };
}

struct InterruptCase {
  const char* name;
  tinysim::Timing timing;
  uint32_t bootMs;
  std::vector<std::string> args;  // IMAGE and SAVED stand for the files of the run
  Trigger when;
  std::string ending;  // the run's last line
  bool entered;        // the signal came after programming mode was entered
};

void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.name; }

// Nothing reached the target after the last control value.
bool NothingAfterLastControl(const std::vector<Event>& events) {
  bool afterControl = false;
  for (const Event& event : events) {
    if (event.kind == Event::Kind::kControl) {
      afterControl = true;
    } else if (event.kind == Event::Kind::kIsp || event.kind == Event::Kind::kHvFrame) {
      afterControl = false;
    }
  }
  return afterControl;
}

class InterruptTest : public testing::TestWithParam<InterruptCase> {};

TEST_P(InterruptTest, ReleasesTheTargetRestoresTheTtyAndSaysSo) {
  const InterruptCase& c = GetParam();
  tbtest::TempDir dir;
  const Bytes image = tbtest::RandomImage(kImageBytes, 5);
  const std::string imagePath = dir.File("image.bin");
  const std::string savedPath = dir.File("saved.bin");
  tbtest::WriteFileBytes(imagePath, {image.begin(), image.end()});
  // Fits the ATtiny13's 64-byte EEPROM.
  const std::string eepromPath = dir.File("eeprom.bin");
  const Bytes eeprom = tbtest::RandomImage(48, 7);
  tbtest::WriteFileBytes(eepromPath, {eeprom.begin(), eeprom.end()});
  // An earlier backup of that name, which a broken-off read must leave as it was.
  const std::vector<unsigned char> earlier = {0xDE, 0xAD};
  tbtest::WriteFileBytes(savedPath, earlier);
  std::vector<std::string> args = c.args;
  for (std::string& arg : args) {
    if (arg == "IMAGE") arg = imagePath;
    if (arg == "EEPROM_IMAGE") arg = eepromPath;
    if (arg == "SAVED") arg = savedPath;
  }
  tinysim::Config config;
  config.chip = ChipKind::kTiny13;
  config.timing = c.timing;
  config.bootMs = c.bootMs;
  config.flash = tbtest::RandomImage(1024, 6);  // an older program, erased by -e
  tbtest::SimRunOptions options;
  options.input.signal = SIGINT;
  options.signalWhen = c.when;

  const SimRun run = RunOnSimulator(config, args, options);

  ASSERT_TRUE(run.program.signalSent) << "the run ended first; it printed:\n" << run.program.out;
  EXPECT_FALSE(run.program.timedOut);
  EXPECT_EQ(run.program.status, 128 + SIGINT) << run.program.out;
  EXPECT_TRUE(run.program.out.ends_with(c.ending)) << run.program.out;
  EXPECT_EQ(run.program.out.find("Interrupted"), run.program.out.rfind("Interrupted"));
  EXPECT_EQ(run.program.err, "");
  // Power never went away while the chip was busy with a write.
  EXPECT_EQ(run.violations, Strings{});
  ExpectSameLineSettings(run.ttyBefore, run.ttyAfter);

  if (c.entered) {
    ExpectReleasedLast(run.events);
    EXPECT_TRUE(NothingAfterLastControl(run.events));
  } else {
    EXPECT_EQ(ControlValues(run.events), Bytes{});
  }

  // Each page holds the image or is still erased: none was cut off while being written.
  if (c.ending == kPartlyWritten) {
    for (size_t page = 0; page * kPageBytes < run.flash.size(); ++page) {
      const auto at = run.flash.begin() + static_cast<std::ptrdiff_t>(page * kPageBytes);
      const Bytes got(at, at + kPageBytes);
      Bytes burnt(kPageBytes, 0xFF);
      for (size_t i = 0; i < kPageBytes && page * kPageBytes + i < image.size(); ++i) {
        burnt[i] = image[page * kPageBytes + i];
      }
      EXPECT_TRUE(got == burnt || got == Bytes(kPageBytes, 0xFF)) << "page " << page;
    }
  }
  // The backup is whole or not written at all.
  const auto saved = tbtest::ReadFileBytes(savedPath);
  EXPECT_TRUE(saved == earlier ||
              std::equal(saved.begin(), saved.end(), run.flash.begin(), run.flash.end()))
      << saved.size() << " bytes";
}

const std::vector<std::string> kBurn = {"-e", "-w", "IMAGE"};

INSTANTIATE_TEST_SUITE_P(
    Interrupts, InterruptTest,
    testing::Values(
        // A board still in its bootloader: the probe is repeating, nothing was entered.
        InterruptCase{"InTheProbe",
                      tinysim::Timing::kWire,
                      2000,
                      {"-t"},
                      AfterHostBytes(6),
                      kInterrupted,
                      false},
        // Halfway through the read of -r: the earlier backup stays as it was.
        InterruptCase{"InTheRead",
                      tinysim::Timing::kWire,
                      0,
                      {"-r", "SAVED"},
                      AfterIsp(0x20, std::nullopt, 100),
                      kInterrupted,
                      true},
        // In the second read, after the save of the first: the backup is whole.
        InterruptCase{"AfterTheSave",
                      tinysim::Timing::kInstant,
                      0,
                      {"-r", "SAVED", "-t"},
                      AfterIsp(0x20, std::nullopt, 600),
                      kInterrupted,
                      true},
        // During the erase pause: the erase runs to its end before the power goes.
        InterruptCase{"InTheErase", tinysim::Timing::kWire, 0, kBurn, AfterIsp(0xAC, 0x80, 1),
                      kPartlyWritten, true},
        // Right after a page write began, and between the words of a page.
        InterruptCase{"AtAPageWrite", tinysim::Timing::kWire, 0, kBurn, AfterIsp(0x4C, {}, 1),
                      kPartlyWritten, true},
        InterruptCase{"AtAPageWriteInstant", tinysim::Timing::kInstant, 0, kBurn,
                      AfterIsp(0x4C, {}, 2), kPartlyWritten, true},
        InterruptCase{"BetweenWords", tinysim::Timing::kWire, 0, kBurn,
                      AfterIsp(0x40, std::nullopt, 40), kPartlyWritten, true},
        // High voltage: the fixed pause after the page write is kept whole as well.
        InterruptCase{"AtAPageWriteHv",
                      tinysim::Timing::kWire,
                      0,
                      {"-p", "-e", "-w", "IMAGE"},
                      AfterHv(0x00, 0x64, 1),
                      kPartlyWritten,
                      true},
        // An EEPROM page write: the line names the memory that is partly written.
        InterruptCase{"AtAnEepromPageWrite", tinysim::Timing::kWire, 0, {"-E", "-w", "EEPROM_IMAGE"},
                      AfterIsp(0xC2, {}, 1), kEepromPartlyWritten, true},
        // A fuse write: a fuse byte cut off halfway can lock the chip out.
        InterruptCase{"AtAFuseWrite",
                      tinysim::Timing::kWire,
                      0,
                      {"-f", "01111010"},
                      AfterIsp(0xAC, 0xA0, 1),
                      kInterrupted,
                      true}),
    [](const testing::TestParamInfo<InterruptCase>& info) { return std::string(info.param.name); });

// Every one of the three signals, with the status a shell gives a process it killed.
TEST(InterruptSignals, EachEndsTheRunWithItsOwnStatus) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    tbtest::TempDir dir;
    const Bytes image = tbtest::RandomImage(kImageBytes, 7);
    tbtest::WriteFileBytes(dir.File("image.bin"), {image.begin(), image.end()});
    tinysim::Config config;
    config.chip = ChipKind::kTiny13;
    config.timing = tinysim::Timing::kWire;
    tbtest::SimRunOptions options;
    options.input.signal = signal;
    options.signalWhen = AfterIsp(0x40, std::nullopt, 20);

    const SimRun run = RunOnSimulator(config, {"-w", dir.File("image.bin")}, options);

    ExpectStoppedBy(run, signal, kPartlyWritten);
    EXPECT_EQ(run.violations, Strings{});
  }
}

// Once the run has opened its tty: the board that resets on open notes it.
Trigger AfterTtyOpened() {
  return [](const tinysim::Simulator& sim) {
    for (const Event& event : sim.Snapshot().events) {
      if (event.kind == Event::Kind::kNote && event.text.starts_with("tty opened")) return true;
    }
    return false;
  };
}

// A board that resets on open, so that the open shows in the trace.
constexpr uint32_t kBootMs = 2000;

// The run was stopped by the signal while it waited for its image, before the target was
// entered: nothing went to the target, and the tty is as it was.
void ExpectStoppedBeforeEntry(const SimRun& run, int signal) {
  ASSERT_TRUE(run.program.signalSent);
  EXPECT_FALSE(run.program.timedOut);
  EXPECT_EQ(run.program.status, 128 + signal) << run.program.out;
  EXPECT_EQ(run.program.out, kInterrupted);
  EXPECT_EQ(ControlValues(run.events), Bytes{});
  ExpectSameLineSettings(run.ttyBefore, run.ttyAfter);
}

// The image comes from standard input, which delivers nothing: it is waited for before the
// target is entered, and the signal must not wait for it.
TEST(InterruptSignals, AnImageReadFromStandardInputDoesNotHoldTheSignalUp) {
  tbtest::TempDir dir;
  const std::string fifo = dir.File("image.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Held open for writing, so that the run's open does not wait, and never written.
  const int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  tinysim::Config config;
  config.chip = ChipKind::kTiny13;
  config.bootMs = kBootMs;
  tbtest::SimRunOptions options;
  options.commandPrefix = {"/bin/sh", "-c", "exec \"$@\" <\"$0\"", fifo};
  options.input.signal = SIGINT;
  options.input.timeout = std::chrono::seconds(10);
  options.signalWhen = AfterTtyOpened();

  const SimRun run = RunOnSimulator(config, {"-w", "-"}, options);
  close(writer);

  ExpectStoppedBeforeEntry(run, SIGINT);
}

// The image, or the -r file, is a FIFO that no one opens at its other end: the run's open waits,
// and the signal must end that wait.
TEST(InterruptSignals, AFifoWithoutItsOtherEndDoesNotHoldTheSignalUp) {
  for (const std::string operation : {"-w", "-r"}) {
    SCOPED_TRACE(operation);
    tbtest::TempDir dir;
    const std::string fifo = dir.File("image.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    tinysim::Config config;
    config.chip = ChipKind::kTiny13;
    tbtest::SimRunOptions options;
    options.input.signal = SIGINT;
    options.input.timeout = std::chrono::seconds(20);
    // -w opens its image before the probe, -r its file after the read.
    const bool beforeEntry = operation == "-w";
    if (beforeEntry) config.bootMs = kBootMs;
    options.signalWhen = beforeEntry ? AfterTtyOpened() : AfterIsp(0x28, {}, 512);

    const SimRun run = RunOnSimulator(config, {operation, fifo}, options);

    if (beforeEntry) {
      ExpectStoppedBeforeEntry(run, SIGINT);
    } else {
      ExpectStoppedBy(run, SIGINT, kInterrupted);
    }
  }
}

// The line is lost while the run waits out the pause after its first control message, and the
// signal comes then: the release cannot be sent, and the run must still end as the signal asks
// instead of as a lost line. (A lost line noticed by a read ends the run at once, so a pause is
// where a signal can come after the loss.)
TEST(InterruptSignals, ALineLostBeforeTheReleaseStillEndsAsTheSignalAsks) {
  // The probe and the first control message: the line drops with them.
  constexpr uint32_t kBytesUpToTheControl = 2 + 2;
  tinysim::Config config;
  config.chip = ChipKind::kTiny13;
  config.timing = tinysim::Timing::kWire;
  config.fault.kind = tinysim::FaultKind::kDropAfter;
  config.fault.count = kBytesUpToTheControl;
  tbtest::SimRunOptions options;
  options.input.signal = SIGTERM;
  options.signalWhen = AfterHostBytes(kBytesUpToTheControl);

  const SimRun run = RunOnSimulator(config, {}, options);

  ASSERT_TRUE(run.program.signalSent);
  EXPECT_EQ(run.program.status, 128 + SIGTERM) << run.program.out;
  EXPECT_TRUE(run.program.out.ends_with(kInterrupted)) << run.program.out;
}

}  // namespace
