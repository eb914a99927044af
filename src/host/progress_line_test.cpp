// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/progress_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "host/console.h"
#include "tests/support/pseudo_terminal.h"

namespace tinyburn {
namespace {

using std::chrono::milliseconds;

struct FormatCase {
  const char* label;
  uint32_t done;
  uint32_t total;
  const char* unit;
  milliseconds elapsed;
  uint32_t barWidth;
  std::string expected;
};

class ProgressLineFormatTest : public testing::TestWithParam<FormatCase> {};

TEST_P(ProgressLineFormatTest, ShowsLabelBarPercentCountsAndTime) {
  const FormatCase& c = GetParam();
  EXPECT_EQ(FormatProgressLine(c.label, c.done, c.total, c.unit, c.elapsed, c.barWidth),
            c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    ProgressLineFormats, ProgressLineFormatTest,
    testing::Values(FormatCase{"reading", 0, 1024, "bytes", milliseconds(0), 10,
                               "reading   [..........]   0%     0/1024 bytes  0.0 s"},
                    // the bar and the percentage round down: full only at the end
                    FormatCase{"verifying", 1023, 1024, "bytes", milliseconds(1234), 10,
                               "verifying [#########.]  99%  1023/1024 bytes  1.2 s"},
                    FormatCase{"erasing", 500, 500, "ms", milliseconds(501), 4,
                               "erasing   [####] 100%  500/500 ms  0.5 s"},
                    // a count beyond the total is shown as the total
                    FormatCase{"burning", 3000, 2048, "bytes", milliseconds(65000), 4,
                               "burning   [####] 100%  2048/2048 bytes  65.0 s"},
                    FormatCase{"testing", 512, 2048, "bytes", milliseconds(100), 0,
                               "testing    25%   512/2048 bytes  0.1 s"}),
    [](const auto& info) { return std::string(info.param.label); });

// A pseudo-terminal whose slave stands where standard error would be.
class ProgressTerminal {
 public:
  int slave() const { return terminal_.slave(); }

  void SetColumns(unsigned short columns) {
    winsize size{};
    size.ws_col = columns;
    size.ws_row = 24;
    ioctl(terminal_.master(), TIOCSWINSZ, &size);
  }

  // Everything written to the slave so far.
  std::string Drain() {
    std::string text;
    char buffer[4096];
    pollfd ready{terminal_.master(), POLLIN, 0};
    while (poll(&ready, 1, 100) > 0) {
      const ssize_t got = read(terminal_.master(), buffer, sizeof buffer);
      if (got <= 0) break;
      text.append(buffer, static_cast<size_t>(got));
    }
    return text;
  }

 private:
  tbtest::PseudoTerminal terminal_;
};

TEST(ProgressLineTerminal, DrawsInPlaceAndEndsWithTheFinalState) {
  ProgressTerminal terminal;
  terminal.SetColumns(100);
  bool withinTheInterval = false;
  {
    const auto before = std::chrono::steady_clock::now();
    ProgressLine line("reading", "bytes", terminal.slave());
    line.Update(0, 1024);
    // Within the redraw interval: taken, but not drawn until the end. A loaded machine may let
    // the interval pass in between, and then the state may be drawn.
    line.Update(512, 1024);
    withinTheInterval = std::chrono::steady_clock::now() - before < kProgressRedrawIntervalMs;
    line.Update(1024, 1024);
  }
  const std::string text = terminal.Drain();
  const std::string first = "\rreading   [" + std::string(30, '.') + "]   0%     0/1024 bytes  ";
  const std::string last = "\rreading   [" + std::string(30, '#') + "] 100%  1024/1024 bytes  ";
  ASSERT_EQ(text.find(first), 0u) << text;
  EXPECT_NE(text.find(last), std::string::npos) << text;
  if (withinTheInterval) {
    EXPECT_EQ(text.find("512/"), std::string::npos) << text;
  }
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
}

TEST(ProgressLineTerminal, RedrawsAfterTheInterval) {
  ProgressTerminal terminal;
  ProgressLine line("burning", "bytes", terminal.slave());
  line.Update(0, 2048);
  usleep(static_cast<useconds_t>(kProgressRedrawIntervalMs.count() * 1000 + 50000));
  line.Update(1024, 2048);
  EXPECT_NE(terminal.Drain().find("\rburning   [###############......."), std::string::npos);
  line.Finish();
  const std::string text = terminal.Drain();
  EXPECT_EQ(text.front(), '\r');
  EXPECT_EQ(text.back(), '\n');
  // One line per operation: nothing after the end.
  line.Update(2048, 2048);
  line.Finish();
  EXPECT_EQ(terminal.Drain(), "");
}

TEST(ProgressLineTerminal, FitsANarrowTerminal) {
  struct WidthCase {
    unsigned short columns;
    bool bar;
  };
  for (const WidthCase c : {WidthCase{60, true}, WidthCase{40, false}}) {
    ProgressTerminal terminal;
    terminal.SetColumns(c.columns);
    {
      ProgressLine line("verifying", "bytes", terminal.slave());
      line.Update(100, 2048);
    }
    std::string text = terminal.Drain();
    ASSERT_GE(text.size(), 2u);
    const std::string last = text.substr(text.rfind('\r') + 1);
    // The last column stays free, so the terminal never wraps the line.
    EXPECT_LT(last.size() - 1, c.columns) << last;
    EXPECT_EQ(last.find('[') != std::string::npos, c.bar) << last;
  }
}

TEST(ProgressLineTerminal, NothingDrawnWithoutATotal) {
  ProgressTerminal terminal;
  {
    ProgressLine line("burning", "bytes", terminal.slave());
    line.Update(0, 0);  // a burn of an erased image writes nothing
  }
  EXPECT_EQ(terminal.Drain(), "");
}

TEST(ProgressLinePipe, WritesNothingAtAll) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  {
    ProgressLine line("reading", "bytes", ends[1]);
    line.Update(0, 1024);
    line.Update(1024, 1024);
    line.Finish();
    EndProgressLine();
  }
  close(ends[1]);
  char byte;
  EXPECT_EQ(read(ends[0], &byte, 1), 0);
  close(ends[0]);
}

TEST(ProgressLineFail, FatalMessageStartsOnAFreshLine) {
  ProgressTerminal terminal;
  EXPECT_EXIT(
      {
        // The message goes to the same terminal, as when both streams are on it.
        std::fflush(stdout);
        dup2(terminal.slave(), 1);
        ProgressLine line("reading", "bytes", terminal.slave());
        line.Update(100, 1024);
        Fail("Timeout waiting for Byte");
      },
      testing::ExitedWithCode(9), "");
  const std::string text = terminal.Drain();
  EXPECT_EQ(text.find('\r'), 0u) << text;
  // The progress line, ended, and the message on a line of its own.
  EXPECT_NE(text.find(" 100/1024 bytes  "), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(" s\nTimeout waiting for Byte\n")) << text;
}

}  // namespace
}  // namespace tinyburn
