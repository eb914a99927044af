// SPDX-License-Identifier: GPL-3.0-or-later
// SIGINT, SIGTERM and SIGHUP end a run at a point where it can be ended cleanly: the handlers
// only note the signal, and the run acts on it at its safe points.
#pragma once

#include <poll.h>

namespace tinyburn {

// Installs the handlers; a second call does nothing. Blocking calls then return with EINTR
// instead of being restarted, so that the loops around them reach a safe point.
void InstallInterruptHandlers();

// The first signal noted, 0 while there is none.
int PendingInterrupt();

// A run ended by a signal exits as a shell reports a process the signal killed: this plus the
// signal.
inline constexpr int kSignalStatusBase = 128;

// What the run does at the first safe point after a signal. It should end the process; when it
// returns, the process ends there with kSignalStatusBase + the signal.
using InterruptAction = void (*)(int signal);
void SetInterruptAction(InterruptAction action);

// A safe point: runs the action when a signal is pending, no hold is in force and the action is
// not already running (so the action may use what calls safe points).
void CheckInterrupt();

// poll without a time-out, passing a safe point first. The signals stay blocked from that safe
// point until the wait has begun, so that one noted just before cannot leave the run waiting.
int PollAtSafePoint(pollfd* fds, nfds_t count);

// True while the action runs.
bool EndingAfterInterrupt();

// While one is in force, safe points let a pending signal wait: the target is busy with a write
// that must not lose its power halfway.
class InterruptHold {
 public:
  explicit InterruptHold(bool inForce = true);
  ~InterruptHold();
  InterruptHold(const InterruptHold&) = delete;
  InterruptHold& operator=(const InterruptHold&) = delete;

 private:
  bool inForce_;
};

}  // namespace tinyburn
