// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/text.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace tinyburn {
namespace {

TEST(TextContent, IsTheWholeArrayWhenItHoldsNoNul) {
  const std::array<char, 3> full = {'a', 'b', 'c'};
  EXPECT_EQ(TextContent(full), "abc");
  // The NUL at index 1 ends the content, so neither the 'c' after it nor the second NUL counts.
  const std::array<char, 4> cut = {'a', '\0', 'c', '\0'};
  EXPECT_EQ(TextContent(cut), "a");
}

TEST(HexDigits, SpellsEachNibbleInTheAskedLetters) {
  struct HexCase {
    uint8_t value;
    HexLetters letters;
    const char* digits;
  };
  // 0x0A shows that a leading zero is kept; the unequal nibbles of 0xB1 would expose swapped
  // digits.
  for (const HexCase c :
       {HexCase{0x00, HexLetters::kLower, "00"}, HexCase{0x0A, HexLetters::kLower, "0a"},
        HexCase{0xB1, HexLetters::kLower, "b1"}, HexCase{0xFF, HexLetters::kLower, "ff"},
        HexCase{0x0A, HexLetters::kUpper, "0A"}, HexCase{0xB1, HexLetters::kUpper, "B1"},
        HexCase{0xFF, HexLetters::kUpper, "FF"}}) {
    const std::array<char, 2> digits = HexDigits(c.value, c.letters);
    // The two digits carry no NUL, so the string is built from iterators; int makes a failure
    // print a number, not a character.
    EXPECT_EQ(std::string(digits.begin(), digits.end()), c.digits) << int{c.value};
  }
}

}  // namespace
}  // namespace tinyburn
