// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/trace_file.h"

#include <gtest/gtest.h>

namespace {

using tinysim::Event;
using tinysim::TraceRun;

// Checks the exact wording and layout of the trace, which people read directly. The runs are built
// by hand and passed to FormatTrace, so no simulator is involved and every time and byte is known.
// The two naming helpers are checked on their own with tables of values.
TEST(PtySimulatorTrace, FormatsEveryKindOfItemInTimeOrder) {
  TraceRun run;
  run.title = "ATtiny13, instant timing";
  run.chunks = {{0.0200, true, {0xC0, 0xE0, 0x40, 0x61}}, {0.0201, false, {0x5A}}};
  // Listed out of time order on purpose: the note at 25 ms follows the frame at 30 ms and must
  // move above it, yet stay below the ISP instruction of the same instant.
  run.events = {
      {Event::Kind::kControl, 0.0011, {0x14, 0, 0, 0}, 0, {}},
      {Event::Kind::kIsp, 0.0250, {0xAC, 0x53, 0x00, 0x00}, 0x00, {}},
      {Event::Kind::kHvFrame, 0.0300, {0x08, 0x4C, 0, 0}, 0x1E, {}},
      {Event::Kind::kNote, 0.0250, {}, 0, "ISP programming mode"},
      {Event::Kind::kViolation, 1.5, {}, 0, "instruction while busy"},
  };
  // Set by hand, since FormatTrace prints these totals without checking them against the items.
  run.hostBytes = 4;
  run.answers = 1;
  run.violations = 1;
  EXPECT_EQ(tinysim::FormatTrace(run),
            "tinysim trace: ATtiny13, instant timing\n"
            "       1.100 ms  control   14: power on, RESET low\n"
            "      20.000 ms  host      c0 e0 40 61\n"
            "      20.100 ms  adapter   5a\n"
            "      25.000 ms  isp       ac 53 00 00 -> 00  Programming Enable\n"
            "      25.000 ms  note      ISP programming mode\n"
            "      30.000 ms  hv        sdi 08 sii 4c sdo 1e\n"
            "    1500.000 ms  VIOLATION instruction while busy\n"
            "end: 4 host bytes, 1 answers, 1 violations\n");
}

TEST(PtySimulatorTrace, BreaksLongWritesIntoLinesOfThirtyTwoBytes) {
  TraceRun run;
  run.chunks = {{0.0, true, std::vector<uint8_t>(40, 0x40)}};
  const std::string text = tinysim::FormatTrace(run);
  // One space short of the ten-character label, because each byte appended below brings its own
  // leading space.
  std::string full = "host     ";
  for (int i = 0; i < 32; ++i) full += " 40";
  std::string rest = "host     ";
  for (int i = 0; i < 8; ++i) rest += " 40";
  // The newline in the search proves that the line ends after 32 bytes; the next search shows that
  // the other 8 start a line with its own label.
  EXPECT_NE(text.find(full + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find(rest + "\n"), std::string::npos) << text;
}

TEST(PtySimulatorTrace, NamesWhatEachControlValueSwitches) {
  const struct {
    uint8_t value;
    const char* text;
  } cases[] = {
      {0x04, "power off, RESET low"},     // release, and the first step of the ISP entry
      {0x14, "power on, RESET low"},      // ISP programming
      {0x00, "power off"},                // first step of the high-voltage entry
      {0x18, "power on, 12 V on RESET"},  // high-voltage programming
  };
  // The unary plus makes a failure print the value as a number instead of a character.
  for (const auto& c : cases) EXPECT_EQ(tinysim::DescribeControl(c.value), c.text) << +c.value;
}

// Bit 3 of the second byte separates the pairs under 0x58 and 0x50, while the 0xAC rows differ in
// its upper bits. An unknown first byte such as 0x12 matches no row and gives an empty name.
TEST(PtySimulatorTrace, NamesIspInstructionsThatShareTheirFirstByte) {
  const struct {
    std::array<uint8_t, 4> bytes;
    const char* name;
  } cases[] = {
      {{0x58, 0x00, 0x00, 0x00}, "Read Lock bits"},
      {{0x58, 0x08, 0x00, 0x00}, "Read Fuse High"},
      {{0x50, 0x00, 0x00, 0x00}, "Read Fuse (low)"},
      {{0x50, 0x08, 0x00, 0x00}, "Read Extended Fuse"},
      {{0xAC, 0x80, 0x00, 0x00}, "Chip Erase"},
      {{0xAC, 0xE0, 0x00, 0xFC}, "Write Lock bits"},
      {{0xAC, 0xA8, 0x00, 0xDF}, "Write Fuse High"},
      {{0x40, 0x00, 0x03, 0x12}, "Load Program Memory Page low"},
      {{0x12, 0x34, 0x56, 0x78}, ""},  // none the chips know
  };
  for (const auto& c : cases) EXPECT_EQ(tinysim::IspInstructionName(c.bytes), c.name);
}

}  // namespace
