// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/line_model.h"

#include <gtest/gtest.h>


namespace {

using tinysim::kByteTimeS;
using tinysim::kNever;
using tinysim::LineModel;
using tinysim::Released;
using tinysim::Timing;


// Release appends to the vector it is given and takes the answers out of the line, so a fresh
// vector per call makes sizes and indexes below count that one call alone.
std::vector<Released> ReleaseAt(LineModel& line, double now) {
  std::vector<Released> out;
  line.Release(now, out);
  return out;
}

TEST(PtySimulatorLineModel, InstantTimingTakesAndAnswersAtTheTimeOfTheRead) {
  LineModel line(Timing::kInstant, 0, false, 1);
  EXPECT_EQ(line.HostArrival(0.5), 0.5);
  // Asking twice for the same moment shows that instant timing keeps no queue: the second byte is
  // not pushed behind the first, as it is under wire timing.
  EXPECT_EQ(line.HostArrival(0.5), 0.5);
  line.QueueAnswer(0x11, 0.5);
  EXPECT_EQ(line.NextReleaseTime(), 0.5);
  const auto out = ReleaseAt(line, 0.5);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].value, 0x11);
  EXPECT_EQ(out[0].time, 0.5);
  EXPECT_TRUE(line.Idle());
  EXPECT_EQ(line.NextReleaseTime(), kNever);
}

TEST(PtySimulatorLineModel, WireBytesFollowEachOtherElevenBitTimesApart) {
  LineModel line(Timing::kWire, 0, false, 1);
  // Three bytes read at once queue up behind each other.
  EXPECT_DOUBLE_EQ(line.HostArrival(1.0), 1.0 + kByteTimeS);
  EXPECT_DOUBLE_EQ(line.HostArrival(1.0), 1.0 + 2 * kByteTimeS);
  EXPECT_DOUBLE_EQ(line.HostArrival(1.0), 1.0 + 3 * kByteTimeS);
  // After a pause the wire is free again.
  EXPECT_DOUBLE_EQ(line.HostArrival(2.0), 2.0 + kByteTimeS);
}

// Both ends of a byte's span move along the wire on their own: a read that came late does not
// make the bytes before it any later.
TEST(PtySimulatorLineModel, WireSpansKeepTheirEarliestEnd) {
  LineModel line(Timing::kWire, 0, false, 1);
  const tinysim::Stamp first = line.HostArrival(tinysim::Stamp{1.0, 1.5});
  EXPECT_DOUBLE_EQ(first.earliest, 1.0 + kByteTimeS);
  EXPECT_DOUBLE_EQ(first.latest, 1.5 + kByteTimeS);
  // Each end queues behind its own counterpart: the earliest end waits for 1.0 plus one byte time,
  // the latest for 1.5 plus one. Using the latest end for both would give 1.5 plus two byte times
  // twice.
  const tinysim::Stamp second = line.HostArrival(tinysim::Stamp{1.0, 1.5});
  EXPECT_DOUBLE_EQ(second.earliest, 1.0 + 2 * kByteTimeS);
  EXPECT_DOUBLE_EQ(second.latest, 1.5 + 2 * kByteTimeS);
  // This needs two byte times to be shorter than 0.2 s: then 1.2 and 2.0 both lie past the ends
  // the second byte left, and neither has to queue.
  const tinysim::Stamp later = line.HostArrival(tinysim::Stamp{1.2, 2.0});
  EXPECT_DOUBLE_EQ(later.earliest, 1.2 + kByteTimeS);
  EXPECT_DOUBLE_EQ(later.latest, 2.0 + kByteTimeS);
}

TEST(PtySimulatorLineModel, WireAnswersLeaveOneByteTimeAfterTheirRequestAndQueueUp) {
  LineModel line(Timing::kWire, 0, false, 1);
  line.QueueAnswer(0xA1, 1.0);
  line.QueueAnswer(0xA2, 1.0);  // two answers to one request
  line.QueueAnswer(0xA3, 3.0);
  // Halfway through the first byte nothing has crossed yet, so nothing may come out.
  EXPECT_TRUE(ReleaseAt(line, 1.0 + kByteTimeS / 2).empty());
  auto out = ReleaseAt(line, 1.0 + 2 * kByteTimeS);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_DOUBLE_EQ(out[0].time, 1.0 + kByteTimeS);
  EXPECT_DOUBLE_EQ(out[1].time, 1.0 + 2 * kByteTimeS);
  EXPECT_DOUBLE_EQ(line.NextReleaseTime(), 3.0 + kByteTimeS);
  // The call comes late on purpose: the reported time must be when the byte reached the host, not
  // the 4.0 at which it was asked for.
  out = ReleaseAt(line, 4.0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].value, 0xA3);
  EXPECT_DOUBLE_EQ(out[0].time, 3.0 + kByteTimeS);
}

TEST(PtySimulatorLineModel, LatencyHoldsAnswersUntilTheNextTickOfTheTimer) {
  LineModel line(Timing::kInstant, 16, false, 1);
  line.QueueAnswer(0x01, 0.001);
  line.QueueAnswer(0x02, 0.010);
  EXPECT_DOUBLE_EQ(line.NextReleaseTime(), 0.016);
  EXPECT_TRUE(ReleaseAt(line, 0.015).empty());
  // Queued while the first two still wait, and ready before the release at 0.020. It must stay
  // behind all the same, because the tick at 0.016 came before it and the next is at 0.032.
  line.QueueAnswer(0x03, 0.017);  // after the tick: waits for the next one
  const auto out = ReleaseAt(line, 0.020);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].value, 0x01);
  EXPECT_EQ(out[1].value, 0x02);
  EXPECT_DOUBLE_EQ(out[0].time, 0.016);
  EXPECT_DOUBLE_EQ(out[1].time, 0.016);
  EXPECT_DOUBLE_EQ(line.NextReleaseTime(), 0.032);
}

// 0.011000000000000001 / 0.001, rounded up and multiplied back, lands a few ulps below itself:
// the answer must still go out at that tick instead of waiting for a tick that never comes.
TEST(PtySimulatorLineModel, LatencyTickJustBelowTheAnswerStillReleasesIt) {
  LineModel line(Timing::kInstant, 1, false, 1);
  const double ready = 0.011000000000000001;
  line.QueueAnswer(0x5A, ready);
  EXPECT_GE(line.NextReleaseTime(), ready);
  // Passes back the very time the line named, as a caller sleeping until then would. If nothing
  // came out, such a caller would wake again and again for the same answer.
  const auto out = ReleaseAt(line, line.NextReleaseTime());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].value, 0x5A);
}

TEST(PtySimulatorLineModel, LatencyLetsAFullPacketGoAtOnce) {
  // With a 1000 ms timer the first tick is at 1.0, long after the last of the 65 answers at 0.164,
  // so whatever leaves earlier can only leave because the packet is full.
  LineModel line(Timing::kInstant, 1000, false, 1);
  for (size_t i = 0; i < tinysim::kConverterPacketBytes + 3; ++i) {
    line.QueueAnswer(static_cast<uint8_t>(i), 0.1 + i * 0.001);
  }
  // The answer that fills the packet is the 62nd, index 61: 0.1 + 0.061 = 0.161.
  const double full = 0.1 + (tinysim::kConverterPacketBytes - 1) * 0.001;
  EXPECT_DOUBLE_EQ(line.NextReleaseTime(), full);
  const auto out = ReleaseAt(line, full + 0.0005);
  ASSERT_EQ(out.size(), tinysim::kConverterPacketBytes);
  EXPECT_EQ(out.back().value, tinysim::kConverterPacketBytes - 1);
  EXPECT_DOUBLE_EQ(out.back().time, full);
  EXPECT_DOUBLE_EQ(line.NextReleaseTime(), 1.0) << "the rest waits for the timer";
}

TEST(PtySimulatorLineModel, SplitAnswersGoOneAtATimeWithGapsOfOneToThreeMilliseconds) {
  LineModel line(Timing::kInstant, 0, true, 7);
  // All are ready at time 0 and no latency applies, so any spacing seen below comes from the split
  // gaps alone.
  for (uint8_t i = 0; i < 20; ++i) line.QueueAnswer(i, 0.0);
  double now = 0;
  std::vector<Released> all;
  while (!line.Idle()) {
    const auto out = ReleaseAt(line, now);
    ASSERT_LE(out.size(), 1u);
    all.insert(all.end(), out.begin(), out.end());
    // Jumps straight to the next release. After the last answer this is infinity, but the loop
    // ends on Idle before using it.
    now = line.NextReleaseTime();
  }
  ASSERT_EQ(all.size(), 20u);
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].value, i);
    if (i > 0) {
      const double gap = all[i].time - all[i - 1].time;
      EXPECT_GE(gap, tinysim::kSplitGapMinS);
      EXPECT_LE(gap, tinysim::kSplitGapMaxS);
    }
  }
}

}  // namespace
