// SPDX-License-Identifier: GPL-3.0-or-later
// What crossed the line, as both adapters record it: the raw log, the host's bytes, the count
// of answers, and the trace's chunks when a trace was asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/config.h"
#include "sim/event.h"
#include "sim/line_model.h"
#include "sim/sim_state.h"
#include "sim/stamp.h"
#include "sim/trace_file.h"

namespace tinysim {

class LineLog {
 public:
  explicit LineLog(const Config& config) : tracePath_(config.tracePath) {}

  // Host bytes the line took from the tty at `time`.
  void Took(const uint8_t* bytes, size_t count, double time);
  // A host byte that took effect within `when`.
  void Arrived(uint8_t value, Stamp when);
  // Answers that left the adapter, each at its own time, together.
  void Left(const std::vector<Released>& answers);

  LineCounts Counts() const { return {hostBytes_.size(), answers_}; }
  // Fills the line's part of `state`.
  void Fill(SimState& state) const;

  bool Tracing() const { return !tracePath_.empty(); }
  // The trace of the run so far, under `title`, beside the run's events.
  TraceRun Trace(std::string title, std::vector<Event> events, size_t violations) const;
  // Writes `run` to the trace file; what went wrong goes to standard error.
  void WriteTrace(const TraceRun& run) const;

 private:
  const std::string tracePath_;
  std::vector<RawByte> rawLog_;
  std::vector<uint8_t> hostBytes_;
  uint64_t answers_ = 0;
  std::vector<TraceChunk> chunks_;
};

}  // namespace tinysim
