// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/text.h"

#include <algorithm>

namespace tinyburn {

std::string_view TextContent(std::span<const char> text) {
  const auto end = std::find(text.begin(), text.end(), '\0');
  // Without a NUL, end is text.end() and the length covers the whole span; the view points into
  // the caller's array, which must outlive it.
  return {text.data(), static_cast<size_t>(end - text.begin())};
}

std::array<char, 2> HexDigits(uint8_t value, HexLetters letters) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  const char* digits = letters == HexLetters::kUpper ? kUpper : kLower;
  // 0xB1 splits into 11 and 1, so both indexes stay within 0 to 15.
  return {digits[value >> 4], digits[value & 0x0F]};
}

}  // namespace tinyburn
