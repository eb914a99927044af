// SPDX-License-Identifier: GPL-3.0-or-later
// One entry of a device's trace.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tinysim {

// What the trace records. Times are seconds since the device was made.
struct Event {
  enum class Kind {
    kControl,    // bytes[0]: the control value (after the XOR and with bit 1 cleared)
    kIsp,        // bytes[0..3]: the instruction; answer: what the target shifted out in byte 4
    kHvFrame,    // bytes[0]: SDI, bytes[1]: SII, answer: the SDO byte shown in the frame
    kViolation,  // text: what the data sheets forbid and the host did
    kNote,       // text: anything else worth knowing (mode entered, page written, ...)
  };
  Kind kind;
  double time = 0;
  std::array<uint8_t, 4> bytes{};
  uint8_t answer = 0;
  std::string text;
};

}  // namespace tinysim
