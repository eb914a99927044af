// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/line_log.h"

#include <cstdio>
#include <utility>

namespace tinysim {

// Keeps the record of both directions of the line and hands it out as state or as a trace. Took
// stores bytes when they leave the tty, while Arrived and Left build the raw log in call order, so
// callers must report events in the order wanted there. Chunks are gathered only while tracing.
void LineLog::Took(const uint8_t* bytes, size_t count, double time) {
  hostBytes_.insert(hostBytes_.end(), bytes, bytes + count);
  if (Tracing() && count > 0) chunks_.push_back({time, true, {bytes, bytes + count}});
}

void LineLog::Arrived(uint8_t value, Stamp when) {
  // The latest end of the span serves as the byte's time, and the earliest is kept beside it.
  rawLog_.push_back({when.latest, value, true, when.earliest});
}

void LineLog::Left(const std::vector<Released>& answers) {
  if (answers.empty()) return;
  for (const Released& answer : answers) {
    rawLog_.push_back({answer.time, answer.value, false, answer.time});
  }
  answers_ += answers.size();
  if (Tracing()) {
    // The whole group is stamped with its first answer's time; the early return above guarantees
    // there is one.
    TraceChunk chunk{answers.front().time, false, {}};
    for (const Released& answer : answers) chunk.bytes.push_back(answer.value);
    chunks_.push_back(std::move(chunk));
  }
}

void LineLog::Fill(SimState& state) const {
  state.rawLog = rawLog_;
  state.hostBytes = hostBytes_;
  state.counts = Counts();
}

TraceRun LineLog::Trace(std::string title, std::vector<Event> events, size_t violations) const {
  TraceRun run;
  run.title = std::move(title);
  run.events = std::move(events);
  run.chunks = chunks_;
  run.hostBytes = hostBytes_.size();
  run.answers = answers_;
  run.violations = violations;
  return run;
}

void LineLog::WriteTrace(const TraceRun& run) const {
  std::string error;
  if (!WriteTraceFile(tracePath_, run, error)) {
    std::fprintf(stderr, "tinysim: cannot write trace file '%s': %s\n", tracePath_.c_str(),
                 error.c_str());
  }
}

}  // namespace tinysim
