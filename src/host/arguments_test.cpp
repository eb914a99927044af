// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/text.h"

namespace tinyburn {
namespace {

// Returns a copy because the next call overwrites the buffer. Whether the argument was cut is
// dropped here; NextArgumentCut checks that.
std::string Next(std::span<char> buffer) {
  NextArgument(buffer);
  return std::string(TextContent(buffer));
}

struct WalkCase {
  const char* label;
  std::vector<std::string> arguments;
  std::vector<std::string> expected;  // what each call hands out, in order
};

class NextArgumentWalk : public testing::TestWithParam<WalkCase> {};

// The index moves on past the last argument too: after five calls on three arguments it stands at
// 5.
TEST_P(NextArgumentWalk, HandsOutTheArgumentsInOrderAndCountsEveryCall) {
  const WalkCase& c = GetParam();
  SetArgumentsForTest(c.arguments);
  TextBuffer buffer;
  for (size_t i = 0; i < c.expected.size(); ++i) {
    EXPECT_EQ(Next(buffer), c.expected[i]) << "call " << i;
    EXPECT_EQ(argumentIndex, i + 1) << "call " << i;
  }
}

// The labels serve as test names unchanged, so they must be unique and hold no blanks or
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Walks, NextArgumentWalk,
    testing::Values(WalkCase{"ThenEmptyTexts",
                             {"-c", "/dev/ttyS0", "image.bin"},
                             {"-c", "/dev/ttyS0", "image.bin", "", ""}},
                    // an empty argument reads like the end, and the walk goes on past it
                    WalkCase{"PastAnEmptyArgument", {"-t", "", "-e"}, {"-t", "", "-e"}}),
    [](const auto& info) { return std::string(info.param.label); });

// expectedLength is the smallest of argumentLength, bufferSize - 1 and 4096.
struct CutCase {
  size_t argumentLength;
  size_t bufferSize;
  size_t expectedLength;
};

class NextArgumentCut : public testing::TestWithParam<CutCase> {};

TEST_P(NextArgumentCut, KeepsRoomForTheNulNeverTakesMoreThan4096AndTellsOfTheCut) {
  const CutCase& c = GetParam();
  std::string argument;
  // Changing letters let the comparison catch a copy that starts at the wrong place, which a run
  // of one letter would hide.
  for (size_t i = 0; i < c.argumentLength; ++i) argument += static_cast<char>('a' + i % 26);
  SetArgumentsForTest({argument});
  // Filled with a visible character, so that a NUL found later was written by the call and not
  // there before.
  std::vector<char> buffer(c.bufferSize, '#');
  EXPECT_EQ(NextArgument(buffer), c.expectedLength == c.argumentLength);
  EXPECT_EQ(TextContent(buffer), argument.substr(0, c.expectedLength));
  // Ends the test before the next line could read past the buffer.
  ASSERT_LT(c.expectedLength, buffer.size());
  EXPECT_EQ(buffer[c.expectedLength], '\0');
}

// With 8192 bytes the buffer would take all 5000 characters, so there the limit cuts, and the NUL
// lands at index 4096.
INSTANTIATE_TEST_SUITE_P(Lengths, NextArgumentCut,
                         testing::Values(CutCase{5000, 4096, 4095},  // the parser's buffer
                                         CutCase{5000, 256, 255},    // a small buffer
                                         CutCase{5000, 8192, 4096},  // the limit of a copy
                                         CutCase{3, 4, 3},           // just fits
                                         CutCase{4, 4, 3},           // one too many
                                         CutCase{1, 1, 0}));         // only the NUL fits

TEST(ArgumentCount, TellsAnEmptyArgumentFromTheEnd) {
  SetArgumentsForTest({"-t", ""});
  TextBuffer buffer;
  EXPECT_EQ(Next(buffer), "-t");
  EXPECT_EQ(Next(buffer), "");
  EXPECT_LE(argumentIndex, ArgumentCount());  // the empty text was an argument
  EXPECT_EQ(Next(buffer), "");
  EXPECT_GT(argumentIndex, ArgumentCount());  // the end
}

}  // namespace
}  // namespace tinyburn
