// SPDX-License-Identifier: GPL-3.0-or-later
#include "control/main_program.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include "chip/protocol.h"
#include "control/driver.h"
#include "control/options.h"
#include "host/arguments.h"
#include "host/console.h"
#include "host/file_access.h"
#include "link/serial_port.h"

namespace tinyburn {

int32_t ttyDescriptor = -1;

namespace {

constexpr std::string_view kTtyOpenFailure = "tty open failure ";
// Followed by the tty name.
constexpr std::string_view kTtyBusy = "tty busy: ";
constexpr int32_t kTtyOpenFlags = O_RDWR | O_NONBLOCK;
// 0 is standard input (the name "-"), which can never be the adapter's line.
constexpr int32_t kLowestTtyDescriptor = 1;
constexpr int32_t kHighestTtyDescriptor = 255;
constexpr int kSuccessStatus = 0;

// Two runs on one adapter would interleave their pin-state bytes and corrupt what either writes,
// so a run that finds the tty locked ends before it touches the line. The lock goes with the
// descriptor at exit. A tty that cannot be locked at all is still usable.
void LockTty(int32_t descriptor) {
  int result;
  do {
    result = flock(descriptor, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0 && errno == EWOULDBLOCK) {
    WriteString(kTtyBusy);
    Fail(options.ttyName);
  }
}

// A file named by mistake (the image instead of the tty) would get pin-state bytes appended.
bool IsRegularFile(int32_t descriptor) {
  struct stat status {};
  return fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

int RunMainProgram(int argc, char** argv) {
  // With a standard stream closed, the tty would be opened in its place and get the console's
  // text (or the progress line) as pin-state bytes.
  KeepStandardStreamsOpen();
  InitConsole();
  InitFileAccess();
  InitArguments(argc, argv);

  receiveCount = 0;
  receivePosition = 0;
  // Cleared before parsing, so a -p anywhere on the line holds for the whole run.
  parallelMode = false;
  ParseCommandLine();

  ttyDescriptor = OpenWithFlags(options.ttyName, kTtyOpenFlags);
  if (ttyDescriptor < kLowestTtyDescriptor || ttyDescriptor > kHighestTtyDescriptor ||
      IsRegularFile(ttyDescriptor)) {
    WriteString(kTtyOpenFailure);
    WriteLine(options.ttyName);
    // Nothing was programmed: a script that goes on after tinyburn must be able to tell.
    return kFailureStatus;
  }
  LockTty(ttyDescriptor);
  ConfigurePort(ttyDescriptor);
  RunOperations(ttyDescriptor);
  RestorePort(ttyDescriptor);
  CloseFile(ttyDescriptor);
  return kSuccessStatus;
}

}  // namespace tinyburn
