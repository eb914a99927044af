// SPDX-License-Identifier: GPL-3.0-or-later
// The target chip on its socket, driven by pin levels: whatever adapter sits in front of it
// (the built-in one, or a simulated board running the adapter firmware) sets the supply, RESET
// and the four lines, and reads back what the chip drives onto lines 6 and 5.
#pragma once

#include <cstdint>

#include "adapter/wire.h"
#include "sim/chip_facts.h"
#include "sim/config.h"
#include "sim/hv_target.h"
#include "sim/isp_target.h"
#include "sim/sim_state.h"

namespace tinysim {

// The lines the chip drives: MISO (line 6) in ISP, SDO (line 5) in high-voltage mode.
inline constexpr uint8_t kMisoLine = tinyburn::wire::kLine6;
inline constexpr uint8_t kSdoLine = tinyburn::wire::kLine5;

struct LineDrive {
  uint8_t driven = 0;  // the lines the chip drives
  uint8_t high = 0;    // of those, the ones it drives high
};

class Target {
 public:
  explicit Target(const Config& config);
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  // The supply, RESET-low and 12 V switches as they stand (kControl* bits) from `when` on.
  void Control(uint8_t value, Stamp when);
  void Control(uint8_t value, double time) { Control(value, Stamp{time, time}); }
  // Lines 7..4 as they stand from `when` on; the other bits are ignored.
  void Pins(uint8_t lines, Stamp when);
  void Pins(uint8_t lines, double time) { Pins(lines, Stamp{time, time}); }
  LineDrive Outputs(double time) const;

  const Chip& ChipState() const { return chip_; }
  ClockPhases Phases() const { return {isp_.ShortestPhaseS(), hv_.ShortestPhaseS()}; }
  EventLog& Log() { return log_; }
  const EventLog& Log() const { return log_; }

 private:
  void TryHighVoltageEntry(double time, bool fromReset);
  bool Has(FaultKind kind) const { return config_.fault.kind == kind; }

  const Config& config_;
  EventLog log_;
  Chip chip_;
  IspTarget isp_;
  HvTarget hv_;
  uint8_t control_ = 0;  // unpowered
  uint8_t pins_ = 0;
  double poweredAt_ = 0;
  uint32_t entryPulses_ = 0;  // SCI pulses while powered and held in reset
};

}  // namespace tinysim
