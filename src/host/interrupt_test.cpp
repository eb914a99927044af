// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/interrupt.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace {

// In the child: waits at a safe point for a pipe nobody writes, with a SIGTERM raised just
// before the wait or sent by another process at any moment around it.
[[noreturn]] void WaitAfterSignal(bool fromElsewhere) {
  alarm(5);  // a wait the signal does not end fails here instead of hanging
  tinyburn::InstallInterruptHandlers();
  tinyburn::SetInterruptAction([](int signal) { _exit(signal); });
  int ends[2];
  if (pipe(ends) != 0) _exit(100);
  if (!fromElsewhere) {
    raise(SIGTERM);
  } else if (fork() == 0) {
    usleep(20000);
    kill(getppid(), SIGTERM);
    _exit(0);
  }
  pollfd request{ends[0], POLLIN, 0};
  while (tinyburn::PollAtSafePoint(&request, 1) < 0 && errno == EINTR) {
  }
  _exit(101);
}

// The run's wait for input that may never come (an image on a pipe): a signal must end it
// whether it was noted before the wait or comes during it.
TEST(InterruptDeathTest, APollAtASafePointIsEndedByASignalBeforeOrDuringIt) {
  for (const bool fromElsewhere : {false, true}) {
    EXPECT_EXIT(WaitAfterSignal(fromElsewhere), ::testing::ExitedWithCode(SIGTERM), "")
        << (fromElsewhere ? "sent around the wait" : "noted before the wait");
  }
}

}  // namespace
