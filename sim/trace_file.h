// SPDX-License-Identifier: GPL-3.0-or-later
// The readable trace of one simulated run, for a person debugging a host.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/event.h"

namespace tinysim {

// Bytes that crossed the line together: one read of the host's bytes, or one release of answers.
struct TraceChunk {
  double time = 0;  // seconds since start
  bool fromHost = true;
  std::vector<uint8_t> bytes;
};

struct TraceRun {
  std::string title;  // what was simulated: chip, timing, faults
  std::vector<Event> events;
  std::vector<TraceChunk> chunks;
  uint64_t hostBytes = 0;
  uint64_t answers = 0;
  size_t violations = 0;
};

// One line per item, in time order, times in milliseconds.
std::string FormatTrace(const TraceRun& run);
// What the adapter's lines to the target are under a control value.
std::string DescribeControl(uint8_t value);
// The name of an ISP instruction, or "" when it is none the chips know.
std::string IspInstructionName(const std::array<uint8_t, 4>& bytes);
// False, with the reason in `error`, when the file cannot be written.
bool WriteTraceFile(const std::string& path, const TraceRun& run, std::string& error);

}  // namespace tinysim
