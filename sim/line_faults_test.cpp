// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/line_faults.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using tinysim::Fault;
using tinysim::FaultKind;
using tinysim::LineFaults;

// Pins down how LineFaults limits the host's bytes. Each read goes through Admit, which answers
// how many of its bytes still get through. DropDue then tells whether the line must be cut, and
// Dropped settles that request and leaves the line down. The last test runs the other line
// settings through the same calls to show that they hold back nothing.
Fault DropAfter(uint32_t count) { return {FaultKind::kDropAfter, count, {}}; }

// Reads of the host's bytes, in the sizes they came, and how many of each reach the adapter.
struct DropCase {
  const char* what;
  uint32_t dropAfter;
  std::vector<size_t> reads;
  std::vector<size_t> admitted;
  size_t dueAfterRead;  // the read after which the line must drop
};

TEST(LineFaultsDropAfter, AdmitsExactlyTheFirstBytesAndThenNothing) {
  const DropCase cases[] = {
      {"cut inside a read", 5, {3, 4, 2}, {3, 2, 0}, 1},
      {"cut at the end of a read", 3, {3, 1}, {3, 0}, 0},
      {"one byte at a time", 2, {1, 1, 1}, {1, 1, 0}, 1},
  };
  for (const DropCase& c : cases) {
    SCOPED_TRACE(c.what);
    LineFaults faults(DropAfter(c.dropAfter));
    for (size_t i = 0; i < c.reads.size(); ++i) {
      // Admit must run before DropDue, since it is what raises the flag. With a limit of 5 and
      // reads of 3, 4 and 2, the second read gets 5 - 3 = 2 bytes through and makes the drop due.
      EXPECT_EQ(faults.Admit(c.reads[i]), c.admitted[i]) << "read " << i;
      EXPECT_EQ(faults.DropDue(), i >= c.dueAfterRead) << "read " << i;
    }
    faults.Dropped();
    EXPECT_FALSE(faults.DropDue());
    EXPECT_TRUE(faults.Down());
    EXPECT_EQ(faults.Admit(10), 0u) << "a dropped line takes nothing";
  }
}

TEST(LineFaultsDropAfter, ALineThatDropsAfterNothingIsDueBeforeTheFirstByte) {
  LineFaults faults(DropAfter(0));
  EXPECT_TRUE(faults.DropDue());
  EXPECT_EQ(faults.Admit(1), 0u);
}

TEST(LineFaults, OtherFaultsLetEveryByteThrough) {
  for (FaultKind kind :
       {FaultKind::kNone, FaultKind::kEcho, FaultKind::kSlowLine, FaultKind::kSplitAnswers}) {
    // The count of 3 matters only to kDropAfter, so reads far above it must pass whole.
    LineFaults faults(Fault{kind, 3, {}});
    EXPECT_EQ(faults.Admit(1000), 1000u);
    EXPECT_EQ(faults.Admit(1000), 1000u);
    EXPECT_FALSE(faults.DropDue());
    EXPECT_EQ(faults.SlowLine(), kind == FaultKind::kSlowLine);
    EXPECT_EQ(faults.SplitAnswers(), kind == FaultKind::kSplitAnswers);
    EXPECT_EQ(faults.Echo(), kind == FaultKind::kEcho);
  }
}

}  // namespace
