// SPDX-License-Identifier: GPL-3.0-or-later
// The serving thread's clock: seconds since the simulator started, on the monotonic clock. The
// raw log and the trace share it.
#pragma once

#include <time.h>

#include <cmath>

namespace tinysim {

class ServingClock {
 public:
  ServingClock() { clock_gettime(CLOCK_MONOTONIC, &start_); }

  double Now() const {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start_.tv_sec) +
           static_cast<double>(now.tv_nsec - start_.tv_nsec) * 1e-9;
  }

  // The monotonic clock's reading at `seconds` (finite, not negative) on this clock.
  timespec At(double seconds) const {
    const double whole = std::floor(seconds);
    timespec at{start_.tv_sec + static_cast<time_t>(whole),
                start_.tv_nsec + static_cast<long>((seconds - whole) * 1e9)};
    if (at.tv_nsec >= 1000000000L) {
      at.tv_sec += 1;
      at.tv_nsec -= 1000000000L;
    }
    return at;
  }

 private:
  timespec start_{};
};

}  // namespace tinysim
