// SPDX-License-Identifier: GPL-3.0-or-later
// What a simulated run shows from outside: the chip's memories, what happened, and what crossed
// the line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/event.h"

namespace tinysim {

// One byte that crossed the line, with the time it took effect (seconds since start). A host
// byte took effect no later than `time` and no earlier than `earliest`: a server that reads its
// tty now and then only knows that the host wrote it after its last look that found nothing.
struct RawByte {
  double time = 0;
  uint8_t value = 0;
  bool fromHost = true;
  double earliest = 0;
};

// The shortest levels of the programming clock the chip saw in programming mode, in seconds; 0
// where it saw none.
struct ClockPhases {
  double sckS = 0;  // SCK, in ISP
  double sciS = 0;  // SCI, in high-voltage mode
};

struct LineCounts {
  uint64_t hostBytes = 0;  // as many as the simulator took
  uint64_t answers = 0;    // the adapter's answer bytes that left it, as many as the raw log shows
};

// The whole run as it stood at one instant.
struct SimState {
  std::vector<uint8_t> flash;   // the chip's whole flash
  std::vector<uint8_t> eeprom;  // the chip's whole EEPROM
  uint8_t lowFuse = 0;
  uint8_t highFuse = 0;
  uint8_t extendedFuse = 0xFF;  // as a chip without one reads it
  uint8_t lockBits = 0;
  std::vector<Event> events;
  std::vector<std::string> violations;
  std::vector<RawByte> rawLog;
  std::vector<uint8_t> hostBytes;  // in order, as the simulator took them
  LineCounts counts;
  ClockPhases phases;
  double cpuHz = 0;  // the chip's clock as its fuses select it (and the one fitted); 0: none
};

}  // namespace tinysim
