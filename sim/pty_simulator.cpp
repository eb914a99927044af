// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/pty_simulator.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>
#include <span>
#include <stdexcept>
#include <thread>

#include "sim/chip_facts.h"
#include "sim/line_faults.h"
#include "sim/line_log.h"
#include "sim/line_pace.h"
#include "sim/served_pty.h"
#include "sim/serving_clock.h"

namespace tinysim {
namespace {

constexpr double kNever = std::numeric_limits<double>::infinity();
// Answers that the host has stopped reading are given up this long after a stop was asked for.
constexpr double kStopStallS = 0.5;
// Pause before opening the tty again after it was hung up, so that a lost tty cannot spin.
constexpr double kReopenPauseS = 0.01;
// A host byte is known to have been written only after the last look that found the tty empty.
// Looking this often for a while after the host's last byte keeps that bound close, so that a
// host which leaves out a pause of the data sheets shows.
constexpr double kLookIntervalS = 0.001;
constexpr double kLookWindowS = 0.1;

std::string RunTitle(const Config& config) {
  std::string title = std::string(FactsOf(config.chip).name) + ", " +
                      (config.timing == Timing::kWire ? "wire" : "instant") + " timing, latency " +
                      std::to_string(config.latencyMs) + " ms, fault " +
                      FaultName(config.fault.kind);
  if (config.fault.kind == FaultKind::kDropAfter) {
    title += " after " + std::to_string(config.fault.count) + " bytes";
  }
  if (config.bootMs > 0) title += ", boot " + std::to_string(config.bootMs) + " ms";
  return title + ", seed " + std::to_string(config.noiseSeed);
}

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

struct PtySimulator::Impl {
  explicit Impl(const Config& configIn);
  ~Impl();

  double Now() const { return clock.Now(); }
  void Serve();
  void ReadHost(size_t room);
  void Take(const uint8_t* bytes, size_t count, Stamp read);
  void Feed(uint8_t byte, Stamp when);  // under `mutex`
  void Advance(double until);           // under `mutex`
  void UpdateFlow();
  void Reconnect(double now);
  void DropLine();
  bool Finished(double now);
  double NextWake(double now) const;
  void ArmTimer(double when);
  void Wake();
  void Finish(bool graceful, uint32_t quietMs);
  void WriteTrace();
  void NoteOpens(double now);
  std::vector<Event> AllEvents() const;  // under `mutex`

  const Config config;
  const ServingClock clock;
  // A board that resets on open learns of the host's opens through the terminal.
  ServedPty pty{config.bootMs > 0};

  // Shared with the callers; guarded by `mutex`.
  mutable std::mutex mutex;
  Device device;
  LineLog log;
  std::vector<Event> boardNotes;  // what the board's reset did, beside the device's events

  int wakeFd = -1;
  int timerFd = -1;
  std::thread thread;
  std::atomic<bool> stopAsked{false};
  std::atomic<bool> stopNow{false};
  std::atomic<uint32_t> stopQuietMs{0};
  std::mutex finishMutex;
  bool finished = false;

  // The serving thread's own.
  LineFaults faults;
  LinePace pace;
  std::vector<uint8_t> released;
  std::vector<uint8_t> piece;
  double lastHostRead = 0;
  double quietSince = 0;  // before the last look that found nothing from the host
  double hangupPauseUntil = 0;
  // A board that resets on open: its bootloader takes the host's bytes until then.
  double bootUntil = -kNever;
  bool bootStarted = false;
};

PtySimulator::Impl::Impl(const Config& configIn)
    : config(configIn), device(config), log(config), faults(config.fault), pace(config, faults) {
  wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (wakeFd < 0 || timerFd < 0) {
    const int saved = errno;
    CloseFd(wakeFd);
    CloseFd(timerFd);
    throw std::runtime_error(std::string("tinysim: cannot set up the pseudo-terminal: ") +
                             std::strerror(saved));
  }
  thread = std::thread([this] { Serve(); });
}

PtySimulator::Impl::~Impl() {
  CloseFd(wakeFd);
  CloseFd(timerFd);
}

void PtySimulator::Impl::Feed(uint8_t byte, Stamp when) {
  log.Arrived(byte, when);
  released.clear();
  device.Receive(byte, when, released);
  for (uint8_t answer : released) pace.QueueAnswer(answer, when.latest);
}

void PtySimulator::Impl::Advance(double until) {
  pace.Advance(
      until, [this](uint8_t byte, Stamp when) { Feed(byte, when); },
      [this](const std::vector<Released>& answers) {
        log.Left(answers);
        // Once the line is down the answers go nowhere, but they did leave the adapter.
        if (faults.Down()) return;
        for (const Released& answer : answers) pty.Send(answer.value);
      });
}

void PtySimulator::Impl::ReadHost(size_t room) {
  std::array<uint8_t, ServedPty::kReadChunkBytes> buffer;
  const double before = Now();
  const ServedPty::HostRead got =
      pty.ReadHost(std::span(buffer).first(std::min(room, buffer.size())));
  const double now = Now();
  if (got.hungUp) {
    Reconnect(now);
    return;
  }
  if (got.count == 0) {
    quietSince = before;
    return;
  }
  lastHostRead = now;
  // A host opens before it writes, so an open that shows only now came before these bytes.
  NoteOpens(now);
  if (pace.Holds()) {
    pace.Hold(buffer.data(), got.count, quietSince, now);
  } else {
    Take(buffer.data(), got.count, {quietSince, now});
  }
}

void PtySimulator::Impl::Take(const uint8_t* bytes, size_t count, Stamp read) {
  const double now = read.latest;
  count = faults.Admit(count);
  if (count == 0) return;  // the line is gone: nothing more reaches the adapter
  std::lock_guard lock(mutex);
  log.Took(bytes, count, now);
  if (config.bootMs > 0 && !bootStarted && !pty.SeesOpens()) {
    // Without a way to see the open, the first byte stands for it.
    bootStarted = true;
    bootUntil = pace.Arrival(read).latest + config.bootMs / 1000.0;
  }
  size_t swallowed = 0;
  for (size_t i = 0; i < count; ++i) {
    const Stamp arrival = pace.Arrival(read);
    if (arrival.latest < bootUntil) {
      ++swallowed;
      continue;
    }
    if (pace.Carries()) {
      pace.Carry(bytes[i], arrival);
    } else {
      Feed(bytes[i], arrival);
    }
  }
  if (swallowed > 0) {
    boardNotes.push_back({Event::Kind::kNote, now, {}, 0, SwallowedNote(swallowed)});
  }
}

void PtySimulator::Impl::NoteOpens(double now) {
  if (pty.TakeOpens() == 0) return;
  std::lock_guard lock(mutex);
  bootStarted = true;
  bootUntil = now + config.bootMs / 1000.0;
  boardNotes.push_back({Event::Kind::kNote, now, {}, 0, BoardResetNote(config.bootMs)});
}

std::vector<Event> PtySimulator::Impl::AllEvents() const {
  const std::vector<Event>& own = device.Events();
  if (boardNotes.empty()) return own;
  std::vector<Event> all;
  all.reserve(own.size() + boardNotes.size());
  std::merge(own.begin(), own.end(), boardNotes.begin(), boardNotes.end(), std::back_inserter(all),
             [](const Event& a, const Event& b) { return a.time < b.time; });
  return all;
}

void PtySimulator::Impl::UpdateFlow() {
  if (!pace.Holds()) return;
  const bool stop = pace.WantHostStopped(pty.HostBytesWaiting());
  if (stop != pace.HostStopped() && pty.StopHostOutput(stop)) pace.SetHostStopped(stop);
}

void PtySimulator::Impl::Reconnect(double now) {
  // Only a hang-up of the tty gets here (a host that had it as its controlling terminal went
  // away); a fresh open of our own brings the line back.
  pty.Reopen();
  pty.StopHostOutput(false);
  pace.SetHostStopped(false);
  hangupPauseUntil = now + kReopenPauseS;
}

void PtySimulator::Impl::DropLine() {
  faults.Dropped();
  pace.DropHeld();
  pty.HangUp();
}

bool PtySimulator::Impl::Finished(double now) {
  if (stopNow) return true;
  if (!stopAsked) return false;
  if (!pace.Idle()) return false;
  if (pty.Sending()) {
    if (now - pty.LastProgress() < kStopStallS) return false;
    // Nobody reads the tty any more; what it could not take is lost, as on a real line.
    pty.DiscardOutgoing();
  }
  if (faults.Down()) return true;
  if (now - lastHostRead < stopQuietMs / 1000.0) return false;
  return pty.HostQuiet();
}

double PtySimulator::Impl::NextWake(double now) const {
  double wake = pace.NextDue();
  if (hangupPauseUntil > now) wake = std::min(wake, hangupPauseUntil);
  if (now - lastHostRead < kLookWindowS) wake = std::min(wake, now + kLookIntervalS);
  if (stopAsked) {
    wake = std::min(wake, lastHostRead + stopQuietMs / 1000.0);
    if (pty.Sending()) wake = std::min(wake, pty.LastProgress() + kStopStallS);
  }
  return wake;
}

void PtySimulator::Impl::ArmTimer(double when) {
  itimerspec timer{};
  if (std::isfinite(when)) {
    timer.it_value = clock.At(when);
    // A zero value would disarm the timer instead of firing it.
    if (timer.it_value.tv_sec == 0 && timer.it_value.tv_nsec == 0) timer.it_value.tv_nsec = 1;
  }
  timerfd_settime(timerFd, TFD_TIMER_ABSTIME, &timer, nullptr);
}

void PtySimulator::Impl::Wake() {
  const uint64_t one = 1;
  while (write(wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void PtySimulator::Impl::Serve() {
  Stamp taken;
  for (;;) {
    double now = Now();
    if (pace.TakePiece(now, piece, taken)) Take(piece.data(), piece.size(), taken);
    {
      std::lock_guard lock(mutex);
      // What falls due before the next wake-up could come goes now, together.
      Advance(LinePace::BatchEnd(now));
    }
    if (!faults.Down()) pty.Flush(now);
    if (faults.DropDue()) DropLine();
    if (!faults.Down()) UpdateFlow();
    if (Finished(now)) break;

    const bool lineUp = !faults.Down() && now >= hangupPauseUntil;
    const size_t room = lineUp ? pace.Room() : 0;
    const double timerDue = LinePace::WakeTime(NextWake(now), now);
    ArmTimer(timerDue);

    pollfd fds[4] = {
        {wakeFd, POLLIN, 0}, {timerFd, POLLIN, 0}, {-1, 0, 0}, {pty.OpenWatchFd(), POLLIN, 0}};
    if (lineUp) {
      fds[2].fd = pty.Master();
      fds[2].events = static_cast<short>((room > 0 ? POLLIN : 0) | (pty.Sending() ? POLLOUT : 0));
    }
    const double lookedAt = Now();
    if (poll(fds, 4, -1) < 0) continue;  // EINTR: look again
    uint64_t ticks = 0;
    if (fds[0].revents & POLLIN) {
      while (read(wakeFd, &ticks, sizeof ticks) < 0 && errno == EINTR) {
      }
    }
    if (fds[1].revents & POLLIN) {
      while (read(timerFd, &ticks, sizeof ticks) < 0 && errno == EINTR) {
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
      quietSince = (fds[1].revents & POLLIN) ? std::max(lookedAt, timerDue) : lookedAt;
    }
  }
  // A host that outlives the simulator must not wait for room forever.
  if (pace.HostStopped()) pty.StopHostOutput(false);
}

void PtySimulator::Impl::Finish(bool graceful, uint32_t quietMs) {
  std::lock_guard finishing(finishMutex);
  if (finished) return;
  stopQuietMs = quietMs;
  if (graceful) {
    stopAsked = true;
  } else {
    stopNow = true;
  }
  Wake();
  thread.join();
  finished = true;
  WriteTrace();
}

void PtySimulator::Impl::WriteTrace() {
  if (!log.Tracing()) return;
  TraceRun run;
  {
    std::lock_guard lock(mutex);
    run = log.Trace(RunTitle(config), AllEvents(), device.Violations().size());
  }
  log.WriteTrace(run);
}

PtySimulator::PtySimulator(const Config& config) : impl_(std::make_unique<Impl>(config)) {}

PtySimulator::~PtySimulator() { impl_->Finish(false, 0); }

const std::string& PtySimulator::SlavePath() const { return impl_->pty.SlavePath(); }

termios PtySimulator::SlaveSettings() const { return impl_->pty.SlaveSettings(); }

void PtySimulator::Stop(uint32_t quietMs) { impl_->Finish(true, quietMs); }

SimState PtySimulator::Snapshot() const {
  std::lock_guard lock(impl_->mutex);
  const Device& device = impl_->device;
  SimState state;
  state.flash = device.Flash();
  state.eeprom = device.Eeprom();
  state.lowFuse = device.LowFuse();
  state.highFuse = device.HighFuse();
  state.extendedFuse = device.ExtendedFuse();
  state.lockBits = device.LockBits();
  state.events = impl_->AllEvents();
  state.violations = device.Violations();
  impl_->log.Fill(state);
  return state;
}

LineCounts PtySimulator::Counts() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log.Counts();
}

}  // namespace tinysim
