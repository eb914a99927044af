// SPDX-License-Identifier: GPL-3.0-or-later
// Serves a Device on a real pseudo-terminal, from a thread of its own.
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
// byte took effect no later than `time` and no earlier than `earliest`: the server only knows
// that the host wrote it after its last look at the tty that found nothing.
struct RawByte {
  double time = 0;
  uint8_t value = 0;
  bool fromHost = true;
  double earliest = 0;
};

class PtySimulator {
 public:
  // Opens the pseudo-terminal and starts serving at once.
  explicit PtySimulator(const Config& config);
  // Stops serving and writes the trace file when one was asked for.
  ~PtySimulator();
  PtySimulator(const PtySimulator&) = delete;
  PtySimulator& operator=(const PtySimulator&) = delete;

  // The path a program opens as its tty.
  const std::string& SlavePath() const;
  // The line settings the program left on the terminal.
  termios SlaveSettings() const;

  // Waits until the host has sent nothing for `quietMs` and every answer is out, then stops
  // serving; the accessors below then show the final state. Safe to call twice.
  void Stop(uint32_t quietMs = 100);

  // Snapshots, safe to take while serving.
  std::vector<uint8_t> Flash() const;
  uint8_t LowFuse() const;
  uint8_t HighFuse() const;
  uint8_t LockBits() const;
  std::vector<Event> Events() const;
  std::vector<std::string> Violations() const;
  std::vector<RawByte> RawLog() const;
  // The host's bytes in order, as the simulator took them.
  std::vector<uint8_t> HostBytes() const;
  uint64_t HostByteCount() const;
  // The adapter's answer bytes that left it, as many as the raw log shows.
  uint64_t AnswerCount() const;

  // Writes the final flash (the whole flash of the chip) to a raw file.
  bool SaveFlash(const std::string& path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tinysim
