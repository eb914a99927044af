// SPDX-License-Identifier: GPL-3.0-or-later
#include "control/options.h"

#include <array>
#include <string_view>

#include "chip/protocol.h"
#include "host/arguments.h"
#include "host/console.h"

namespace tinyburn {

Options options;

namespace {

constexpr std::string_view kUsageLine =
    "Parameters: -c com -t testempty, -e erase, -w burnfile, -l list, -r readtofile, "
    "-v verifyfile, -f fuselow -F fusehigh -L locks";
constexpr std::string_view kBitsetMessage = "Parameter bitset: 0|1";
// A name cut to the buffer would name another file or device.
constexpr std::string_view kTooLongMessage = "Parameter too long: 4095 characters at most";
// One run has one image file: the read would save over the image that the burn or verify uses.
constexpr std::string_view kReadNeedsItsOwnRun =
    "A read (-r) and a burn (-w) or verify (-v) need two runs";
constexpr std::array<std::string_view, 13> kHelpLines = {
    "-p          parallel mode",
    "-t          test if erased",
    "-e          erase flash",
    "-w          burn file to flash",
    "-h          this text",
    "-l          list flash in hex",
    "-o          override signature test",
    "-v          verify flash with file",
    "-r          read flash to file",
    "-f <bitset> write low fuses",
    "-F <bitset> write high fuses",
    "-L <bitset> write locks",
    "-c <file>   tty port eg /dev/ttyS0",
};

[[noreturn]] void ShowHelp() {
  for (const std::string_view line : kHelpLines) WriteLine(line);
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
  if (failed || !whole) Fail(kBitsetMessage);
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
      if (!whole) Fail(kTooLongMessage);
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
        if (!NextArgument(options.ttyName)) Fail(kTooLongMessage);
        break;
      case 'f':
        options.writeFuseLow = true;
        ParseBitset(options.fuseLow);
        break;
      case 'F':
        options.writeFuseHigh = true;
        ParseBitset(options.fuseHigh);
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
  if (unknownSwitch) Fail(kUsageLine);
  if (options.readToFile && (options.burnFile || options.verifyFile)) Fail(kReadNeedsItsOwnRun);
}

}  // namespace tinyburn
