#include "control/main_program.h"

#include <fcntl.h>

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
constexpr int32_t kTtyOpenFlags = O_RDWR | O_NONBLOCK;
// 0 is standard input (the name "-"), which can never be the adapter's line.
constexpr int32_t kLowestTtyDescriptor = 1;
constexpr int32_t kHighestTtyDescriptor = 255;
constexpr int kSuccessStatus = 0;

}  // namespace

int RunMainProgram(int argc, char** argv) {
  InitConsole();
  InitFileAccess();
  InitArguments(argc, argv);

  receiveCount = 0;
  receivePosition = 0;
  // Cleared before parsing, so a -p anywhere on the line holds for the whole run.
  parallelMode = false;
  ParseCommandLine();

  ttyDescriptor = OpenWithFlags(options.ttyName, kTtyOpenFlags);
  if (ttyDescriptor < kLowestTtyDescriptor || ttyDescriptor > kHighestTtyDescriptor) {
    WriteString(kTtyOpenFailure);
    WriteLine(options.ttyName);
    // Nothing was programmed: a script that goes on after tinyburn must be able to tell.
    return kFailureStatus;
  }
  ConfigurePort(ttyDescriptor);
  RunOperations(ttyDescriptor);
  RestorePort(ttyDescriptor);
  CloseFile(ttyDescriptor);
  return kSuccessStatus;
}

}  // namespace tinyburn
