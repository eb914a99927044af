// SPDX-License-Identifier: GPL-3.0-or-later
#include "control/progress_display.h"

namespace tinyburn {

ProgressDisplay::ProgressDisplay(std::string_view label, std::string_view unit)
    : line_(label, unit) {
  // line_ is already built here, so an Advance can draw at once.
  SetProgressObserver(this);
}

ProgressDisplay::~ProgressDisplay() {
  // Detached first, so that no Advance reaches a finished line.
  SetProgressObserver(nullptr);
  line_.Finish();
}

void ProgressDisplay::Advance(uint32_t done, uint32_t total) { line_.Update(done, total); }

}  // namespace tinyburn
