// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/console.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "host/interrupt.h"
#include "host/text.h"
#include "host/write_all.h"

namespace tinyburn {
namespace {

constexpr int kStandardOutput = 1;
// A flash listing is thousands of small pieces; they leave in blocks of this size.
constexpr size_t kConsoleBufferSize = 8192;
constexpr char kLineEnd = '\n';
constexpr char kBlank = ' ';

std::array<char, kConsoleBufferSize> pending;
size_t pendingCount = 0;
bool consoleInitialised = false;
// On a terminal each line shows as soon as it is complete.
bool flushAtLineEnd = false;
EndHandler endHandler = nullptr;
BeforeFailLine beforeFailLine = nullptr;
// Set when a write to standard output lost bytes; the run goes on, but does not end as a success.
bool outputLost = false;

// A failing standard output must not stop a run in the middle of a burn: it is noted only.
// Standard output may have been left non-blocking by whoever shares it: then it is waited for.
void WriteOut(const char* data, size_t size) {
  if (size == 0) return;
  const ssize_t written =
      WriteAll(kStandardOutput, std::as_bytes(std::span(data, size)), kWriteWaitForeverMs);
  if (written < 0 || static_cast<size_t>(written) != size) outputLost = true;
}

void Put(const char* data, size_t size) {
  InitConsole();
  if (size == 0) return;  // an empty text may come without any storage behind it
  if (size > pending.size() - pendingCount) {
    FlushConsole();
    if (size >= pending.size()) {
      WriteOut(data, size);
      return;
    }
  }
  std::memcpy(pending.data() + pendingCount, data, size);
  pendingCount += size;
}

void PutBlanks(size_t count) {
  static constexpr char kBlanks[] = "                                ";
  constexpr size_t kChunk = sizeof kBlanks - 1;
  for (; count > kChunk; count -= kChunk) Put(kBlanks, kChunk);
  Put(kBlanks, count);
}

// Places a formatted number in width: blanks before it up to width, one blank for width 0.
void PutAligned(std::string_view digits, uint32_t width) {
  if (width == 0) {
    PutBlanks(1);
  } else if (digits.size() < width) {
    PutBlanks(width - digits.size());
  }
  Put(digits.data(), digits.size());
}

}  // namespace

void InitConsole() {
  if (consoleInitialised) return;
  consoleInitialised = true;
  flushAtLineEnd = isatty(kStandardOutput) == 1;
  // A reader that went away (tinyburn -l | head) must not kill a run in the middle of a burn.
  std::signal(SIGPIPE, SIG_IGN);
  std::atexit(FlushConsole);
}

void FlushConsole() {
  const size_t count = pendingCount;
  pendingCount = 0;
  WriteOut(pending.data(), count);
}

bool ConsoleOutputLost() {
  FlushConsole();
  return outputLost;
}

void WriteString(std::string_view text) { Put(text.data(), text.size()); }

void WriteLn() {
  Put(&kLineEnd, 1);
  if (flushAtLineEnd) FlushConsole();
}

void WriteLine(std::string_view text) {
  WriteString(text);
  WriteLn();
}

void WriteHexByte(uint8_t value) {
  const std::array<char, 2> digits = HexDigits(value);
  const char text[] = {kBlank, digits[0], digits[1]};
  Put(text, sizeof text);
}

void WriteCard(uint32_t value, uint32_t width) {
  char digits[16];
  const auto result = std::to_chars(std::begin(digits), std::end(digits), value);
  PutAligned({digits, static_cast<size_t>(result.ptr - digits)}, width);
}

void SetEndHandlerForTest(EndHandler handler) { endHandler = handler; }

void EndProcess(int status) {
  FlushConsole();
  if (endHandler != nullptr) endHandler(status);
  std::exit(status);
}

void SetBeforeFailLine(BeforeFailLine action) { beforeFailLine = action; }

void FailWithName(std::string_view message, std::string_view name) {
  // On a terminal the message must not land behind a half-drawn progress bar.
  if (beforeFailLine != nullptr) beforeFailLine();
  WriteString(message);
  WriteLine(name);
  // A failure that comes after a signal (a time-out while the signal waited) still ends the
  // run as the signal asks, target released and tty restored.
  CheckInterrupt();
  EndProcess(kFailureStatus);
}

void Fail(std::string_view message) { FailWithName({}, message); }

}  // namespace tinyburn
