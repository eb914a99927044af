// SPDX-License-Identifier: GPL-3.0-or-later
// The low-latency request to the serial driver on a tty that is no serial device.
#include <gtest/gtest.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/support/link_test_support.h"
#include "link/serial_port.h"

namespace {

bool SameSettings(const termios& a, const termios& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(LowLatency, APseudoTerminalRefusesItAndIsLeftAsItWasWithoutAWord) {
  tbtest::FakeLine line;  // already configured once: the settings are the adapter's
  serial_struct serial{};
  ASSERT_NE(ioctl(line.port(), TIOCGSERIAL, &serial), 0);
  termios configured{};
  ASSERT_EQ(tcgetattr(line.port(), &configured), 0);
  tinyburn::RestorePort(line.port());
  termios before{};
  ASSERT_EQ(tcgetattr(line.port(), &before), 0);

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  errno = EDOM;  // an error from before that the calls must neither clear nor replace
  tinyburn::ConfigurePort(line.port());
  const int afterConfigure = errno;
  termios raw{};
  tcgetattr(line.port(), &raw);
  errno = EDOM;
  tinyburn::RestorePort(line.port());
  const int afterRestore = errno;
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(afterConfigure, EDOM);
  EXPECT_EQ(afterRestore, EDOM);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  // The settings are the adapter's while configured, and as they were afterwards.
  EXPECT_TRUE(SameSettings(raw, configured));
  termios after{};
  ASSERT_EQ(tcgetattr(line.port(), &after), 0);
  EXPECT_TRUE(SameSettings(after, before));
}

}  // namespace
