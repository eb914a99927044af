// SPDX-License-Identifier: GPL-3.0-or-later
// Progress of the long chip operations (flash read and write, the erase pause). The chip layer
// only reports; whoever shows progress (the driver, on a terminal) installs an observer.
#pragma once

#include <chrono>
#include <cstdint>

namespace tinyburn {

class ProgressObserver {
 public:
  virtual ~ProgressObserver() = default;
  // `done` of `total` units (bytes for flash transfers, milliseconds for pauses).
  virtual void Advance(uint32_t done, uint32_t total) = 0;
};

// nullptr (the default) reports to nobody.
void SetProgressObserver(ProgressObserver* observer);
void ReportProgress(uint32_t done, uint32_t total);
// Whole milliseconds since `start`, rounded up: how a wait's progress is counted.
uint32_t MsSince(std::chrono::steady_clock::time_point start);

}  // namespace tinyburn
