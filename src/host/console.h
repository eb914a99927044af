// Console output on standard output, and the fatal exit.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tinyburn {

// Binds the console to standard output; a second call does nothing.
void InitConsole();

void WriteString(std::span<const char> text);
void WriteString(std::string_view text);
void WriteLn();
void WriteChar(char character);
void WriteLine(std::span<const char> text);
void WriteLine(std::string_view text);
// A blank and two lowercase hexadecimal digits.
void WriteHexByte(uint8_t value);
// Decimal, right-aligned in width; width 0 puts one blank before the digits.
void WriteCard(uint32_t value, uint32_t width);
void WriteFloat(float value, uint32_t significantFigures, uint32_t width);
void WriteFixed(float value, uint32_t places, uint32_t width);
// The next character of standard input; a line feed at a line end, NUL at the end of input.
char ReadChar();

// Pushes what the console holds to standard output.
void FlushConsole();

// Writes the message as one line and ends the process with status 9, without clean-up.
[[noreturn]] void Fail(std::string_view message);
[[noreturn]] void Fail(std::span<const char> message);

inline constexpr int kFailureStatus = 9;

}  // namespace tinyburn
