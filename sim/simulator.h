// SPDX-License-Identifier: GPL-3.0-or-later
// A simulated adapter and target served on a pseudo-terminal: the built-in adapter
// (PtySimulator) or a simulated board running the adapter firmware.
#pragma once

#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/config.h"
#include "sim/line_faults.h"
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

// The built-in adapter, or the firmware of `config.adapterElf` when that is given. Throws
// std::runtime_error when the terminal or the firmware cannot be set up.
std::unique_ptr<Simulator> StartSimulator(const Config& config);

// Whether this build can run adapter firmware (it was built with simavr).
bool CanRunAdapterFirmware();

// The trace's notes of a board that resets when its port opens, the same for either adapter.
std::string BoardResetNote(uint32_t bootMs);
std::string SwallowedNote(size_t hostBytes);

}  // namespace tinysim
