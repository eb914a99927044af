// SPDX-License-Identifier: GPL-3.0-or-later
// What the fuzz targets share: a run that ends (through Fail or the help text) throws instead of
// ending the process, so that one process can try many inputs.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "host/console.h"

namespace tbtest {

// Thrown where the program would end the process.
struct RunEnded {
  int status;
};

[[noreturn]] inline void EndByThrowing(int status) { throw RunEnded{status}; }

// Every planned end of a run has status 9; anything else is a fault.
inline void ExpectFailureStatus(const RunEnded& ended) {
  if (ended.status != tinyburn::kFailureStatus) std::abort();
}

// Sets the end handler, and sends what the program prints to /dev/null: the fuzzer's own
// report stays readable.
inline void PrepareFuzzing() {
  tinyburn::SetEndHandlerForTest(EndByThrowing);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, STDOUT_FILENO);
    close(null);
  }
}

}  // namespace tbtest
