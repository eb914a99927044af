// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/interrupt.h"

#include <signal.h>

#include <cerrno>
#include <csignal>

#include "host/console.h"

namespace tinyburn {
namespace {

// The handler stores the first signal's number in a flag that is never cleared, and CheckInterrupt
// acts on it later, outside the handler. Until an action is set, a noted signal just stays
// pending.
constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP};

volatile std::sig_atomic_t pendingSignal = 0;
bool handlersInstalled = false;
InterruptAction interruptAction = nullptr;
bool actionRunning = false;
// A count, so that nested holds work: going from 2 to 1 still holds the action back.
int holdDepth = 0;

void NoteSignal(int signal) {
  // The first one decides the exit status; a second Ctrl-C while the run ends changes nothing.
  if (pendingSignal == 0) pendingSignal = signal;
}

}  // namespace

void InstallInterruptHandlers() {
  if (handlersInstalled) return;
  handlersInstalled = true;
  struct sigaction action {};
  action.sa_handler = NoteSignal;
  // A second signal must not slip in between the handler's look at the flag and its write.
  sigemptyset(&action.sa_mask);
  for (const int signal : kInterruptSignals) sigaddset(&action.sa_mask, signal);
  action.sa_flags = 0;  // no SA_RESTART: a blocking read must come back to look at the flag
  for (const int signal : kInterruptSignals) sigaction(signal, &action, nullptr);
}

int PendingInterrupt() { return pendingSignal; }

void SetInterruptAction(InterruptAction action) { interruptAction = action; }

void CheckInterrupt() {
  if (pendingSignal == 0 || holdDepth > 0 || actionRunning || interruptAction == nullptr) return;
  actionRunning = true;
  interruptAction(pendingSignal);
  // An action that returns would leave the run going with every later failure silenced.
  EndProcess(kSignalStatusBase + pendingSignal);
}

int PollAtSafePoint(pollfd* fds, nfds_t count) {
  sigset_t interrupts, previous;
  sigemptyset(&interrupts);
  for (const int signal : kInterruptSignals) sigaddset(&interrupts, signal);
  sigprocmask(SIG_BLOCK, &interrupts, &previous);
  CheckInterrupt();
  // ppoll restores the previous mask and starts waiting in one atomic step; unblocking before a
  // plain poll would leave a gap where a signal is noted and the wait still begins.
  const int result = ppoll(fds, count, nullptr, &previous);
  // Keeps ppoll's EINTR for the caller's retry test, whatever sigprocmask does to errno.
  const int saved = errno;
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  errno = saved;
  return result;
}

bool EndingAfterInterrupt() { return actionRunning; }

InterruptHold::InterruptHold(bool inForce) : inForce_(inForce) {
  if (inForce_) ++holdDepth;
}

InterruptHold::~InterruptHold() {
  if (inForce_) --holdDepth;
}

}  // namespace tinyburn
