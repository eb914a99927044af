// SPDX-License-Identifier: GPL-3.0-or-later
#include "control/options.h"

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "chip/protocol.h"
#include "control/control_messages.h"
#include "host/arguments.h"
#include "host/console.h"
#include "host/file_access.h"
#include "host/text.h"

namespace tinyburn {

Options options;

namespace {

namespace msg = control_messages;

constexpr std::string_view kLongHelp = "--help";
constexpr std::string_view kVersion = "--version";
constexpr std::string_view kHexPrefixes[] = {"0x", "0X"};
constexpr size_t kHexDigits = 2;
constexpr size_t kBitsetDigits = 8;
constexpr int kHelpedStatus = 0;
// Beyond what any of the chips runs at.
constexpr uint32_t kMaxClockKHz = 32000;

[[noreturn]] void ShowHelp() {
  for (const std::string_view line : msg::kHelpLines) WriteLine(line);
  // The help text ends the run like an error: nothing was done on the chip.
  EndProcess(kFailureStatus);
}

// Asked for by name, so the answer is a success; unless it could not be written.
[[noreturn]] void EndAsked() { EndProcess(ConsoleOutputLost() ? kFailureStatus : kHelpedStatus); }

[[noreturn]] void ShowLongHelp() {
  WriteLine(msg::kHelpSynopsis);
  for (const std::string_view line : msg::kHelpLines) WriteLine(line);
  for (const std::string_view line : msg::kLongHelpLines) WriteLine(line);
  EndAsked();
}

[[noreturn]] void ShowVersion() {
  WriteString(msg::kVersionLabel);
  WriteLine(TINYBURN_VERSION);
  EndAsked();
}

// An empty text from NextArgument is the end of the arguments, or an empty one, which is refused.
void RefuseIfEmptyArgument(std::string_view text) {
  if (text.empty() && argumentIndex <= ArgumentCount()) Fail(msg::kEmptyArgument);
}

[[noreturn]] void FailTooLong() {
  Fail(std::string(msg::kParameterTooLong) + std::to_string(kTextCapacity - 1) +
       std::string(msg::kCharactersAtMost));
}

// "0x6a" as the common tools write a fuse value; true when the text is one.
bool ParseHexByte(std::string_view text, uint8_t& value) {
  for (const std::string_view prefix : kHexPrefixes) {
    if (text.size() != prefix.size() + kHexDigits || !text.starts_with(prefix)) continue;
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data() + prefix.size(), end, value, 16);
    return result.ec == std::errc() && result.ptr == end;
  }
  return false;
}

}  // namespace

void ParseClock(uint32_t& kHz) {
  TextBuffer argument;
  const bool whole = NextArgument(argument);
  const std::string_view text = TextContent(argument);
  const char* end = text.data() + text.size();
  const auto result = std::from_chars(text.data(), end, kHz);
  if (!whole || text.empty() || result.ec != std::errc() || result.ptr != end || kHz < 1 ||
      kHz > kMaxClockKHz) {
    Fail(msg::kBadClock);
  }
}

void ParseBitset(uint8_t& value) {
  TextBuffer argument;
  const bool whole = NextArgument(argument);
  const std::string_view text = TextContent(argument);
  value = 0;
  if (ParseHexByte(text, value)) return;
  bool failed = true;  // an empty or missing bitset is not one
  for (const char digit : text) {
    if (digit != '0' && digit != '1') {
      failed = true;
      break;
    }
    value = static_cast<uint8_t>((value << 1) | (digit - '0'));
    failed = false;
  }
  if (failed) Fail(msg::kBadBitset);
  if (!whole || text.size() > kBitsetDigits) Fail(msg::kBitsetTooLong);
}

void ParseCommandLine() {
  // A fresh start for every walk: a field left over from an earlier one would act unasked.
  options = Options{};
  // An unknown switch is reported only after the whole walk, so -h or a bad bitset later on
  // the line still wins.
  bool unknownSwitch = false;
  bool fileNamed = false;
  // The first name after the image's own, refused after the walk.
  std::optional<std::string> secondFileName;

  TextBuffer argument;
  for (;;) {
    // A switch counts by its second character alone, so only a name must not be cut.
    const bool whole = NextArgument(argument);
    const std::string_view text = TextContent(argument);
    RefuseIfEmptyArgument(text);
    if (text.empty()) break;
    if (text.size() < 2 || text[0] != '-') {
      if (!whole) FailTooLong();
      if (!fileNamed) {
        options.fileName = text;
        fileNamed = true;
      } else if (!secondFileName && text != options.fileName) {
        secondFileName = std::string(text);
      }
      continue;
    }
    if (text == kLongHelp) ShowLongHelp();
    if (text == kVersion) ShowVersion();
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
      case 'c': {
        if (!NextArgument(argument)) FailTooLong();
        const std::string_view name = TextContent(argument);
        RefuseIfEmptyArgument(name);
        options.ttyName = name;
        options.ttyGiven = true;
        break;
      }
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
      case 'E':
        options.eeprom = true;
        break;
      case 'b':
        options.plainStream = true;
        break;
      case 'k':
        ParseClock(options.clockKHz);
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
  // One run has one image: a second name would be read, or overwritten, in its place.
  if (secondFileName) FailWithName(msg::kSecondFileName, *secondFileName);
  if (options.readToFile && options.fileName == kStandardInputName) Fail(msg::kReadToStandardInput);
}

}  // namespace tinyburn
