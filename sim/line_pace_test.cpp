// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/line_pace.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

namespace {

using tinysim::Config;
using tinysim::FaultKind;
using tinysim::kByteTimeS;
using tinysim::kNever;
using tinysim::LinePace;
using tinysim::Released;
using tinysim::Stamp;
using tinysim::Timing;


Config Make(Timing timing, uint32_t latencyMs = 0, FaultKind fault = FaultKind::kNone) {
  Config config;
  config.timing = timing;
  config.latencyMs = latencyMs;
  config.fault.kind = fault;
  return config;
}

LinePace SlowLine() {
  const Config config = Make(Timing::kInstant, 0, FaultKind::kSlowLine);
  return LinePace(config, tinysim::LineFaults(config.fault));
}

// What crossed the line, in the order the pace handed it over.
struct Crossing {
  bool fromHost;
  double time;
};

// Carries `count` bytes read at `read`; each one that arrives is answered at once.
struct Exchange {
  explicit Exchange(const Config& config) : pace(config, tinysim::LineFaults(config.fault)) {}

  void Send(size_t count, double read) {
    for (size_t i = 0; i < count; ++i) pace.Carry(0x01, pace.Arrival({read, read}));
  }
  void Advance(double until) {
    pace.Advance(
        until,
        [this](uint8_t, Stamp when) {
          crossings.push_back({true, when.latest});
          pace.QueueAnswer(0x40, when.latest);
        },
        [this](const std::vector<Released>& answers) {
          for (const Released& answer : answers) crossings.push_back({false, answer.time});
        });
  }
  std::vector<double> Times(bool fromHost) const {
    std::vector<double> times;
    for (const Crossing& c : crossings) {
      if (c.fromHost == fromHost) times.push_back(c.time);
    }
    return times;
  }

  LinePace pace;
  std::vector<Crossing> crossings;
};

TEST(LinePaceWire, TakesNoMoreThanATransmitBufferAheadOfTheWire) {
  Exchange line(Make(Timing::kWire));
  EXPECT_TRUE(line.pace.Carries());
  EXPECT_EQ(line.pace.Room(), tinysim::kTransmitBufferBytes);
  line.Send(tinysim::kTransmitBufferBytes - 1, 0.0);
  EXPECT_EQ(line.pace.Room(), 1u);
  line.Send(1, 0.0);
  EXPECT_EQ(line.pace.Room(), 0u);
  // Each byte that has crossed the wire makes room for one more.
  line.Advance(2.5 * kByteTimeS);
  EXPECT_EQ(line.pace.Room(), 2u);
  EXPECT_EQ(line.Times(true).size(), 2u);
}

TEST(LinePaceWire, InstantTimingAndTheSlowLineLimitNothingOnTheWire) {
  for (const Config& config :
       {Make(Timing::kInstant), Make(Timing::kWire, 0, FaultKind::kSlowLine)}) {
    const LinePace pace(config, tinysim::LineFaults(config.fault));
    EXPECT_FALSE(pace.Carries());
    EXPECT_EQ(pace.Room(), std::numeric_limits<size_t>::max());
  }
}

// Each answer goes back on the wire after its request arrived: the two directions are handed
// over in the order of their times, up to the time asked for and no further.
TEST(LinePaceWire, HandsOverArrivalsAndAnswersInTheOrderOfTheirTimes) {
  Exchange line(Make(Timing::kWire));
  line.Send(3, 1.0);
  line.Advance(1.0 + 1.5 * kByteTimeS);
  ASSERT_EQ(line.crossings.size(), 1u);
  EXPECT_TRUE(line.crossings[0].fromHost);
  line.Advance(kNever);
  ASSERT_EQ(line.crossings.size(), 6u);
  for (size_t i = 1; i < line.crossings.size(); ++i) {
    EXPECT_LE(line.crossings[i - 1].time, line.crossings[i].time) << "crossing " << i;
  }
  const std::vector<double> arrivals = line.Times(true);
  const std::vector<double> answers = line.Times(false);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(arrivals[i], 1.0 + (i + 1) * kByteTimeS, 1e-12) << "arrival " << i;
    EXPECT_NEAR(answers[i], 1.0 + (i + 2) * kByteTimeS, 1e-12) << "answer " << i;
  }
  EXPECT_TRUE(line.pace.Idle());
  EXPECT_EQ(line.pace.NextDue(), kNever);
}

struct PaceCase {
  const char* name;
  Config config;
};

void PrintTo(const PaceCase& c, std::ostream* out) { *out << c.name; }

class LinePaceWakeUps : public testing::TestWithParam<PaceCase> {};

// A loaded machine wakes the serving thread late and at odd times; the line's times must not
// change with that. Requests come in bursts, handed over in small steps or all at once.
TEST_P(LinePaceWakeUps, TimesDoNotDependOnWhenTheLineIsAdvanced) {
  const auto run = [&](double step) {
    Exchange line(GetParam().config);
    double now = 0;
    for (int burst = 0; burst < 20; ++burst) {
      const double read = burst * 0.0037;
      if (step > 0) {
        for (; now < read; now += step) line.Advance(LinePace::BatchEnd(now));
      }
      line.Send(5, read);
    }
    line.Advance(kNever);
    return line.crossings;
  };
  const std::vector<Crossing> whole = run(0);
  ASSERT_EQ(whole.size(), 200u);
  for (double step : {0.0001, 0.0013, 0.0071}) {
    SCOPED_TRACE(step);
    const std::vector<Crossing> stepped = run(step);
    ASSERT_EQ(stepped.size(), whole.size());
    for (size_t i = 0; i < whole.size(); ++i) {
      EXPECT_EQ(stepped[i].fromHost, whole[i].fromHost) << "crossing " << i;
      EXPECT_NEAR(stepped[i].time, whole[i].time, 1e-12) << "crossing " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Lines, LinePaceWakeUps,
                         testing::Values(PaceCase{"wire", Make(Timing::kWire)},
                                         // The converter's timer sends what it gathered every 4 ms.
                                         PaceCase{"wire_latency", Make(Timing::kWire, 4)},
                                         PaceCase{"latency", Make(Timing::kInstant, 16)}),
                         [](const testing::TestParamInfo<PaceCase>& info) {
                           return info.param.name;
                         });

TEST(LinePaceLatency, AnswersWaitForTheConvertersTimerAndLeaveTogether) {
  Exchange line(Make(Timing::kInstant, 16));
  EXPECT_FALSE(line.pace.Carries());
  line.pace.QueueAnswer(0x40, 0.001);
  line.pace.QueueAnswer(0x40, 0.005);
  EXPECT_NEAR(line.pace.NextDue(), 0.016, 1e-12);
  line.Advance(0.0159);
  EXPECT_TRUE(line.crossings.empty());
  line.Advance(0.016);
  ASSERT_EQ(line.crossings.size(), 2u);
  EXPECT_NEAR(line.crossings[0].time, 0.016, 1e-12);
  EXPECT_NEAR(line.crossings[1].time, 0.016, 1e-12);
}

// The slow line with `count` bytes written just before `read`, until `until`.
struct SlowRun {
  std::vector<size_t> sizes;  // of the pieces, in order
  std::vector<Stamp> stamps;  // when each piece was written and taken
};

SlowRun TakeSlowly(size_t count, double read, double until) {
  LinePace pace = SlowLine();
  EXPECT_TRUE(pace.Holds());
  const std::vector<uint8_t> bytes(count, 0x40);
  pace.Hold(bytes.data(), bytes.size(), read - 0.002, read);
  SlowRun run;
  std::vector<uint8_t> piece;
  Stamp taken;
  // Looked at whenever something falls due, as the serving thread's timer does.
  for (double now = read; now <= until; now = pace.NextDue()) {
    if (!pace.TakePiece(now, piece, taken)) {
      ADD_FAILURE() << "nothing to take at " << now;
      break;
    }
    run.sizes.push_back(piece.size());
    run.stamps.push_back(taken);
  }
  EXPECT_EQ(pace.Idle(), std::accumulate(run.sizes.begin(), run.sizes.end(), size_t{0}) == count);
  return run;
}

TEST(LinePaceSlowLine, TakesAFewBytesEveryFewMilliseconds) {
  const SlowRun run = TakeSlowly(100, 1.0, 1.1);
  ASSERT_EQ(run.sizes.size(), 13u) << "a piece every 8 ms from the read on";
  for (size_t i = 0; i < run.sizes.size(); ++i) {
    EXPECT_EQ(run.sizes[i], i + 1 < run.sizes.size() ? tinysim::kSlowLinePieceBytes : 4u);
    EXPECT_NEAR(run.stamps[i].latest, 1.0 + i * tinysim::kSlowLinePieceS, 1e-9) << "piece " << i;
    // A byte that waited in the line may have been written long before it was taken.
    EXPECT_NEAR(run.stamps[i].earliest, 0.998, 1e-12) << "piece " << i;
  }
}

// A burst far larger than the line takes in its catch-up time is all taken by then, so that a
// host does not wait for room past its write time-out.
TEST(LinePaceSlowLine, CatchesUpWithABurstWithinItsCatchUpTime) {
  constexpr size_t kBurst = 5000;
  const SlowRun run = TakeSlowly(kBurst, 1.0, 1.0 + tinysim::kSlowLineCatchUpS);
  EXPECT_EQ(std::accumulate(run.sizes.begin(), run.sizes.end(), size_t{0}), kBurst);
  for (size_t i = 1; i < run.stamps.size(); ++i) {
    EXPECT_GE(run.stamps[i].latest - run.stamps[i - 1].latest, tinysim::kSlowLinePieceS - 1e-9);
  }
  // Until the burst falls due, the line keeps its slow pace.
  EXPECT_EQ(run.sizes.front(), tinysim::kSlowLinePieceBytes);
  EXPECT_GT(run.sizes.back(), tinysim::kSlowLinePieceBytes);
}

TEST(LinePaceSlowLine, NextDueIsTheNextPieceAndDroppingForgetsWhatIsHeld) {
  LinePace pace = SlowLine();
  EXPECT_EQ(pace.NextDue(), kNever);
  const std::vector<uint8_t> bytes(20, 0x40);
  pace.Hold(bytes.data(), bytes.size(), 0.5, 0.5);
  std::vector<uint8_t> piece;
  Stamp taken;
  ASSERT_TRUE(pace.TakePiece(0.5, piece, taken));
  EXPECT_NEAR(pace.NextDue(), 0.5 + tinysim::kSlowLinePieceS, 1e-12);
  EXPECT_FALSE(pace.Idle());
  pace.SetHostStopped(true);
  pace.DropHeld();
  EXPECT_TRUE(pace.Idle());
  EXPECT_FALSE(pace.HostStopped());
  EXPECT_FALSE(pace.TakePiece(1.0, piece, taken));
}

// The host's output is stopped while the line's small buffer is full, and restarted when half
// of it is free again: in between it stays as it was.
TEST(LinePaceSlowLine, StopsTheHostWhenItsBufferIsFullAndRestartsItAtHalf) {
  struct Case {
    const char* what;
    bool stopped;
    size_t held;
    size_t inTty;
    bool wanted;
  };
  const Case cases[] = {
      {"room left", false, 0, 63, false},
      {"full in the tty", false, 0, 64, true},
      {"full, held and in the tty together", false, 40, 24, true},
      {"stopped, more than half full", true, 20, 13, true},
      {"stopped, half free", true, 20, 12, false},
      {"stopped, empty", true, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LinePace pace = SlowLine();
    const std::vector<uint8_t> bytes(c.held, 0x40);
    pace.Hold(bytes.data(), bytes.size(), 0, 0);
    pace.SetHostStopped(c.stopped);
    EXPECT_EQ(pace.WantHostStopped(c.inTty), c.wanted);
  }
  // Only the slow line stops a host.
  const Config wire = Make(Timing::kWire);
  EXPECT_FALSE(LinePace(wire, tinysim::LineFaults(wire.fault)).WantHostStopped(1 << 20));
}

TEST(LinePaceWakeUps, AreNeverCloserThanTheMergeInterval) {
  EXPECT_EQ(LinePace::WakeTime(kNever, 1.0), kNever);
  EXPECT_EQ(LinePace::WakeTime(0.5, 1.0), 1.0 + tinysim::kMinWakeIntervalS);
  EXPECT_EQ(LinePace::WakeTime(2.0, 1.0), 2.0);
  EXPECT_EQ(LinePace::BatchEnd(1.0), 1.0 + tinysim::kMinWakeIntervalS);
}

}  // namespace
