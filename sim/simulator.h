// SPDX-License-Identifier: GPL-3.0-or-later
// A simulated adapter and target served on a pseudo-terminal: the built-in adapter
// (PtySimulator) or a simulated board running the adapter firmware.
#pragma once

#include <termios.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/config.h"
#include "sim/device.h"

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

class Simulator {
 public:
  virtual ~Simulator() = default;

  // The path a program opens as its tty.
  virtual const std::string& SlavePath() const = 0;
  // The line settings the program left on the terminal.
  virtual termios SlaveSettings() const = 0;

  // Waits until the host has sent nothing for `quietMs` and every answer is out, then stops
  // serving; the accessors below then show the final state. Safe to call twice.
  virtual void Stop(uint32_t quietMs = 100) = 0;

  // Snapshots, safe to take while serving.
  virtual std::vector<uint8_t> Flash() const = 0;
  virtual uint8_t LowFuse() const = 0;
  virtual uint8_t HighFuse() const = 0;
  virtual uint8_t LockBits() const = 0;
  virtual std::vector<Event> Events() const = 0;
  virtual std::vector<std::string> Violations() const = 0;
  virtual std::vector<RawByte> RawLog() const = 0;
  // The host's bytes in order, as the simulator took them.
  virtual std::vector<uint8_t> HostBytes() const = 0;
  virtual uint64_t HostByteCount() const = 0;
  // The adapter's answer bytes that left it, as many as the raw log shows.
  virtual uint64_t AnswerCount() const = 0;

  // Writes the final flash (the whole flash of the chip) to a raw file.
  bool SaveFlash(const std::string& path) const;
};

// The built-in adapter, or the firmware of `config.adapterElf` when that is given. Throws
// std::runtime_error when the terminal or the firmware cannot be set up.
std::unique_ptr<Simulator> StartSimulator(const Config& config);

// Whether this build can run adapter firmware (it was built with simavr).
bool CanRunAdapterFirmware();
// Whether a fault can be played in front of adapter firmware: not those of the built-in
// adapter's answers, which the firmware decides, nor the slow line.
bool FaultAppliesToFirmware(FaultKind kind);

}  // namespace tinysim
