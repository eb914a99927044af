// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/line_faults.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

using tinysim::Fault;
using tinysim::FaultKind;
using tinysim::LineFaults;

// Plays byte counts and answers straight into LineFaults, with no line or adapter behind it, and
// checks what gets through. The running totals live in the object, so a fault strikes at the same
// byte however the reads are cut. The tests also act as the caller: after each Admit they look at
// DropDue or ResetDue, and acknowledge with Dropped or ResetDone.
Fault DropAfter(uint32_t count) { return {FaultKind::kDropAfter, count, {}}; }

// Reads of the host's bytes, in the sizes they came, and how many of each reach the adapter.
struct DropCase {
  const char* what;
  uint32_t dropAfter;
  std::vector<size_t> reads;
  std::vector<size_t> admitted;
  // Counted from zero, as an index into `reads`.
  size_t dueAfterRead;  // the read after which the line must drop
};

TEST(LineFaultsDropAfter, AdmitsExactlyTheFirstBytesAndThenNothing) {
  // In the first row 3 of 5 bytes pass, then the read of 4 is cut to the 2 that are left, which
  // makes the drop due.
  const DropCase cases[] = {
      {"cut inside a read", 5, {3, 4, 2}, {3, 2, 0}, 1},
      {"cut at the end of a read", 3, {3, 1}, {3, 0}, 0},
      {"one byte at a time", 2, {1, 1, 1}, {1, 1, 0}, 1},
  };
  for (const DropCase& c : cases) {
    SCOPED_TRACE(c.what);
    LineFaults faults(DropAfter(c.dropAfter));
    for (size_t i = 0; i < c.reads.size(); ++i) {
      EXPECT_EQ(faults.Admit(c.reads[i]), c.admitted[i]) << "read " << i;
      // The drop stays due through later reads until Dropped is called, hence >= and not ==.
      EXPECT_EQ(faults.DropDue(), i >= c.dueAfterRead) << "read " << i;
    }
    faults.Dropped();
    EXPECT_FALSE(faults.DropDue());
    EXPECT_TRUE(faults.Down());
    EXPECT_EQ(faults.Admit(10), 0u) << "a dropped line takes nothing";
  }
}

// No Admit call is needed to raise the drop, so a caller has to look at DropDue before its first
// read.
TEST(LineFaultsDropAfter, ALineThatDropsAfterNothingIsDueBeforeTheFirstByte) {
  LineFaults faults(DropAfter(0));
  EXPECT_TRUE(faults.DropDue());
  EXPECT_EQ(faults.Admit(1), 0u);
}

// Reads of the host's bytes: each piece admitted, and whether the board resets after it. The
// bytes after the reset reach the board too, in the next piece.
struct ResetCase {
  const char* what;
  uint32_t resetAfter;
  std::vector<size_t> reads;
  std::vector<std::pair<size_t, bool>> pieces;
};

TEST(LineFaultsResetAfter, SplitsTheReadAtTheResetAndLetsEveryByteThrough) {
  // In the first row the read of 4 crosses byte 5: 2 bytes go in before the reset, and the other 2
  // form a piece of their own.
  const ResetCase cases[] = {
      {"inside a read", 5, {3, 4, 2}, {{3, false}, {2, true}, {2, false}, {2, false}}},
      {"at the end of a read", 3, {3, 1}, {{3, true}, {1, false}}},
      {"after the first byte", 1, {4}, {{1, true}, {3, false}}},
  };
  for (const ResetCase& c : cases) {
    SCOPED_TRACE(c.what);
    LineFaults faults(Fault{FaultKind::kResetAfter, c.resetAfter, {}});
    std::vector<std::pair<size_t, bool>> pieces;
    for (size_t read : c.reads) {
      while (read > 0) {
        const size_t admitted = faults.Admit(read);
        // Admitting nothing would leave `read` unchanged and the loop would never end.
        ASSERT_GT(admitted, 0u);
        pieces.push_back({admitted, faults.ResetDue()});
        // Without this the flag would stay up and mark the next piece as a reset too.
        faults.ResetDone();
        read -= admitted;
      }
    }
    EXPECT_EQ(pieces, c.pieces);
    EXPECT_FALSE(faults.DropDue());
  }
}

TEST(LineFaultsFlipAnswer, FlipsOneBitOfTheNthAnswerAndNoOther) {
  for (const uint32_t nth : {1u, 2u, 5u}) {
    SCOPED_TRACE(nth);
    LineFaults faults(Fault{FaultKind::kFlipAnswer, nth, {}});
    // Answers count from one. With nth 2, the second answer 0x22 arrives as 0x62 and the other
    // five are untouched.
    for (uint32_t i = 1; i <= 6; ++i) {
      const uint8_t value = static_cast<uint8_t>(0x11 * i);
      const uint8_t got = faults.Answer(value);
      EXPECT_EQ(got, i == nth ? value ^ tinysim::kFlippedBit : value) << "answer " << i;
    }
    EXPECT_EQ(faults.Admit(100), 100u) << "the host's bytes pass";
  }
}

TEST(LineFaults, OtherFaultsLetEveryByteThrough) {
  for (FaultKind kind :
       {FaultKind::kNone, FaultKind::kEcho, FaultKind::kSlowLine, FaultKind::kSplitAnswers}) {
    // The count of 3 is set on purpose within reach of the reads and answers below; these kinds
    // must ignore it.
    LineFaults faults(Fault{kind, 3, {}});
    EXPECT_EQ(faults.Admit(1000), 1000u);
    EXPECT_EQ(faults.Admit(1000), 1000u);
    EXPECT_FALSE(faults.DropDue());
    EXPECT_EQ(faults.SlowLine(), kind == FaultKind::kSlowLine);
    EXPECT_EQ(faults.SplitAnswers(), kind == FaultKind::kSplitAnswers);
    EXPECT_EQ(faults.Echo(), kind == FaultKind::kEcho);
    // Three answers, because the third is the one a flip with this count would change.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(faults.Answer(0x5A), 0x5A) << "answers pass as sent";
    EXPECT_FALSE(faults.ResetDue());
  }
}

}  // namespace
