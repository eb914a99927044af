// SPDX-License-Identifier: GPL-3.0-or-later
// Texts: fixed-capacity character arrays, always passed with their capacity.
// The content is the characters before the first NUL, or the whole array when it holds none.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace tinyburn {

// Capacity of the tty name, the image file name and the parser's argument buffer.
inline constexpr uint32_t kTextCapacity = 4096;
using TextBuffer = std::array<char, kTextCapacity>;

// The characters of a text up to its first NUL (all of them when it holds none).
std::string_view TextContent(std::span<const char> text);

// Copies the source's content to the start of the destination, cut to its capacity;
// a NUL follows only when the copy is shorter than the destination. Source and destination
// may be the same array.
void AssignText(std::span<char> destination, std::span<const char> source);

// A byte's two hexadecimal digits: lowercase as the console shows bytes, capitals as Intel HEX
// records spell them.
enum class HexLetters { kLower, kUpper };
std::array<char, 2> HexDigits(uint8_t value, HexLetters letters = HexLetters::kLower);

}  // namespace tinyburn
