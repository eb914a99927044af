// SPDX-License-Identifier: GPL-3.0-or-later
// Standard input and output as a careless user leaves them: an image typed at a terminal is
// refused before the tty is opened, and output that never arrived (a full disk, a reader gone)
// does not end as a success.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/config.h"
#include "tests/support/pseudo_terminal.h"
#include "tests/support/run_program.h"
#include "tests/support/sim_run.h"

namespace {

using Strings = std::vector<std::string>;

const std::string kFromTerminal =
    "Standard input (-) is a terminal: pipe the image in, or name its file\n";

// The image from "-" with a terminal as standard input: the run would wait for typing with the
// target in programming mode. /dev/null as the tty shows the refusal comes before its open.
TEST(StandardInput, ATerminalIsNoImage) {
  for (const std::string operation : {"-w", "-v"}) {
    SCOPED_TRACE(operation);
    tbtest::PseudoTerminal terminal;
    const tbtest::ProgramResult result =
        tbtest::RunProgram({"/bin/sh", "-c", "exec \"$@\" <\"$0\"", terminal.path(),
                            tbtest::TinyburnPath(), "-c", "/dev/null", operation, "-"});
    EXPECT_EQ(result.out, kFromTerminal);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 9);
  }
}

// Standard output a full disk, or a pipe whose reader has gone: $0 names a place for a FIFO.
const std::string kToFullDisk = "exec \"$@\" >/dev/full";
const std::string kToClosedPipe =
    "mkfifo \"$0\" && exec 3<>\"$0\" 4>\"$0\" 3<&- && exec \"$@\" >&4 4>&-";

TEST(StandardOutput, LostOutputOfAskedForTextEndsWithNine) {
  for (const std::string& script : {kToFullDisk, kToClosedPipe}) {
    for (const std::string asked : {"--help", "--version"}) {
      SCOPED_TRACE(script + " " + asked);
      tbtest::TempDir dir;
      const tbtest::ProgramResult result = tbtest::RunProgram(
          {"/bin/sh", "-c", script, dir.File("out.fifo"), tbtest::TinyburnPath(), asked});
      EXPECT_EQ(result.status, 9);
    }
  }
}

// The listing is the run's product: a run whose listing went missing ends with 9, the chip as
// it was.
TEST(StandardOutput, LostListingEndsWithNine) {
  for (const std::string& script : {kToFullDisk, kToClosedPipe}) {
    SCOPED_TRACE(script);
    tbtest::TempDir dir;
    tinysim::Config config;
    config.chip = tinysim::ChipKind::kTiny13;
    config.flash = tbtest::RandomImage(1024, 3);
    tbtest::SimRunOptions options;
    options.commandPrefix = {"/bin/sh", "-c", script, dir.File("out.fifo")};
    const tbtest::SimRun run = tbtest::RunOnSimulator(config, {"-l"}, options);
    EXPECT_EQ(run.program.status, 9);
    EXPECT_EQ(run.program.err, "");
    EXPECT_EQ(run.flash, config.flash);
    EXPECT_EQ(run.violations, Strings{});
  }
}

}  // namespace
