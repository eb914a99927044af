// SPDX-License-Identifier: GPL-3.0-or-later
// The states the adapter's ports passed through, from the pin watch's record of the firmware's
// writes, and the rules every one of them must keep.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "adapter/pin_map.h"
#include "adapter/wire.h"
#include "sim/control_bits.h"
#include "sim/simavr/pin_watch.h"

namespace tbtest {

using tinyburn::wire::kLineBits;
using tinysim::PortWrite;

// The adapter's ports after one of the firmware's writes.
struct Ports {
  uint8_t lineDdr = 0, linePort = 0, controlDdr = 0, controlPort = 0;

  bool Supplied() const { return controlDdr & controlPort & tinysim::kControlPower; }
  // Lines the adapter holds up: driven high, or released to their pull-ups.
  uint8_t LinesUp() const { return linePort & kLineBits; }
  bool AllLinesLow() const { return (lineDdr & kLineBits) == kLineBits && LinesUp() == 0; }
};

// Every state the ports passed through, one for each write, however briefly it lasted.
inline std::vector<Ports> PortStates(const std::vector<PortWrite>& writes) {
  std::vector<Ports> states;
  Ports ports;
  for (const PortWrite& write : writes) {
    switch (write.address) {
      case TB_LINE_DDR_ADDR:
        ports.lineDdr = write.value;
        break;
      case TB_LINE_PORT_ADDR:
        ports.linePort = write.value;
        break;
      case TB_CONTROL_DDR_ADDR:
        ports.controlDdr = write.value;
        break;
      case TB_CONTROL_PORT_ADDR:
        ports.controlPort = write.value;
        break;
      default:
        ADD_FAILURE() << "a write to " << write.address;
    }
    states.push_back(ports);
  }
  return states;
}

// From the firmware's start-up, which drives every line, on: no open-drain line ever drives
// high, and while the target has no supply every line is low.
inline void ExpectSafeDrive(const std::vector<PortWrite>& writes) {
  const std::vector<Ports> states = PortStates(writes);
  ASSERT_FALSE(states.empty());
  bool started = false;
  for (size_t i = 0; i < states.size(); ++i) {
    const Ports& p = states[i];
    ASSERT_EQ(p.lineDdr & p.linePort & TB_LINE_OPEN_DRAIN, 0)
        << "an open-drain line driven high at write " << i << " of " << states.size();
    started = started || (p.lineDdr & kLineBits) == kLineBits;
    if (started && !p.Supplied()) {
      ASSERT_TRUE(p.AllLinesLow())
          << "lines DDR " << static_cast<int>(p.lineDdr) << " PORT " << static_cast<int>(p.linePort)
          << " without the supply at write " << i << " of " << states.size();
    }
  }
  EXPECT_TRUE(started) << "the firmware never drove its lines";
}

}  // namespace tbtest
