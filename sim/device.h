// SPDX-License-Identifier: GPL-3.0-or-later
// The built-in adapter and its target, as a pure state machine fed with the host's bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/chip_facts.h"
#include "sim/config.h"
#include "sim/event.h"
#include "sim/sim_state.h"
#include "sim/stamp.h"

namespace tinysim {

class Device {
 public:
  explicit Device(const Config& config);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // One host byte that arrived at `time`; the adapter's answer bytes (0, 1, or more under
  // the answer faults that act at this level) are appended to `answers`.
  void Receive(uint8_t byte, Stamp when, std::vector<uint8_t>& answers);
  void Receive(uint8_t byte, double time, std::vector<uint8_t>& answers) {
    Receive(byte, Stamp{time, time}, answers);
  }

  // Memories as they stand now.
  const Chip& ChipState() const;
  const std::vector<uint8_t>& Flash() const;   // the chip's whole flash
  const std::vector<uint8_t>& Eeprom() const;  // and its whole EEPROM
  uint8_t LowFuse() const;
  uint8_t HighFuse() const;
  uint8_t ExtendedFuse() const;  // 0xFF on a chip without one
  uint8_t LockBits() const;
  const std::vector<Event>& Events() const;
  ClockPhases Phases() const;
  std::vector<std::string> Violations() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tinysim
