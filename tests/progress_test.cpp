// SPDX-License-Identifier: GPL-3.0-or-later
// The progress line in whole runs: on a terminal as standard error each long operation shows its
// line and ends it; in a pipe standard error stays empty, and standard output is the same either
// way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "sim/config.h"
#include "sim/pty_simulator.h"
#include "tests/support/pseudo_terminal.h"
#include "tests/support/run_program.h"
#include "tests/support/sim_run.h"

namespace {

using tbtest::ChipConfig;
using tbtest::FactoryIdentification;
using tbtest::FixturePath;
using tbtest::IdentificationLine;
using tbtest::RandomImage;
using tbtest::RunOnSimulator;
using tbtest::SimRun;
using tbtest::SimRunOptions;
using tinysim::ChipKind;
using tinysim::Config;
using tinysim::FaultKind;
using Bytes = std::vector<uint8_t>;
using Strings = std::vector<std::string>;

// A pseudo-terminal that a run writes to by its path, read by a thread for as long as it lives.
class Terminal {
 public:
  Terminal() : reader_([this] { Read(); }) {}
  ~Terminal() { Stop(); }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  const std::string& path() const { return terminal_.path(); }

  // Everything the run wrote, once it has ended.
  std::string Text() {
    Stop();
    return text_;
  }

 private:
  void Read() {
    char buffer[4096];
    for (;;) {
      pollfd ready{terminal_.master(), POLLIN, 0};
      const int count = poll(&ready, 1, 50);
      if (count > 0) {
        const ssize_t got = read(terminal_.master(), buffer, sizeof buffer);
        if (got <= 0) return;
        text_.append(buffer, static_cast<size_t>(got));
      } else if (stopping_) {
        return;  // nothing more after the run
      }
    }
  }

  void Stop() {
    stopping_ = true;
    if (reader_.joinable()) reader_.join();
  }

  tbtest::PseudoTerminal terminal_;
  std::string text_;
  std::atomic<bool> stopping_ = false;
  std::thread reader_;
};

// Runs tinyburn with standard error on the terminal, and standard output too when asked.
SimRun RunOnTerminal(const Config& config, const Strings& args, const Terminal& terminal,
                     bool standardOutputToo = false, SimRunOptions options = {}) {
  // $0 is the terminal; "$@" is tinyburn's command line.
  options.commandPrefix = {"/bin/sh", "-c",
                           standardOutputToo ? "exec \"$@\" >\"$0\" 2>&1" : "exec \"$@\" 2>\"$0\"",
                           terminal.path()};
  return RunOnSimulator(config, args, options);
}


Strings Split(const std::string& text, char separator) {
  Strings parts;
  size_t start = 0;
  for (size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1) {
    parts.push_back(text.substr(start, end - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

// Each line of progress text is a series of redraws, each begun with a carriage return.
struct ProgressLineShown {
  Strings states;  // in the order drawn
};

std::vector<ProgressLineShown> ProgressLines(const std::string& text) {
  std::vector<ProgressLineShown> lines;
  Strings rows = Split(text, '\n');
  EXPECT_EQ(rows.back(), "") << "the last line is not ended: " << text;
  rows.pop_back();
  for (const std::string& row : rows) {
    EXPECT_TRUE(row.starts_with("\r")) << row;
    Strings states = Split(row, '\r');
    states.erase(states.begin());
    lines.push_back({states});
  }
  return lines;
}

TEST(ProgressTerminal, EachLongOperationShowsItsLineAndEndsIt) {
  tbtest::TempDir dir;
  const std::string path = dir.File("copy.bin");
  const Bytes flash = RandomImage(1024, 61);
  // List the flash, test it, verify it against a copy, erase and burn the copy back.
  tbtest::WriteFileBytes(path, flash);
  const Strings args = {"-l", "-t", "-v", path, "-e", "-w"};

  Terminal terminal;
  const SimRun shown = RunOnTerminal(ChipConfig(ChipKind::kTiny13, flash), args, terminal);
  const std::string text = terminal.Text();
  // The erased test finds the program: status 1.
  ASSERT_EQ(shown.program.status, 1) << shown.program.out;
  EXPECT_EQ(shown.flash, flash);

  struct Expected {
    std::string label;
    std::string end;  // what the last state shows of the count, as a pattern
  };
  // The erase ends when the chip says so, with the milliseconds it took as its total: less than
  // the half second it may take at most.
  const std::vector<Expected> expected = {
      {"reading   [", "1024/1024 bytes"},
      {"testing   [", "1024/1024 bytes"},
      {"erasing   [", " ([1-9]|[1-9][0-9]|[1-4][0-9][0-9])/\\1 ms"},
      {"burning   [", "1024/1024 bytes"},
      {"verifying [", "1024/1024 bytes"}};
  const std::vector<ProgressLineShown> lines = ProgressLines(text);
  ASSERT_EQ(lines.size(), expected.size()) << text;
  for (size_t i = 0; i < lines.size(); ++i) {
    ASSERT_FALSE(lines[i].states.empty()) << expected[i].label;
    for (const std::string& state : lines[i].states) {
      EXPECT_TRUE(state.starts_with(expected[i].label)) << state;
    }
    const std::string& last = lines[i].states.back();
    EXPECT_NE(last.find("] 100%"), std::string::npos) << last;
    EXPECT_TRUE(std::regex_search(last, std::regex(expected[i].end))) << last;
  }

  // Standard output does not change with the terminal, and without one standard error is empty.
  const SimRun piped = RunOnSimulator(ChipConfig(ChipKind::kTiny13, flash), args);
  ASSERT_EQ(piped.program.status, 1) << piped.program.out;
  EXPECT_EQ(piped.program.err, "");
  EXPECT_EQ(shown.program.out, piped.program.out);
  EXPECT_EQ(shown.program.out, IdentificationLine(FactoryIdentification(ChipKind::kTiny13)) +
                                   tbtest::Listing(flash) + "not empty\n");
}

TEST(ProgressTerminal, FatalErrorMessageStartsOnAFreshLine) {
  // The first page of the burn never reports ready.
  Config config = ChipConfig(ChipKind::kTiny13, {});
  config.fault.kind = FaultKind::kStaysBusy;

  Terminal terminal;
  const SimRun run = RunOnTerminal(config, {"-w", FixturePath("blink.hex")}, terminal, true);
  const std::string text = terminal.Text();
  EXPECT_EQ(run.program.status, 9);
  const std::string line = IdentificationLine(FactoryIdentification(ChipKind::kTiny13));
  EXPECT_TRUE(text.starts_with(line + "\rburning   [")) << text;
  // The progress line ends right before the message, which has a line of its own.
  EXPECT_TRUE(text.ends_with(" s\nwaiting forever for flash write ready signal.... aborted\n"))
      << text;
}

TEST(ProgressTerminal, InterruptedRunEndsTheLineBeforeItsMessage) {
  Config config = ChipConfig(ChipKind::kTiny13, {});
  config.timing = tinysim::Timing::kWire;
  SimRunOptions options;
  options.input.signal = SIGINT;
  // Some words into the burn.
  options.signalWhen = [](const tinysim::Simulator& sim) {
    size_t loads = 0;
    for (const tinysim::Event& event : sim.Snapshot().events) {
      loads += event.kind == tinysim::Event::Kind::kIsp && event.bytes[0] == 0x40 ? 1 : 0;
    }
    return loads >= 20;
  };

  tbtest::TempDir dir;
  const Bytes image = RandomImage(200, 62);
  tbtest::WriteFileBytes(dir.File("image.bin"), {image.begin(), image.end()});
  Terminal terminal;
  const SimRun run = RunOnTerminal(config, {"-w", dir.File("image.bin")}, terminal, true, options);
  const std::string text = terminal.Text();
  ASSERT_TRUE(run.program.signalSent);
  EXPECT_EQ(run.program.status, 128 + SIGINT);
  EXPECT_NE(text.find("\rburning   ["), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(" s\nInterrupted: the flash is partly written\n")) << text;
}

TEST(ProgressPipe, StandardErrorStaysEmptyWhenTheRunFails) {
  Config config = ChipConfig(ChipKind::kTiny13, {});
  config.fault.kind = FaultKind::kStaysBusy;
  const SimRun run = RunOnSimulator(config, {"-w", FixturePath("blink.hex")});
  EXPECT_EQ(run.program.status, 9);
  EXPECT_EQ(run.program.err, "");
}

}  // namespace
