// SPDX-License-Identifier: GPL-3.0-or-later
// The high-voltage serial interface of the 8- and 14-pin chips: 11-bit frames on SCI that drive
// the chip's parallel programming lines (SII) and data bus (SDI), with the bus shifted out on
// SDO.
#pragma once

#include <cstdint>

#include "sim/chip_facts.h"
#include "sim/event_log.h"
#include "sim/stamp.h"

namespace tinysim {

// The control lines at rest: /WR and /OE high, PAGEL low.
inline constexpr uint8_t kIdleSii = 0x6C;

class HvTarget {
 public:
  HvTarget(Chip& chip, EventLog& log)
      : chip_(chip),
        log_(log),
        buffer_(chip.PageWords()),
        eepromBuffer_(PageBuffer::OfBytes(chip.Facts().eepromPageBytes)) {}

  // 12 V reached RESET with the entry pattern on the data lines; `pins` as they stand.
  void Enter(double time, uint8_t pins);
  void Leave(double time);
  bool Active() const { return active_; }

  // One pin-state step: SDI is bit 7, SII bit 6, SCI bit 4.
  void Step(uint8_t pins, Stamp when);
  // The SDO level: low while a write runs, a data bit within a frame, high otherwise.
  bool Sdo(double time) const;
  // The shortest SCI level seen so far in any session; 0 before the first.
  double ShortestPhaseS() const { return shortestPhaseS_; }

 private:
  void Rising(uint8_t pins, Stamp when);
  void FrameDone(Stamp when);
  // PAGEL went low again; `bs1` as it was during the pulse.
  void Latch(bool bs1, double time);
  void StartWrite(Stamp when, bool bs1, bool bs2);
  uint8_t ReadBus(bool bs1, bool bs2, double time) const;
  uint32_t Address() const { return (static_cast<uint32_t>(addressHigh_) << 8) | addressLow_; }

  Chip& chip_;
  EventLog& log_;
  PageBuffer buffer_;
  PageBuffer eepromBuffer_;
  bool active_ = false;
  bool sci_ = false;
  Stamp sciSince_;  // when SCI took its present level
  double shortestPhaseS_ = 0;
  uint32_t edge_ = 0;   // rising edges so far in the frame under way
  double started_ = 0;  // the frame's first rising edge, at the latest
  uint8_t sdi_ = 0, sii_ = 0;
  bool framingBad_ = false;  // a start or stop bit was not 0
  uint8_t out_ = 0;          // the bus as the previous frame left it, shifted out now
  uint8_t shown_ = 0;        // the SDO levels of this frame's data bits, for the trace
  bool dataBit_ = false;
  bool inData_ = false;  // SDO carries a data bit rather than the ready level
  // The registers of the parallel programming interface.
  uint8_t command_ = 0, addressLow_ = 0, addressHigh_ = 0, dataLow_ = 0xFF, dataHigh_ = 0xFF;
  bool dataLowPending_ = false;  // loaded, not yet latched into the buffer
  bool dataLowSeen_ = false;     // loaded since the word's high byte was last latched
  uint8_t lastSii_ = kIdleSii;
  bool writeJustStarted_ = false;
};

}  // namespace tinysim
