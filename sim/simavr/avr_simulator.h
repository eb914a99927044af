// SPDX-License-Identifier: GPL-3.0-or-later
// The adapter firmware running on a simulated ATmega328P (simavr), its UART0 bridged to a
// pseudo-terminal and its pins wired by the adapter's pin map to the simulated target.
#pragma once

#include <memory>

#include "sim/simavr/pin_watch.h"
#include "sim/simulator.h"

namespace tinysim {

class AvrSimulator : public Simulator {
 public:
  // Loads `config.adapterElf`, opens the pseudo-terminal and starts the board at once.
  explicit AvrSimulator(const Config& config);
  ~AvrSimulator() override;
  AvrSimulator(const AvrSimulator&) = delete;
  AvrSimulator& operator=(const AvrSimulator&) = delete;

  const std::string& SlavePath() const override;
  termios SlaveSettings() const override;
  void Stop(uint32_t quietMs = 100) override;
  SimState Snapshot() const override;
  LineCounts Counts() const override;

  // UART0's registers as the firmware left them.
  struct UartSetup {
    uint8_t ucsra = 0, ucsrb = 0, ucsrc = 0, ubrrh = 0, ubrrl = 0;
  };
  UartSetup Uart() const;
  // Every write of the firmware to the line and control ports' DDR and PORT registers.
  std::vector<PortWrite> PortWrites() const;

  // The serving machinery; named here only for simavr's callbacks.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tinysim
