// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/line_pace.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tinysim {

LinePace::LinePace(const Config& config, const LineFaults& faults)
    : wire_(config.timing == Timing::kWire),
      slow_(faults.SlowLine()),
      line_(config.timing, config.latencyMs, faults.SplitAnswers(), config.noiseSeed) {}

size_t LinePace::Room() const {
  // The slow line reads all it can, so that what it holds is known; it stops the host instead.
  if (!Carries()) return std::numeric_limits<size_t>::max();
  return onWire_.size() >= kTransmitBufferBytes ? 0 : kTransmitBufferBytes - onWire_.size();
}

void LinePace::Hold(const uint8_t* bytes, size_t count, double written, double read) {
  for (size_t i = 0; i < count; ++i) held_.push_back({bytes[i], read + kSlowLineCatchUpS, written});
}

bool LinePace::TakePiece(double now, std::vector<uint8_t>& piece, Stamp& taken) {
  if (held_.empty() || now < nextPiece_) return false;
  const double pieceEnd = now + kSlowLinePieceS;
  size_t count = 0;
  while (count < held_.size() && (count < kSlowLinePieceBytes || held_[count].due <= pieceEnd)) {
    ++count;
  }
  piece.clear();
  for (size_t i = 0; i < count; ++i) piece.push_back(held_[i].value);
  // What the slow line hands over may have been waiting in it since the host wrote it.
  taken = {held_.front().written, now};
  held_.erase(held_.begin(), held_.begin() + static_cast<long>(count));
  nextPiece_ = now + kSlowLinePieceS;
  return true;
}

void LinePace::DropHeld() {
  held_.clear();
  hostStopped_ = false;
}

double LinePace::NextDue() const {
  double due = line_.NextReleaseTime();
  if (!onWire_.empty()) due = std::min(due, onWire_.front().arrival.latest);
  if (!held_.empty()) due = std::min(due, nextPiece_);
  return due;
}

// The tty's own buffers would take kilobytes, and would wake a waiting writer only once they are
// nearly empty again; stopping the host's output instead refuses and accepts its writes as a
// small buffer would.
bool LinePace::WantHostStopped(size_t inTty) const {
  if (!slow_) return false;
  const size_t held = held_.size() + inTty;
  if (!hostStopped_) return held >= kSlowLineBufferBytes;
  return held > kSlowLineRestartBytes;
}

double LinePace::WakeTime(double due, double now) {
  return std::isfinite(due) ? std::max(due, now + kMinWakeIntervalS) : due;
}

}  // namespace tinysim
