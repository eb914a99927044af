// SPDX-License-Identifier: GPL-3.0-or-later
// When bytes take effect on each side of the serial line, apart from any system call.
#pragma once

#include <cstdint>
#include <deque>
#include <random>
#include <vector>

#include "adapter/wire.h"
#include "sim/config.h"
#include "sim/stamp.h"

namespace tinysim {

// A start bit, the data bits and the stop bits make 11 bits a byte.
inline constexpr double kLineBaud = tinyburn::wire::kBaudRate;
inline constexpr double kLineBitsPerByte =
    1 + tinyburn::wire::kDataBits + tinyburn::wire::kStopBits;
inline constexpr double kByteTimeS = kLineBitsPerByte / kLineBaud;
// A USB serial converter sends what it gathered at once when its packet is full.
inline constexpr size_t kConverterPacketBytes = 62;
// Gaps between answers under the split-answers fault.
inline constexpr double kSplitGapMinS = 0.001;
inline constexpr double kSplitGapMaxS = 0.003;

// An answer byte and the time it reaches the host.
struct Released {
  uint8_t value;
  double time;
};

// Times are seconds since the line came up. Answers must be queued in the order the adapter
// produced them, with times that never go back.
class LineModel {
 public:
  LineModel(Timing timing, uint32_t latencyMs, bool splitAnswers, uint64_t seed);

  // When a host byte that was written to the tty within `written` has arrived at the adapter.
  Stamp HostArrival(Stamp written);
  double HostArrival(double readTime) { return HostArrival(Stamp{readTime, readTime}).latest; }
  // An answer the adapter produced for a host byte that arrived at `time`.
  void QueueAnswer(uint8_t value, double time);
  // Appends to `out`, in order, the answers that reach the host by `now`. Under split answers
  // that is one byte at most, and its time is `now`.
  void Release(double now, std::vector<Released>& out);
  // The earliest time at which Release hands something out; infinity when nothing waits.
  double NextReleaseTime() const;
  // True when no answer waits.
  bool Idle() const { return onLine_.empty() && converted_.empty(); }

 private:
  struct Answer {
    uint8_t value;
    double ready;  // when it has crossed the wire into the converter
  };
  double FlushTick(double ready) const;  // the first tick of the latency timer at or after `ready`
  void Convert(size_t count, double time);

  Timing timing_;
  double latencyS_;
  bool split_;
  std::mt19937_64 random_;
  std::uniform_real_distribution<double> splitGap_{kSplitGapMinS, kSplitGapMaxS};
  Stamp lastHostArrival_;
  double lastAnswerReady_ = 0;
  double nextSplitTime_ = 0;
  std::deque<Answer> onLine_;       // not yet handed over by the converter
  std::deque<Released> converted_;  // handed over, waiting for the next split gap to pass
};

}  // namespace tinysim
