// SPDX-License-Identifier: GPL-3.0-or-later
// The trace of one device, kept cheap: events are appended, never searched.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "sim/event.h"

namespace tinysim {

class EventLog {
 public:
  void Add(const Event& event) { events_.push_back(event); }
  void Note(double time, std::string text);
  void Violation(double time, std::string text);
  const std::vector<Event>& Events() const { return events_; }
  std::vector<std::string> Violations() const;

 private:
  std::vector<Event> events_;
  std::vector<size_t> violations_;  // indexes into events_
};

}  // namespace tinysim
