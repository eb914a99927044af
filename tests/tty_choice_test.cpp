// SPDX-License-Identifier: GPL-3.0-or-later
// What may serve as the adapter's tty, and what must never end up as one.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/sim_run.h"

namespace {

// An image named after -c by mistake would get pin-state bytes appended to it.
TEST(TtyChoice, RegularFileIsRefusedAndLeftAlone) {
  tbtest::TempDir dir;
  const std::string image = dir.File("blink.bin");
  const std::vector<unsigned char> contents = {0x09, 0xC0, 0x0E, 0xC0};
  tbtest::WriteFileBytes(image, contents);

  const auto run = tbtest::RunProgram({tbtest::TinyburnPath(), "-c", image, "-t"});

  EXPECT_EQ(run.out, "tty open failure " + image + "\nnot a terminal\n");
  EXPECT_EQ(run.status, 9);
  EXPECT_EQ(tbtest::ReadFileBytes(image), contents);
}

// Devices that open but are no terminal: /dev/zero answers every read at once and would keep a
// drain reading forever, /dev/null answers nothing and swallows the probe.
TEST(TtyChoice, ADeviceThatIsNoTerminalIsRefused) {
  for (const std::string device : {"/dev/zero", "/dev/null"}) {
    tbtest::ProgramInput input;
    input.timeout = std::chrono::seconds(10);
    const auto run = tbtest::RunProgram({tbtest::TinyburnPath(), "-c", device, "-t"}, input);
    EXPECT_FALSE(run.timedOut) << device;
    EXPECT_EQ(run.out, "tty open failure " + device + "\nnot a terminal\n");
    EXPECT_EQ(run.status, 9) << device;
  }
}

// A tty the user may not open: the line says why, and what to do about it.
TEST(TtyChoice, ATtyWithoutPermissionSaysWhyAndNamesTheGroup) {
  const std::string unavailable = tbtest::UnprivilegedRunUnavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  tinysim::Config config;
  tbtest::SimRunOptions options;
  options.unprivileged = true;
  // The tty follows -c; it is closed to everyone but root.
  options.commandPrefix = {"/bin/sh", "-c",
                           "for a; do [ \"$prev\" = -c ] && chmod 000 \"$a\"; prev=$a; done; "
                           "exec \"$@\"",
                           "sh"};

  const auto run = tbtest::RunOnSimulator(config, {"-c", "{tty}"}, options);

  const std::string firstLine = run.program.out.substr(0, run.program.out.find('\n') + 1);
  EXPECT_TRUE(firstLine.starts_with("tty open failure /")) << run.program.out;
  EXPECT_EQ(run.program.out.substr(firstLine.size()),
            "Permission denied: the user must be in the dialout group to use a serial port\n");
  EXPECT_EQ(run.program.status, 9);
  EXPECT_TRUE(run.hostBytes.empty());
}

// The tty named as the image too, by its own name or by a link: read, it would never end; as the
// backup, the flash would go down the line as pin-state bytes. Nothing is sent to the adapter.
TEST(TtyChoice, TheTtyAsTheImageFileIsRefused) {
  for (const std::string operation : {"-w", "-v", "-r"}) {
    for (const bool byLink : {false, true}) {
      SCOPED_TRACE(operation + (byLink ? " by a link" : ""));
      tbtest::TempDir dir;
      const std::string link = dir.File("serial");
      tinysim::Config config;
      config.chip = tinysim::ChipKind::kTiny13;
      config.flash = tbtest::RandomImage(1024, 4);
      tbtest::SimRunOptions options;
      options.input.timeout = std::chrono::seconds(20);
      // "$3" is the tty.
      if (byLink) {
        options.commandPrefix = {
            "/bin/sh", "-c",
            "ln -s \"$3\" '" + link + "' && exec \"$1\" \"$2\" \"$3\" \"$4\" '" + link + "'", "sh"};
      }

      const auto run = tbtest::RunOnSimulator(config, {"-c", "{tty}", operation, "{tty}"}, options);

      EXPECT_FALSE(run.program.timedOut);
      EXPECT_EQ(run.program.status, 9);
      EXPECT_TRUE(run.program.out.starts_with("image file is the tty: ")) << run.program.out;
      if (byLink) {
        EXPECT_EQ(run.program.out, "image file is the tty: " + link + "\n");
      }
      EXPECT_TRUE(run.hostBytes.empty());
      EXPECT_EQ(run.flash, config.flash);
    }
  }
}

// With a standard stream closed, the tty must not be opened in its place: the console's text
// and the progress line would go down the line as pin-state bytes.
TEST(TtyChoice, ClosedStandardStreamsAreNotTakenByTheTty) {
  for (const std::string closing : {"2>&-", ">&- 2>&-"}) {
    tbtest::TempDir dir;
    const std::string copy = dir.File("copy.bin");
    tinysim::Config config;
    config.chip = tinysim::ChipKind::kTiny13;
    config.flash = tbtest::RandomImage(1024, 3);
    tbtest::SimRunOptions options;
    options.commandPrefix = {"/bin/sh", "-c", "exec \"$@\" " + closing, "sh"};

    const auto run = tbtest::RunOnSimulator(config, {"-r", copy}, options);

    EXPECT_EQ(run.program.status, 0) << closing;
    EXPECT_TRUE(run.violations.empty()) << closing;
    const auto saved = tbtest::ReadFileBytes(copy);
    EXPECT_TRUE(std::equal(saved.begin(), saved.end(), run.flash.begin(), run.flash.end()))
        << closing;
  }
}

}  // namespace
