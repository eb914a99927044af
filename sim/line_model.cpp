// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/line_model.h"

#include <algorithm>
#include <cmath>

namespace tinysim {
namespace {

// Keeps the split gaps apart from the noise of the answers, which comes from the same seed.
constexpr uint64_t kSplitSeedSalt = 0x5b1f7e3a9c2d4861ull;

}  // namespace

LineModel::LineModel(Timing timing, uint32_t latencyMs, bool splitAnswers, uint64_t seed)
    : timing_(timing),
      latencyS_(latencyMs / 1000.0),
      split_(splitAnswers),
      random_(seed ^ kSplitSeedSalt) {}

Stamp LineModel::HostArrival(Stamp written) {
  if (timing_ == Timing::kInstant) return written;
  // A byte starts on the wire when the previous one has left it.
  lastHostArrival_.earliest = std::max(written.earliest, lastHostArrival_.earliest) + kByteTimeS;
  lastHostArrival_.latest = std::max(written.latest, lastHostArrival_.latest) + kByteTimeS;
  return lastHostArrival_;
}

void LineModel::QueueAnswer(uint8_t value, double time) {
  double ready = time;
  if (timing_ == Timing::kWire) {
    ready = std::max(time, lastAnswerReady_) + kByteTimeS;
    lastAnswerReady_ = ready;
  }
  onLine_.push_back({value, ready});
}

// Rounding can put the product a few ulps below `ready`; a tick before the answer was ready
// would release nothing and be found again forever.
double LineModel::FlushTick(double ready) const {
  return std::max(ready, std::ceil(ready / latencyS_) * latencyS_);
}

void LineModel::Convert(size_t count, double time) {
  for (size_t i = 0; i < count; ++i) {
    converted_.push_back({onLine_.front().value, time < 0 ? onLine_.front().ready : time});
    onLine_.pop_front();
  }
}

void LineModel::Release(double now, std::vector<Released>& out) {
  if (latencyS_ <= 0) {
    size_t ready = 0;
    while (ready < onLine_.size() && onLine_[ready].ready <= now) ++ready;
    Convert(ready, -1);
  } else {
    // Whichever comes first: the timer's tick, or a full packet.
    while (!onLine_.empty()) {
      const double tick = FlushTick(onLine_.front().ready);
      const double full = onLine_.size() >= kConverterPacketBytes
                              ? onLine_[kConverterPacketBytes - 1].ready
                              : kNever;
      if (std::min(tick, full) > now) break;
      if (full <= tick) {
        Convert(kConverterPacketBytes, full);
      } else {
        size_t due = 0;
        while (due < onLine_.size() && onLine_[due].ready <= tick) ++due;
        Convert(due, tick);
      }
    }
  }
  if (!split_) {
    out.insert(out.end(), converted_.begin(), converted_.end());
    converted_.clear();
    return;
  }
  // The gaps are real ones: the next byte waits for the gap after this one really went out.
  if (!converted_.empty() && now >= std::max(converted_.front().time, nextSplitTime_)) {
    out.push_back({converted_.front().value, now});
    converted_.pop_front();
    nextSplitTime_ = now + splitGap_(random_);
  }
}

double LineModel::NextReleaseTime() const {
  double next = kNever;
  if (!converted_.empty()) next = std::max(converted_.front().time, nextSplitTime_);
  if (onLine_.empty()) return next;
  double converter = onLine_.front().ready;
  if (latencyS_ > 0) {
    converter = FlushTick(onLine_.front().ready);
    if (onLine_.size() >= kConverterPacketBytes) {
      converter = std::min(converter, onLine_[kConverterPacketBytes - 1].ready);
    }
  }
  // Under split answers a byte handed over early still waits for its gap.
  if (split_) converter = std::max(converter, nextSplitTime_);
  return std::min(next, converter);
}

}  // namespace tinysim
