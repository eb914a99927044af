// SPDX-License-Identifier: GPL-3.0-or-later
// The chip's serial programming interface: a shift register clocked by SCK, four bytes to an
// instruction, byte boundaries counted from the moment the chip came out of reset. The chip sees
// SCK through its own clock: a level shorter than the sheet allows goes unseen.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "sim/chip_facts.h"
#include "sim/event_log.h"
#include "sim/stamp.h"

namespace tinysim {

class IspTarget {
 public:
  // `leastStepS`: the shortest time one pin step can take, whatever its stamps say (the line's
  // byte time, as each step is one host byte).
  IspTarget(Chip& chip, EventLog& log, double leastStepS)
      : chip_(chip),
        log_(log),
        buffer_(chip.PageWords()),
        eepromBuffer_(PageBuffer::OfBytes(chip.Facts().eepromPageBytes)),
        leastStepS_(leastStepS) {}

  // Power came up, or RESET was pulsed, and RESET is held low from `when`; `poweredAt` is the
  // earliest VCC can have come on and `pins` the lines as they stand.
  void Activate(Stamp when, double poweredAt, uint8_t pins);
  // RESET released or power gone: programming mode ends.
  void Deactivate(double time);
  bool Active() const { return active_; }

  // One pin-state step: MOSI is bit 7, SCK bit 5.
  void Step(uint8_t pins, Stamp when);
  bool Miso() const { return active_ && miso_; }
  // The shortest SCK level seen so far in any session; 0 before the first.
  double ShortestPhaseS() const { return shortestPhaseS_; }

 private:
  // False when the SCK level that just ended was too short for the chip to see.
  bool PhaseSeen(Stamp when);
  void Rising(bool mosi, Stamp when);
  void ByteDone(Stamp when);
  bool IsProgrammingEnable() const;
  uint8_t ReadAnswer(double time) const;
  void Execute(Stamp when);
  void Enable(double time);

  Chip& chip_;
  EventLog& log_;
  PageBuffer buffer_;
  PageBuffer eepromBuffer_;
  const double leastStepS_;
  double phaseMinS_ = 0;     // SCK levels this short or shorter go unseen
  Stamp phaseStart_;         // when SCK took its present level
  uint32_t phaseSteps_ = 0;  // pin steps since then
  bool phaseNoted_ = false;  // one violation per session tells it
  double shortestPhaseS_ = 0;
  bool active_ = false;
  bool enabled_ = false;
  std::string blocked_;  // why the chip ignores the interface; empty when it listens
  bool blockedNoted_ = false;
  double poweredAt_ = 0;
  double started_ = 0;  // first rising edge of the instruction under way, at the latest
  bool sck_ = false;
  bool miso_ = false;
  uint8_t shift_ = 0;
  uint32_t bitCount_ = 0;
  uint32_t byteCount_ = 0;
  std::array<uint8_t, 4> bytes_{};
  uint8_t out_ = 0;       // the byte shifted out during the current byte
  uint8_t byte4Out_ = 0;  // what went out during byte 4, for the trace
};

}  // namespace tinysim
