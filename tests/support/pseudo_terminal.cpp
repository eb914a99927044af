// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/pseudo_terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

namespace tbtest {

// Opens a master and slave pair and reads lines from the master against a deadline. Setup failures
// are recorded as test expectations and do not stop the constructor. The slave stays open until
// destruction, while CloseMaster may end the master earlier.
PseudoTerminal::PseudoTerminal(bool nonBlocking) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | (nonBlocking ? O_NONBLOCK : 0));
  EXPECT_GE(master_, 0);
  EXPECT_EQ(grantpt(master_), 0);
  EXPECT_EQ(unlockpt(master_), 0);
  char name[128] = {};
  EXPECT_EQ(ptsname_r(master_, name, sizeof name), 0);
  path_ = name;
  slave_ = open(path_.c_str(), O_RDWR | O_NOCTTY);
  EXPECT_GE(slave_, 0);
  termios settings{};
  tcgetattr(slave_, &settings);
  cfmakeraw(&settings);
  tcsetattr(slave_, TCSANOW, &settings);
}

PseudoTerminal::~PseudoTerminal() {
  if (slave_ >= 0) close(slave_);
  CloseMaster();
}

void PseudoTerminal::CloseMaster() {
  if (master_ >= 0) close(master_);
  // With -1 here the destructor's later call closes nothing, not even a reused descriptor number.
  master_ = -1;
}

std::string PseudoTerminal::ReadLine(std::chrono::milliseconds patience) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{master_, POLLIN, 0};
    // The cast dropped a fraction of a millisecond, so one more is waited: 5.7 ms left polls for
    // 6.
    if (poll(&ready, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
    char buffer[256];
    const ssize_t got = read(master_, buffer, sizeof buffer);
    // Bytes that came after the line end in the same read are returned too.
    if (got > 0) text.append(buffer, static_cast<size_t>(got));
  }
  return text;
}

}  // namespace tbtest
