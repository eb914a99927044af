// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/pty_simulator.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iterator>
#include <span>
#include <stdexcept>

namespace tinysim {
namespace {

// A host byte is known to have been written only after the last look that found the tty empty.
// Looking this often for a while after the host's last byte keeps that bound close, so that a
// host which leaves out a pause of the data sheets shows.
constexpr double kLookIntervalS = 0.001;
constexpr double kLookWindowS = 0.1;

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

// The built-in adapter's line answers as long as the host lets it: no stop gives up on it.
PtySimulator::PtySimulator(const Config& config)
    : ServingSimulator(config, kNever), device_(config_), pace_(config_, faults_) {
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  timerFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (wakeFd_ < 0 || timerFd_ < 0) {
    const int saved = errno;
    CloseFd(wakeFd_);
    CloseFd(timerFd_);
    throw std::runtime_error(std::string("tinysim: cannot set up the pseudo-terminal: ") +
                             std::strerror(saved));
  }
  StartServing();
}

PtySimulator::~PtySimulator() {
  EndServing();
  CloseFd(wakeFd_);
  CloseFd(timerFd_);
}

std::string PtySimulator::RunTitle() const {
  std::string title =
      LineTitle("", config_.timing == Timing::kWire ? "wire" : "instant");
  if (config_.bootMs > 0) title += ", boot " + std::to_string(config_.bootMs) + " ms";
  return title + ", seed " + std::to_string(config_.noiseSeed);
}

void PtySimulator::Feed(uint8_t byte, Stamp when) {
  log_.Arrived(byte, when);
  released_.clear();
  device_.Receive(byte, when, released_);
  for (uint8_t answer : released_) pace_.QueueAnswer(answer, when.latest);
}

void PtySimulator::Advance(double until) {
  pace_.Advance(
      until, [this](uint8_t byte, Stamp when) { Feed(byte, when); },
      [this](const std::vector<Released>& answers) {
        log_.Left(answers);
        // Once the line is down the answers go nowhere, but they did leave the adapter.
        if (faults_.Down()) return;
        for (const Released& answer : answers) pty_.Send(faults_.Answer(answer.value));
      });
}

void PtySimulator::ReadHost(size_t room) {
  std::array<uint8_t, ServedPty::kReadChunkBytes> buffer;
  const double before = Now();
  const ServedPty::HostRead got =
      pty_.ReadHost(std::span(buffer).first(std::min(room, buffer.size())));
  const double now = Now();
  if (got.hungUp) {
    Reconnect(now);
    return;
  }
  if (got.count == 0) {
    quietSince_ = before;
    return;
  }
  lastHostRead_ = now;
  // A host opens before it writes, so an open that shows only now came before these bytes.
  NoteOpens(now);
  if (pace_.Holds()) {
    pace_.Hold(buffer.data(), got.count, quietSince_, now);
  } else {
    Take(buffer.data(), got.count, {quietSince_, now});
  }
}

void PtySimulator::Take(const uint8_t* bytes, size_t count, Stamp read) {
  while (count > 0) {
    const size_t admitted = faults_.Admit(count);
    if (admitted == 0) return;  // the line is gone: nothing more reaches the adapter
    TakeAdmitted(bytes, admitted, read);
    if (faults_.ResetDue()) ResetBoard(pace_.Arrival(read).latest);
    bytes += admitted;
    count -= admitted;
  }
}

// The board resets as when its tty is opened: its bootloader, if it has one, takes what comes
// next.
void PtySimulator::ResetBoard(double now) {
  faults_.ResetDone();
  std::lock_guard lock(mutex_);
  bootStarted_ = true;
  bootUntil_ = now + config_.bootMs / 1000.0;
  boardNotes_.push_back({Event::Kind::kNote, now, {}, 0, FaultResetNote(config_.bootMs)});
}

void PtySimulator::TakeAdmitted(const uint8_t* bytes, size_t count, Stamp read) {
  const double now = read.latest;
  std::lock_guard lock(mutex_);
  log_.Took(bytes, count, now);
  if (config_.bootMs > 0 && !bootStarted_ && !pty_.SeesOpens()) {
    // Without a way to see the open, the first byte stands for it.
    bootStarted_ = true;
    bootUntil_ = pace_.Arrival(read).latest + config_.bootMs / 1000.0;
  }
  size_t swallowed = 0;
  for (size_t i = 0; i < count; ++i) {
    const Stamp arrival = pace_.Arrival(read);
    if (arrival.latest < bootUntil_) {
      ++swallowed;
      continue;
    }
    if (pace_.Carries()) {
      pace_.Carry(bytes[i], arrival);
    } else {
      Feed(bytes[i], arrival);
    }
  }
  if (swallowed > 0) {
    boardNotes_.push_back({Event::Kind::kNote, now, {}, 0, SwallowedNote(swallowed)});
  }
}

void PtySimulator::NoteOpens(double now) {
  if (pty_.TakeOpens() == 0) return;
  std::lock_guard lock(mutex_);
  bootStarted_ = true;
  bootUntil_ = now + config_.bootMs / 1000.0;
  boardNotes_.push_back({Event::Kind::kNote, now, {}, 0, BoardResetNote(config_.bootMs)});
}

std::vector<Event> PtySimulator::BoardEvents() const {
  const std::vector<Event>& own = device_.Events();
  if (boardNotes_.empty()) return own;
  std::vector<Event> all;
  all.reserve(own.size() + boardNotes_.size());
  std::merge(own.begin(), own.end(), boardNotes_.begin(), boardNotes_.end(),
             std::back_inserter(all), [](const Event& a, const Event& b) { return a.time < b.time; });
  return all;
}

void PtySimulator::UpdateFlow() {
  if (!pace_.Holds()) return;
  const bool stop = pace_.WantHostStopped(pty_.HostBytesWaiting());
  if (stop != pace_.HostStopped() && pty_.StopHostOutput(stop)) pace_.SetHostStopped(stop);
}

void PtySimulator::Reconnect(double now) {
  // Only a hang-up of the tty gets here (a host that had it as its controlling terminal went
  // away); a fresh open of our own brings the line back.
  pty_.Reopen();
  pty_.StopHostOutput(false);
  pace_.SetHostStopped(false);
  hangupPauseUntil_ = now + kReopenPauseS;
}

void PtySimulator::DropLine() {
  faults_.Dropped();
  pace_.DropHeld();
  pty_.HangUp();
}

double PtySimulator::NextWake(double now) const {
  double wake = std::min(pace_.NextDue(), NextStopLook());
  if (hangupPauseUntil_ > now) wake = std::min(wake, hangupPauseUntil_);
  if (now - lastHostRead_ < kLookWindowS) wake = std::min(wake, now + kLookIntervalS);
  return wake;
}

void PtySimulator::ArmTimer(double when) {
  itimerspec timer{};
  if (std::isfinite(when)) {
    timer.it_value = clock_.At(when);
    // A zero value would disarm the timer instead of firing it.
    if (timer.it_value.tv_sec == 0 && timer.it_value.tv_nsec == 0) timer.it_value.tv_nsec = 1;
  }
  timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &timer, nullptr);
}

void PtySimulator::Wake() {
  const uint64_t one = 1;
  while (write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void PtySimulator::Serve() {
  Stamp taken;
  for (;;) {
    double now = Now();
    if (pace_.TakePiece(now, piece_, taken)) Take(piece_.data(), piece_.size(), taken);
    {
      std::lock_guard lock(mutex_);
      // What falls due before the next wake-up could come goes now, together.
      Advance(LinePace::BatchEnd(now));
    }
    if (!faults_.Down()) pty_.Flush(now);
    if (faults_.DropDue()) DropLine();
    if (!faults_.Down()) UpdateFlow();
    if (StopDue(now, pace_.Idle())) break;

    const bool lineUp = !faults_.Down() && now >= hangupPauseUntil_;
    const size_t room = lineUp ? pace_.Room() : 0;
    const double timerDue = LinePace::WakeTime(NextWake(now), now);
    ArmTimer(timerDue);

    pollfd fds[4] = {
        {wakeFd_, POLLIN, 0}, {timerFd_, POLLIN, 0}, {-1, 0, 0}, {pty_.OpenWatchFd(), POLLIN, 0}};
    if (lineUp) {
      fds[2].fd = pty_.Master();
      fds[2].events = static_cast<short>((room > 0 ? POLLIN : 0) | (pty_.Sending() ? POLLOUT : 0));
    }
    const double lookedAt = Now();
    if (poll(fds, 4, -1) < 0) continue;  // EINTR: look again
    uint64_t ticks = 0;
    if (fds[0].revents & POLLIN) {
      while (read(wakeFd_, &ticks, sizeof ticks) < 0 && errno == EINTR) {
      }
    }
    if (fds[1].revents & POLLIN) {
      while (read(timerFd_, &ticks, sizeof ticks) < 0 && errno == EINTR) {
      }
    }
    if (fds[3].revents & POLLIN) NoteOpens(Now());
    if (room > 0 && (fds[2].revents & POLLIN)) {
      ReadHost(room);
    } else if (fds[2].revents & (POLLHUP | POLLERR)) {
      Reconnect(Now());
    } else if (room > 0) {
      // The tty was empty when the poll last looked, and it looks once more after a timer that
      // woke it has expired.
      quietSince_ = (fds[1].revents & POLLIN) ? std::max(lookedAt, timerDue) : lookedAt;
    }
  }
  // A host that outlives the simulator must not wait for room forever.
  if (pace_.HostStopped()) pty_.StopHostOutput(false);
}

}  // namespace tinysim
