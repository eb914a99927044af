// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/line_faults.h"

#include <algorithm>

namespace tinysim {

LineFaults::LineFaults(const Fault& fault) : kind_(fault.kind), dropAfter_(fault.count) {
  // A line that drops after no bytes is gone before the host's first.
  dropDue_ = kind_ == FaultKind::kDropAfter && dropAfter_ == 0;
}

size_t LineFaults::Admit(size_t count) {
  if (dropped_ || dropDue_) return 0;
  if (kind_ == FaultKind::kDropAfter) {
    count = static_cast<size_t>(std::min<uint64_t>(count, dropAfter_ - taken_));
    if (taken_ + count >= dropAfter_) dropDue_ = true;
  }
  // Once only: the board that reset takes what follows as a board just started does.
  if (kind_ == FaultKind::kResetAfter && taken_ < dropAfter_ && taken_ + count >= dropAfter_) {
    count = static_cast<size_t>(dropAfter_ - taken_);
    resetDue_ = true;
  }
  taken_ += count;
  return count;
}

uint8_t LineFaults::Answer(uint8_t value) {
  ++answers_;
  if (kind_ == FaultKind::kFlipAnswer && answers_ == dropAfter_) value ^= kFlippedBit;
  return value;
}

void LineFaults::Dropped() {
  dropDue_ = false;
  dropped_ = true;
}

bool FaultAppliesToFirmware(FaultKind kind) {
  return kind != FaultKind::kSilent && kind != FaultKind::kDoubleAnswer &&
         kind != FaultKind::kSlowLine;
}

}  // namespace tinysim
