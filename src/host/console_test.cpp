// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "tests/support/pseudo_terminal.h"
#include "tests/support/run_program.h"

namespace tinyburn {
namespace {

std::string Printed(const std::function<void()>& write) {
  FlushConsole();
  testing::internal::CaptureStdout();
  write();
  FlushConsole();
  return testing::internal::GetCapturedStdout();
}

struct CardCase {
  uint32_t value;
  uint32_t width;
  std::string expected;
};

class WriteCardWidth : public testing::TestWithParam<CardCase> {};

TEST_P(WriteCardWidth, RightAlignsTheDigits) {
  const CardCase& c = GetParam();
  EXPECT_EQ(Printed([&] { WriteCard(c.value, c.width); }), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteCardWidth,
    testing::Values(CardCase{0, 1, "0"}, CardCase{5, 0, " 5"},         // width 0: one blank
                    CardCase{5, 3, "  5"}, CardCase{1234, 2, "1234"},  // digits never cut
                    CardCase{1234, 4, "1234"}, CardCase{4294967295u, 12, "  4294967295"}));

struct HexCase {
  uint8_t value;
  std::string expected;
};

class WriteHexByteDigits : public testing::TestWithParam<HexCase> {};

TEST_P(WriteHexByteDigits, BlankAndTwoLowercaseDigits) {
  EXPECT_EQ(Printed([&] { WriteHexByte(GetParam().value); }), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteHexByteDigits,
                         testing::Values(HexCase{0x00, " 00"}, HexCase{0x09, " 09"},
                                         HexCase{0x1E, " 1e"}, HexCase{0xAB, " ab"},
                                         HexCase{0xFF, " ff"}));

TEST(Console, PiecesBuildOneLine) {
  EXPECT_EQ(Printed([] {
              WriteString("Signature");
              WriteHexByte(0x1E);
              WriteHexByte(0x90);
              WriteString(":");
              WriteLn();
              WriteLine(std::string_view());
            }),
            "Signature 1e 90:\n\n");
}

// A user watching a run on a terminal must see each line when it ends, not when the run ends.
// The console looks at standard output once, so the child starts afresh with the terminal as
// its standard output.
TEST(ConsoleOnATerminal, EachLineShowsAsSoonAsItEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        tbtest::PseudoTerminal terminal;
        dup2(terminal.slave(), 1);
        WriteString("Signature");
        WriteHexByte(0x1E);
        WriteLn();
        WriteString("still running");
        const bool shown = terminal.ReadLine(std::chrono::seconds(10)) == "Signature 1e\n";
        std::_Exit(shown ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// Standard output may be a non-blocking pipe that is full, its reader busy for a while: the
// console waits for room, and the reader gets everything, in order.
TEST(ConsoleOnAFullPipe, WaitsForRoomAndLosesNothing) {
  FlushConsole();
  int lines[2];
  ASSERT_EQ(pipe(lines), 0);
  fcntl(lines[1], F_SETFL, fcntl(lines[1], F_GETFL) | O_NONBLOCK);
  std::string filler;
  for (const char x = 'x'; write(lines[1], &x, 1) == 1;) filler += x;
  ASSERT_EQ(errno, EAGAIN);

  std::atomic<bool> written = false;
  std::string got;
  std::thread reader([&] {
    // Busy until the console has had its go at the full pipe, or has plainly been waiting.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (!written && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    char buffer[4096];
    for (ssize_t n; (n = read(lines[0], buffer, sizeof buffer)) > 0;) got.append(buffer, n);
  });

  const int savedOutput = dup(1);
  dup2(lines[1], 1);
  close(lines[1]);
  std::string expected = filler;
  // A listing several times the size of the pipe, through the console's buffer.
  for (int i = 0; i < 20000; ++i) {
    WriteHexByte(static_cast<uint8_t>(i));
    expected += ' ';
    expected += "0123456789abcdef"[(i >> 4) & 15];
    expected += "0123456789abcdef"[i & 15];
    if (i % 16 == 15) {
      WriteLn();
      expected += '\n';
    }
  }
  FlushConsole();
  written = true;
  dup2(savedOutput, 1);  // the pipe's last writer is gone: the reader sees its end
  close(savedOutput);
  reader.join();
  close(lines[0]);
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the output differs from what was written";
}

// Fail runs in a child whose standard output is a file: the line must be there after the exit,
// with everything written before it, in order, also beyond what the console buffers at once.
class FailExit : public testing::Test {
 protected:
  void SetUp() override { FlushConsole(); }
  tbtest::TempDir dir_;
  std::string path_ = dir_.File("out");
};

TEST_F(FailExit, LineReachesAFileAndTheStatusIsNine) {
  EXPECT_EXIT(
      {
        dup2(open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
        WriteString("file not found: ");
        Fail("image.bin");
      },
      testing::ExitedWithCode(9), "");
  const auto bytes = tbtest::ReadFileBytes(path_);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "file not found: image.bin\n");
}

TEST_F(FailExit, FailWithNamePutsTheNameAfterTheMessageOnOneLine) {
  const std::string name = "/dev/ttyS0";
  EXPECT_EXIT(
      {
        dup2(open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
        FailWithName("tty busy: ", name);
      },
      testing::ExitedWithCode(9), "");
  const auto bytes = tbtest::ReadFileBytes(path_);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "tty busy: /dev/ttyS0\n");
}

TEST_F(FailExit, EarlierOutputLargerThanTheBufferArrivesWholeBeforeTheLine) {
  std::string expected;
  for (int i = 0; i < 6000; ++i) expected += i % 16 == 15 ? " ff\n" : " ff";
  expected += "Timeout waiting for Byte\n";
  EXPECT_EXIT(
      {
        dup2(open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
        for (int i = 0; i < 6000; ++i) {
          WriteHexByte(0xFF);
          if (i % 16 == 15) WriteLn();
        }
        Fail("Timeout waiting for Byte");
      },
      testing::ExitedWithCode(9), "");
  const auto bytes = tbtest::ReadFileBytes(path_);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
}

}  // namespace
}  // namespace tinyburn
