// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/event_log.h"

#include <utility>

namespace tinysim {

// Appends timestamped text to the trace and notes where Violation put its entries, so their texts
// can be copied out in order without a scan.
void EventLog::Note(double time, std::string text) {
  Event event{Event::Kind::kNote, time, {}, 0, std::move(text)};
  events_.push_back(std::move(event));
}

void EventLog::Violation(double time, std::string text) {
  Event event{Event::Kind::kViolation, time, {}, 0, std::move(text)};
  // Read before the push, the size is the index this event will get.
  violations_.push_back(events_.size());
  events_.push_back(std::move(event));
}

std::vector<std::string> EventLog::Violations() const {
  std::vector<std::string> texts;
  texts.reserve(violations_.size());
  for (size_t index : violations_) texts.push_back(events_[index].text);
  return texts;
}

}  // namespace tinysim
