// SPDX-License-Identifier: GPL-3.0-or-later
// Texts: fixed-capacity character arrays, always passed with their capacity.
// The content is the characters before the first NUL, or the whole array when it holds none.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace tinyburn {

// Capacity of the parser's argument buffer, its NUL included: no argument is handed out longer,
// and a tty or image file name holds one character less at most.
inline constexpr uint32_t kTextCapacity = 4096;
using TextBuffer = std::array<char, kTextCapacity>;

// The characters of a text up to its first NUL (all of them when it holds none).
std::string_view TextContent(std::span<const char> text);

// A byte's two hexadecimal digits: lowercase as the console shows bytes, capitals as Intel HEX
// records spell them.
enum class HexLetters { kLower, kUpper };
std::array<char, 2> HexDigits(uint8_t value, HexLetters letters = HexLetters::kLower);

}  // namespace tinyburn
