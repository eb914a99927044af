// SPDX-License-Identifier: GPL-3.0-or-later
// The faults the serial line plays between the host and whichever adapter sits behind it. The
// adapter's own answer faults (silent, double answers, the built-in adapter's echo) and the
// target's are the adapter's and the target's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim/config.h"

namespace tinysim {

class LineFaults {
 public:
  explicit LineFaults(const Fault& fault);

  // The line takes host bytes far slower than the wire.
  bool SlowLine() const { return kind_ == FaultKind::kSlowLine; }
  // Answers reach the host one byte at a time.
  bool SplitAnswers() const { return kind_ == FaultKind::kSplitAnswers; }
  // The line itself echoes every host byte; only adapter firmware needs it played here.
  bool Echo() const { return kind_ == FaultKind::kEcho; }

  // Of `count` host bytes taken from the tty, how many reach the adapter: all of them, fewer
  // when the line drops after them, none once it is down.
  size_t Admit(size_t count);
  // The line has taken its last byte and must be dropped now.
  bool DropDue() const { return dropDue_; }
  // Called once the line was dropped.
  void Dropped();
  bool Down() const { return dropped_; }
  // The board must reset now: the host bytes before the reset have been admitted, and the
  // next Admit takes those after it.
  bool ResetDue() const { return resetDue_; }
  void ResetDone() { resetDue_ = false; }

  // An answer byte on its way to the host, as the host gets it.
  uint8_t Answer(uint8_t value);

 private:
  FaultKind kind_;
  uint32_t dropAfter_;  // or reset after, or the answer to flip
  uint64_t answers_ = 0;
  bool resetDue_ = false;
  uint64_t taken_ = 0;
  bool dropDue_ = false;
  bool dropped_ = false;
};

// The bit a flipped answer has flipped: a line the host reads in either pin layout.
inline constexpr uint8_t kFlippedBit = 0x40;

// Whether a fault can be played in front of adapter firmware: not those of the built-in
// adapter's answers, which the firmware decides, nor the slow line.
bool FaultAppliesToFirmware(FaultKind kind);

}  // namespace tinysim
