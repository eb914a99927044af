// SPDX-License-Identifier: GPL-3.0-or-later
// How the built-in adapter's serial line paces the host's bytes and the answers, on the serving
// thread's clock and apart from any system call: the wire's byte time with no more than a
// transmit buffer ahead of it, the converter's latency batches, and the slow line with the flow
// control that stops a host writing faster than it takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "sim/config.h"
#include "sim/line_faults.h"
#include "sim/line_model.h"
#include "sim/stamp.h"

namespace tinysim {

// A real port takes no more than its transmit buffer ahead of the wire.
inline constexpr size_t kTransmitBufferBytes = 4096;
// The slow line takes a small piece every few milliseconds: 1000 bytes a second. It holds a
// small buffer, and the host's output is stopped while that is full.
inline constexpr double kSlowLinePieceS = 0.008;
inline constexpr size_t kSlowLinePieceBytes = 8;
inline constexpr size_t kSlowLineBufferBytes = 64;
inline constexpr size_t kSlowLineRestartBytes = 32;
// A tty cannot stop a host's output at once: a host writing in a tight loop has put kilobytes
// into it before the first of them can be read. What came in such a burst is taken within this
// time, so that the host waits for room less than its write time-out and gets its answers before
// its receive time-out.
inline constexpr double kSlowLineCatchUpS = 0.3;
// Timed wake-ups closer together than this are merged, and what falls due within it goes out at
// once: a few answers at a time, which a host polling every half millisecond cannot tell from one
// by one, and two answers to one request together, as they would be read from a real port.
inline constexpr double kMinWakeIntervalS = 0.00025;

// Times are seconds since the line came up.
class LinePace {
 public:
  // The timing and latency of `config`, and of its faults the slow line and split answers.
  LinePace(const Config& config, const LineFaults& faults);

  // How many more bytes the line takes from the tty now.
  size_t Room() const;
  // Whether bytes read from the tty wait in the line (the slow line) instead of being taken at
  // once.
  bool Holds() const { return slow_; }
  // Bytes read at `read` that the host wrote no earlier than `written`; the slow line takes them
  // piece by piece.
  void Hold(const uint8_t* bytes, size_t count, double written, double read);
  // The piece of held bytes the slow line takes at `now`, with the span in which they were
  // written and taken; false when none is due.
  bool TakePiece(double now, std::vector<uint8_t>& piece, Stamp& taken);
  // Drops what the slow line holds, and forgets that the host's output was stopped.
  void DropHeld();

  // When a byte the line took within `read` arrives at the adapter.
  Stamp Arrival(Stamp read) { return line_.HostArrival(read); }
  // Whether taken bytes travel the wire first (Carry) instead of reaching the adapter at once.
  bool Carries() const { return wire_ && !slow_; }
  void Carry(uint8_t value, Stamp arrival) { onWire_.push_back({value, arrival}); }
  // An answer the adapter produced at `time`.
  void QueueAnswer(uint8_t value, double time) { line_.QueueAnswer(value, time); }

  // Hands over, in the order of their times up to `until`, the carried bytes that arrived
  // (`arrive(value, stamp)`, which may queue answers) and the answers that reached the host
  // (`leave(answers)`), so that both sides see the line as it was and not as wake-ups fell.
  template <typename Arrive, typename Leave>
  void Advance(double until, Arrive&& arrive, Leave&& leave);

  // The earliest time at which something falls due; infinity when nothing waits.
  double NextDue() const;
  // Nothing is held, on the wire or waiting to reach the host.
  bool Idle() const { return onWire_.empty() && held_.empty() && line_.Idle(); }

  // Whether the host's output should be stopped with `inTty` bytes still waiting in the tty:
  // stopped when the slow line's buffer is full, restarted when half of it is free.
  bool WantHostStopped(size_t inTty) const;
  bool HostStopped() const { return hostStopped_; }
  void SetHostStopped(bool stopped) { hostStopped_ = stopped; }

  // What falls due before `now` plus the merge interval goes at `now`.
  static double BatchEnd(double now) { return now + kMinWakeIntervalS; }
  // When to wake for something due at `due`: never closer than the merge interval.
  static double WakeTime(double due, double now);

 private:
  struct Carried {
    uint8_t value;
    Stamp arrival;
  };
  struct Held {
    uint8_t value;
    double due;      // when it must be taken
    double written;  // the earliest it can have been written
  };
  void Release(double until, std::vector<Released>& out) { line_.Release(until, out); }

  const bool wire_;
  const bool slow_;
  LineModel line_;
  std::deque<Carried> onWire_;  // taken from the tty, still on the wire
  std::deque<Held> held_;       // read from the tty, not yet taken by the slow line
  double nextPiece_ = 0;
  bool hostStopped_ = false;
  std::vector<Released> released_;
};

template <typename Arrive, typename Leave>
void LinePace::Advance(double until, Arrive&& arrive, Leave&& leave) {
  const auto release = [&](double upTo) {
    released_.clear();
    Release(upTo, released_);
    if (!released_.empty()) leave(released_);
  };
  for (;;) {
    const double arrival = onWire_.empty() ? kNever : onWire_.front().arrival.latest;
    const double answer = line_.NextReleaseTime();
    const double next = std::min(arrival, answer);
    if (next > until || next == kNever) break;
    if (arrival <= answer) {
      const Carried byte = onWire_.front();
      onWire_.pop_front();
      arrive(byte.value, byte.arrival);
    } else {
      release(answer);
    }
  }
  release(until);
}

}  // namespace tinysim
