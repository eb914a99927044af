// SPDX-License-Identifier: GPL-3.0-or-later
// The built-in adapter and its target, as a pure state machine fed with the host's bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/config.h"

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

// When a host byte took effect. A server that looks at its tty now and then knows only that the
// byte came between its last look that found nothing and the read that found it; exact virtual
// times make both the same. Checks that the host was too quick use the widest gap the two allow,
// so that a late read never makes a correct host look wrong.
struct Stamp {
  double earliest = 0;
  double latest = 0;
};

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
  const std::vector<uint8_t>& Flash() const;  // the chip's whole flash
  uint8_t LowFuse() const;
  uint8_t HighFuse() const;
  uint8_t LockBits() const;
  const std::vector<Event>& Events() const;
  std::vector<std::string> Violations() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tinysim
