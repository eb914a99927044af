// SPDX-License-Identifier: GPL-3.0-or-later
// Serves a Device, the built-in adapter, on a real pseudo-terminal, from a thread of its own.
#pragma once

#include <termios.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/config.h"
#include "sim/device.h"
#include "sim/simulator.h"

namespace tinysim {

class PtySimulator : public Simulator {
 public:
  // Opens the pseudo-terminal and starts serving at once.
  explicit PtySimulator(const Config& config);
  // Stops serving and writes the trace file when one was asked for.
  ~PtySimulator() override;
  PtySimulator(const PtySimulator&) = delete;
  PtySimulator& operator=(const PtySimulator&) = delete;

  // The path a program opens as its tty.
  const std::string& SlavePath() const override;
  // The line settings the program left on the terminal.
  termios SlaveSettings() const override;

  // Waits until the host has sent nothing for `quietMs` and every answer is out, then stops
  // serving; a snapshot then shows the final state. Safe to call twice.
  void Stop(uint32_t quietMs = 100) override;

  SimState Snapshot() const override;
  LineCounts Counts() const override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tinysim
