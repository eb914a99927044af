// SPDX-License-Identifier: GPL-3.0-or-later
// A simulated adapter and target served on a pseudo-terminal, as the programs and tests see it.
#pragma once

#include <termios.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/sim_state.h"

namespace tinysim {

class Simulator {
 public:
  virtual ~Simulator() = default;

  // The path a program opens as its tty.
  virtual const std::string& SlavePath() const = 0;
  // The line settings the program left on the terminal.
  virtual termios SlaveSettings() const = 0;

  // Waits until the host has sent nothing for `quietMs` and every answer is out, then stops
  // serving; a snapshot then shows the final state. Safe to call twice.
  virtual void Stop(uint32_t quietMs = 100) = 0;

  // The whole state at one instant; safe to take while serving.
  virtual SimState Snapshot() const = 0;
  // Only the counts, cheap enough to poll while serving.
  virtual LineCounts Counts() const = 0;

  // Writes the final flash (the whole flash of the chip) to a raw file.
  bool SaveFlash(const std::string& path) const;
};

}  // namespace tinysim
