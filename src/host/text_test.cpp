// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/text.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace tinyburn {
namespace {

// Checks the text helpers on small arrays: copying cut to a capacity, reading content up to a NUL,
// and hexadecimal digits in both letter cases. The copying tests start from a destination with
// known characters, so that a missing or misplaced write shows in the result.
struct AssignCase {
  size_t capacity;
  std::string expected;  // the whole destination array afterwards
};

class AssignTextCut : public testing::TestWithParam<AssignCase> {};

// The destination starts full of '#', so a NUL shows where it was stored and the rest stays.
TEST_P(AssignTextCut, CopiesWhatFitsAndAddsANulOnlyWhenThereIsRoom) {
  const AssignCase& c = GetParam();
  std::vector<char> destination(c.capacity, '#');
  const std::string source = "0123456789";
  // The span takes the string's size, so the ten characters arrive without the string's terminator
  // and the search for a NUL runs to the end.
  AssignText(destination, std::span<const char>(source.data(), source.size()));
  EXPECT_EQ(std::string(destination.begin(), destination.end()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    TenCharacters, AssignTextCut,
    testing::Values(AssignCase{4, "0123"},                              // cut, no NUL
                    AssignCase{10, "0123456789"},                       // exactly full, no NUL
                    AssignCase{11, std::string("0123456789\0", 11)},    // room for the NUL
                    AssignCase{13, std::string("0123456789\0##", 13)},  // nothing after the NUL
                    AssignCase{0, ""}));                                // nothing at all

TEST(AssignText, StopsAtTheSourcesFirstNul) {
  std::array<char, 8> destination;
  destination.fill('#');
  const char source[] = {'a', 'b', '\0', 'c', 'd'};
  // The content is two characters: they land at 0 and 1, the NUL at 2, and the five '#' behind it
  // stay.
  AssignText(destination, source);
  EXPECT_EQ(std::string(destination.begin(), destination.end()), std::string("ab\0#####", 8));
}

TEST(AssignText, EmptySourceMakesTheDestinationEmpty) {
  std::array<char, 4> destination = {'x', 'y', 'z', 'w'};
  // A default span has size 0, so no bytes are moved and only the NUL at index 0 is written.
  AssignText(destination, std::span<const char>());
  EXPECT_EQ(TextContent(destination), "");
}

TEST(AssignText, SourceMayBeTheDestination) {
  std::array<char, 6> text = {'a', 'b', 'c', '\0', 'x', 'x'};
  AssignText(text, text);
  EXPECT_EQ(TextContent(text), "abc");
}

TEST(TextContent, IsTheWholeArrayWhenItHoldsNoNul) {
  const std::array<char, 3> full = {'a', 'b', 'c'};
  EXPECT_EQ(TextContent(full), "abc");
  const std::array<char, 4> cut = {'a', '\0', 'c', '\0'};
  EXPECT_EQ(TextContent(cut), "a");
}

TEST(HexDigits, SpellsEachNibbleInTheAskedLetters) {
  struct HexCase {
    uint8_t value;
    HexLetters letters;
    const char* digits;
  };
  // 0x00 and 0x0A show that a high nibble of zero keeps its digit.
  for (const HexCase c :
       {HexCase{0x00, HexLetters::kLower, "00"}, HexCase{0x0A, HexLetters::kLower, "0a"},
        HexCase{0xB1, HexLetters::kLower, "b1"}, HexCase{0xFF, HexLetters::kLower, "ff"},
        HexCase{0x0A, HexLetters::kUpper, "0A"}, HexCase{0xB1, HexLetters::kUpper, "B1"},
        HexCase{0xFF, HexLetters::kUpper, "FF"}}) {
    const std::array<char, 2> digits = HexDigits(c.value, c.letters);
    // The value is widened to int because a uint8_t would be streamed as a character.
    EXPECT_EQ(std::string(digits.begin(), digits.end()), c.digits) << int{c.value};
  }
}

}  // namespace
}  // namespace tinyburn
