// SPDX-License-Identifier: GPL-3.0-or-later
#include "control/main_program.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "chip/image_file.h"
#include "chip/protocol.h"
#include "control/control_messages.h"
#include "control/driver.h"
#include "control/options.h"
#include "host/arguments.h"
#include "host/console.h"
#include "host/file_access.h"
#include "host/interrupt.h"
#include "host/progress_line.h"
#include "link/program_mode.h"
#include "link/serial_port.h"

namespace tinyburn {

int32_t ttyDescriptor = -1;

namespace {

namespace msg = control_messages;

constexpr int32_t kTtyOpenFlags = O_RDWR | O_NONBLOCK;
// 0 is standard input (the name "-"), which can never be the adapter's line.
constexpr int32_t kLowestTtyDescriptor = 1;
constexpr int32_t kHighestTtyDescriptor = 255;
// The run went to its end, but a verify found differences or a requested operation was not
// carried out.
constexpr int kIncompleteStatus = 1;
constexpr int kSuccessStatus = 0;

// Set once ConfigurePort has changed the tty's settings.
bool portConfigured = false;
// Set once an erase or a burn has sent its first instruction; the flash's news outweighs the
// EEPROM's, since an erase changes both.
bool flashChangeBegun = false;
bool eepromChangeBegun = false;

// Two runs on one adapter would interleave their pin-state bytes and corrupt what either writes,
// so a run that finds the tty locked ends before it touches the line. The lock goes with the
// descriptor at exit. A tty that cannot be locked at all is still usable.
void LockTty(int32_t descriptor) {
  int result;
  do {
    result = flock(descriptor, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0 && errno == EWOULDBLOCK) {
    FailWithName(msg::kTtyBusy, options.ttyName);
  }
}

// What can be refused without the adapter is refused before the tty is opened, so that a slip on
// the command line never costs a flash read or leaves a chip in programming mode.
void RefuseWhatNeedsNoAdapter() {
  if (!options.ttyGiven) {
    WriteLine(msg::kNoTty);
    Fail(msg::kUsageLine);
  }
  const bool readsImage = options.burnFile || options.verifyFile;
  if (readsImage && options.fileName == kStandardInputName && isatty(STDIN_FILENO) == 1) {
    Fail(msg::kImageFromTerminal);
  }
  // The backup must have a place before the flash is read for it.
  if (options.readToFile && !options.fileName.empty()) RefuseUnwritableImage(options.fileName);
}

// Only a terminal can be the adapter's line: a file named by mistake (the image instead of the
// tty) would get pin-state bytes appended, and a device such as /dev/zero answers everything.
bool IsTerminal(int32_t descriptor) { return isatty(descriptor) == 1; }

// The second line of a tty open failure: why, and for a permission failure what to do.
void WriteTtyOpenReason(int32_t descriptor, int openErrno) {
  if (descriptor == 0) {
    WriteLine(msg::kTtyIsStandardInput);
  } else if (descriptor > kHighestTtyDescriptor) {
    WriteLine(msg::kTtyDescriptorTooHigh);
  } else if (descriptor > 0) {
    WriteLine(msg::kTtyNotATerminal);
  } else if (openErrno == EACCES || openErrno == EPERM) {
    WriteString(std::string_view(std::strerror(openErrno)));
    WriteLine(msg::kTtyPermissionHint);
  } else {
    WriteLine(std::string_view(std::strerror(openErrno)));
  }
}

// Ends a run that a signal interrupted, at a safe point of the link: the target released (after
// whole transfers, never while it is busy with a write), the tty's settings back, one line.
void EndInterruptedRun(int signal) {
  if (portConfigured) {
    ReleaseTargetIfHeld(ttyDescriptor);
    RestorePort(ttyDescriptor);
  }
  EndProgressLine();
  WriteLine(flashChangeBegun    ? msg::kInterruptedFlashPartly
            : eepromChangeBegun ? msg::kInterruptedEepromPartly
                                : msg::kInterrupted);
  EndProcess(kSignalStatusBase + signal);
}

}  // namespace

void NoteFlashChangeBegun() { flashChangeBegun = true; }
void NoteEepromChangeBegun() { eepromChangeBegun = true; }

int RunMainProgram(int argc, char** argv) {
  // With a standard stream closed, the tty would be opened in its place and get the console's
  // text (or the progress line) as pin-state bytes.
  KeepStandardStreamsOpen();
  InitConsole();
  InitArguments(argc, argv);

  receiveCount = 0;
  receivePosition = 0;
  // Cleared before parsing, so a -p anywhere on the line holds for the whole run.
  parallelMode = false;
  ParseCommandLine();
  RefuseWhatNeedsNoAdapter();

  InstallInterruptHandlers();
  SetInterruptAction(EndInterruptedRun);
  ttyDescriptor = OpenWithFlags(options.ttyName, kTtyOpenFlags);
  const int openErrno = errno;
  if (ttyDescriptor < kLowestTtyDescriptor || ttyDescriptor > kHighestTtyDescriptor ||
      !IsTerminal(ttyDescriptor)) {
    CheckInterrupt();  // an open that a signal cut short
    WriteString(msg::kTtyOpenFailure);
    WriteLine(options.ttyName);
    WriteTtyOpenReason(ttyDescriptor, openErrno);
    // Nothing was programmed: a script that goes on after tinyburn must be able to tell.
    return kFailureStatus;
  }
  // Read as the image, the line would never end (or give the adapter's answers); written as the
  // backup, the flash would go down the line as pin-state bytes.
  if ((options.burnFile || options.verifyFile || options.readToFile) &&
      NamesOpenFile(options.fileName, ttyDescriptor)) {
    FailWithName(msg::kImageIsTty, options.fileName);
  }
  LockTty(ttyDescriptor);
  // The adapter releases a target after a few seconds without a byte from us: a pipe that is slow
  // to deliver the image is waited for now, the tty held but the target not yet entered.
  if (options.burnFile || options.verifyFile) ReadImageStream(options.fileName);
  ConfigurePort(ttyDescriptor);
  portConfigured = true;
  const bool allDone = RunOperations(ttyDescriptor);
  RestorePort(ttyDescriptor);
  portConfigured = false;
  CloseFile(ttyDescriptor);
  // A listing that did not reach its file or reader is a run that did not do what was asked.
  if (ConsoleOutputLost()) return kFailureStatus;
  return allDone ? kSuccessStatus : kIncompleteStatus;
}

}  // namespace tinyburn
