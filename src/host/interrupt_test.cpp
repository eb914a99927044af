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

// A second signal while the handler runs would find the flag still clear and overwrite it.
TEST(InterruptDeathTest, TheHandlerRunsWithAllThreeSignalsBlocked) {
  EXPECT_EXIT(
      {
        tinyburn::InstallInterruptHandlers();
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
          struct sigaction installed {};
          sigaction(signal, nullptr, &installed);
          for (const int blocked : {SIGINT, SIGTERM, SIGHUP}) {
            if (sigismember(&installed.sa_mask, blocked) != 1) _exit(100 + signal);
          }
        }
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

struct SignalOrder {
  const char* name;
  int first;
  int second;
};

// Ctrl-C during an erase, then SIGHUP as the terminal closes: the erase holds both, and the
// first decides how the run ends. The action here returns, as a careless one might: the process
// must still end, with the status of that first signal.
TEST(InterruptDeathTest, TheFirstOfTwoSignalsDuringAHoldDecidesTheStatus) {
  for (const SignalOrder order : {SignalOrder{"interrupt, then hang-up", SIGINT, SIGHUP},
                                  SignalOrder{"hang-up, then terminate", SIGHUP, SIGTERM}}) {
    EXPECT_EXIT(
        {
          tinyburn::InstallInterruptHandlers();
          tinyburn::SetInterruptAction([](int) {});
          {
            const tinyburn::InterruptHold erase;
            raise(order.first);
            raise(order.second);
            tinyburn::CheckInterrupt();  // held: nothing happens yet
          }
          tinyburn::CheckInterrupt();
          _exit(1);
        },
        ::testing::ExitedWithCode(tinyburn::kSignalStatusBase + order.first), "")
        << order.name;
  }
}

}  // namespace
