// SPDX-License-Identifier: GPL-3.0-or-later
// The progress of a chip operation on the terminal, for as long as the display lives.
#pragma once

#include <cstdint>
#include <string_view>

#include "chip/progress.h"
#include "host/progress_line.h"

namespace tinyburn {

// Installs itself as the chip layer's progress observer and removes itself at the end of its
// scope, finishing the line.
class ProgressDisplay final : public ProgressObserver {
 public:
  ProgressDisplay(std::string_view label, std::string_view unit);
  ~ProgressDisplay() override;
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  void Advance(uint32_t done, uint32_t total) override;

 private:
  ProgressLine line_;
};

}  // namespace tinyburn
