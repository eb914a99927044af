// SPDX-License-Identifier: GPL-3.0-or-later
// Lines for the tests of the adapter link: the simulator on its pseudo-terminal, and a bare
// pseudo-terminal whose far end the test plays by hand.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "link/serial_port.h"
#include "sim/pty_simulator.h"
#include "tests/support/pseudo_terminal.h"

namespace tbtest {

inline constexpr std::chrono::milliseconds kLineWaitMs{2000};

// Replies of an earlier test's port mean nothing on a new one.
inline void ForgetReplies() {
  tinyburn::receiveCount = 0;
  tinyburn::receivePosition = 0;
}

// Bytes pending for reading on a descriptor.
inline int PendingBytes(int fd) {
  int pending = 0;
  return ioctl(fd, FIONREAD, &pending) == 0 ? pending : -1;
}

// True when nothing at all waits to be read on the port (it consumes a byte that does).
inline bool NothingPending(int32_t port) {
  uint8_t byte;
  return read(port, &byte, 1) <= 0;
}

// The simulator, with its tty opened as the program opens it and configured.
class SimLine {
 public:
  explicit SimLine(const tinysim::Config& config)
      : sim_(std::make_unique<tinysim::PtySimulator>(config)) {
    port_ = open(sim_->SlavePath().c_str(), O_RDWR | O_NONBLOCK);
    EXPECT_GT(port_, 0);
    tinyburn::ConfigurePort(port_);
    ForgetReplies();
  }
  ~SimLine() {
    sim_->Stop();
    close(port_);
  }
  SimLine(const SimLine&) = delete;
  SimLine& operator=(const SimLine&) = delete;

  int32_t port() const { return port_; }
  tinysim::PtySimulator& sim() { return *sim_; }

  // Stops the simulator once the line is quiet and hands back what the host sent.
  std::vector<uint8_t> HostBytes() {
    sim_->Stop();
    return sim_->Snapshot().hostBytes;
  }

 private:
  std::unique_ptr<tinysim::PtySimulator> sim_;
  int32_t port_ = -1;
};

// A pseudo-terminal with nobody at the far end: the test writes the adapter's answers in
// advance and reads back what the host wrote.
class FakeLine {
 public:
  FakeLine() : terminal_(/*nonBlocking=*/true) {
    port_ = open(terminal_.path().c_str(), O_RDWR | O_NONBLOCK);
    EXPECT_GT(port_, 0);
    tinyburn::ConfigurePort(port_);
    ForgetReplies();
  }
  ~FakeLine() { close(port_); }
  FakeLine(const FakeLine&) = delete;
  FakeLine& operator=(const FakeLine&) = delete;

  int32_t port() const { return port_; }
  int master() const { return terminal_.master(); }

  // The far end goes away, as when the adapter is unplugged: the host's writes fail.
  void Hangup() { terminal_.CloseMaster(); }

  // Puts answers on the line and waits until the host side can read them all.
  void Answer(const std::vector<uint8_t>& answers) {
    ASSERT_EQ(write(master(), answers.data(), answers.size()),
              static_cast<ssize_t>(answers.size()));
    WaitPending(port_, answers.size());
  }

  // What the host has written, once at least `expected` bytes have arrived.
  std::vector<uint8_t> HostBytes(size_t expected) {
    WaitPending(master(), expected);
    std::vector<uint8_t> bytes;
    uint8_t chunk[4096];
    for (ssize_t got; (got = read(master(), chunk, sizeof chunk)) > 0;) {
      bytes.insert(bytes.end(), chunk, chunk + got);
    }
    return bytes;
  }

 private:
  // The pseudo-terminal hands bytes over to the other side a moment after the write.
  static void WaitPending(int fd, size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + kLineWaitMs;
    while (PendingBytes(fd) < static_cast<int>(count) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  PseudoTerminal terminal_;
  int32_t port_ = -1;
};

// The host's bytes of a raw log, with the span in which each came.
inline std::vector<tinysim::RawByte> HostEntries(const std::vector<tinysim::RawByte>& log) {
  std::vector<tinysim::RawByte> host;
  for (const auto& entry : log) {
    if (entry.fromHost) host.push_back(entry);
  }
  return host;
}

// The longest the host can have waited between two of its bytes, as the simulator's raw log
// bounds them: never shorter than the host's real pause, however late the simulator read. For
// checks that a pause was long enough.
inline double HostGap(const std::vector<tinysim::RawByte>& log, size_t from, size_t to) {
  const std::vector<tinysim::RawByte> host = HostEntries(log);
  EXPECT_LT(to, host.size());
  if (to >= host.size()) return 0;
  return host[to].time - host[from].earliest;
}

// The shortest it can have waited: never longer than the real pause. For checks that a pause
// was not drawn out.
inline double ShortestHostGap(const std::vector<tinysim::RawByte>& log, size_t from, size_t to) {
  const std::vector<tinysim::RawByte> host = HostEntries(log);
  EXPECT_LT(to, host.size());
  if (to >= host.size()) return 0;
  return host[to].earliest - host[from].time;
}

// In a death test's child: what the program prints on standard output goes where the death
// test looks for it. Death tests here use lines without a simulator thread, since the forked
// child would run the leak checker of the sanitizer build with that thread missing.
inline void PrintToStderr() {
  fflush(stdout);
  dup2(STDERR_FILENO, STDOUT_FILENO);
}

}  // namespace tbtest
