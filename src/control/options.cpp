// SPDX-License-Identifier: GPL-3.0-or-later
#include "control/options.h"

#include <string_view>

#include "chip/protocol.h"
#include "control/control_messages.h"
#include "host/arguments.h"
#include "host/console.h"

namespace tinyburn {

Options options;

namespace {

namespace msg = control_messages;

[[noreturn]] void ShowHelp() {
  for (const std::string_view line : msg::kHelpLines) WriteLine(line);
  // The help text ends the run like an error: nothing was done on the chip.
  EndProcess(kFailureStatus);
}

}  // namespace

void ParseBitset(uint8_t& value) {
  TextBuffer argument;
  // The last eight digits of a bitset cut to the buffer would not be its own.
  const bool whole = NextArgument(argument);
  value = 0;
  bool failed = true;  // an empty or missing bitset is not one
  for (const char digit : TextContent(argument)) {
    if (digit != '0' && digit != '1') {
      failed = true;
      break;
    }
    value = static_cast<uint8_t>((value << 1) | (digit - '0'));
    failed = false;
  }
  if (failed || !whole) Fail(msg::kBadBitset);
}

void ParseCommandLine() {
  options.ttyName[0] = '\0';
  options.fileName[0] = '\0';
  options.testEmpty = false;
  options.eraseFlash = false;
  options.burnFile = false;
  options.listFlash = false;
  options.verifyFile = false;
  options.readToFile = false;
  options.writeFuseLow = false;
  options.writeFuseHigh = false;
  options.writeFuseExtended = false;
  options.writeLocks = false;
  options.overrideSignature = false;
  // An unknown switch is reported only after the whole walk, so -h or a bad bitset later on
  // the line still wins.
  bool unknownSwitch = false;

  TextBuffer argument;
  for (;;) {
    // A switch counts by its second character alone, so only a name must not be cut.
    const bool whole = NextArgument(argument);
    const std::string_view text = TextContent(argument);
    // An empty argument cannot be told from the end of the arguments: either ends the walk.
    if (text.empty()) break;
    if (text.size() < 2 || text[0] != '-') {
      if (!whole) Fail(msg::kParameterTooLong);
      AssignText(options.fileName, argument);
      continue;
    }
    switch (text[1]) {
      case 't':
        options.testEmpty = true;
        break;
      case 'e':
        options.eraseFlash = true;
        break;
      case 'p':
        parallelMode = true;
        break;
      case 'w':
        options.burnFile = true;
        break;
      case 'l':
        options.listFlash = true;
        break;
      case 'v':
        options.verifyFile = true;
        break;
      case 'r':
        options.readToFile = true;
        break;
      case 'c':
        if (!NextArgument(options.ttyName)) Fail(msg::kParameterTooLong);
        break;
      case 'f':
        options.writeFuseLow = true;
        ParseBitset(options.fuseLow);
        break;
      case 'F':
        options.writeFuseHigh = true;
        ParseBitset(options.fuseHigh);
        break;
      case 'X':
        options.writeFuseExtended = true;
        ParseBitset(options.fuseExtended);
        break;
      case 'L':
        options.writeLocks = true;
        ParseBitset(options.locks);
        break;
      case 'o':
        options.overrideSignature = true;
        break;
      case 'h':
        ShowHelp();
      default:
        unknownSwitch = true;
        break;
    }
  }
  if (unknownSwitch) Fail(msg::kUsageLine);
  if (options.readToFile && (options.burnFile || options.verifyFile))
    Fail(msg::kReadNeedsItsOwnRun);
}

}  // namespace tinyburn
