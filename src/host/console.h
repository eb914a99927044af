// SPDX-License-Identifier: GPL-3.0-or-later
// Console output on standard output, and the fatal exit.
#pragma once

#include <cstdint>
#include <string_view>

namespace tinyburn {

// Binds the console to standard output; a second call does nothing.
void InitConsole();

void WriteString(std::string_view text);
void WriteLn();
void WriteLine(std::string_view text);
// A blank and two lowercase hexadecimal digits.
void WriteHexByte(uint8_t value);
// Decimal, right-aligned in width; width 0 puts one blank before the digits.
void WriteCard(uint32_t value, uint32_t width);

// Pushes what the console holds to standard output. Output is buffered (line by line on a
// terminal), so call this before anything else writes to descriptor 1.
void FlushConsole();
// Flushes the console; whether anything written to standard output so far went missing (a full
// disk, a reader that went away).
bool ConsoleOutputLost();

// Flushes the console and ends the process with the status, without clean-up.
[[noreturn]] void EndProcess(int status);

// Writes the message as one line and ends the process with status 9, without clean-up; with a
// signal pending, the run ends as for the signal after the line.
[[noreturn]] void Fail(std::string_view message);
// Fail with the name after the message, on the same line: "file not found: image.bin".
[[noreturn]] void FailWithName(std::string_view message, std::string_view name);

// Called by Fail and FailWithName before the line, so that something drawn on the terminal in
// place (a progress line) is ended and the message starts on a fresh line. One at a time;
// nullptr for none.
using BeforeFailLine = void (*)();
void SetBeforeFailLine(BeforeFailLine action);

// Called with the status by EndProcess (and so by Fail) after the flush, before the process
// ends. Test seam: a handler that throws lets a fuzzer live on past the end of a run. None is
// set in the program.
using EndHandler = void (*)(int status);
void SetEndHandlerForTest(EndHandler handler);

inline constexpr int kFailureStatus = 9;

}  // namespace tinyburn
