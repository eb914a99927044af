// SPDX-License-Identifier: GPL-3.0-or-later
// The chip on its socket: supply, RESET and 12 V, which interface they open, what it drives.
#include "sim/target.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "sim/device_test_bench.h"

namespace tbtest {
namespace {

// Drives a simulated target through Bench and checks which interface the supply, RESET and 12 V
// open, and which host moves are logged as violations. An interface that stayed closed shows from
// outside: the third ISP answer is not 0x53, or the high-voltage signature reads 0x00. The
// violation tests pair a sequence of moves with the message it must log, or with nullptr when the
// host did nothing wrong.
TEST(Target, OutputsReadLowWithoutPower) {
  Bench b;
  b.Control(0x04);
  EXPECT_EQ(b.Isp(0xAC, 0x53, 0x00, 0x00), (std::array<uint8_t, 4>{0, 0, 0, 0}));
}

TEST(Target, NoTargetLeavesTheOutputsLowButTheAdapterAnswers) {
  Config config;
  config.fault.kind = FaultKind::kNoTarget;
  config.chip = ChipKind::kTiny13;
  Bench isp(config);
  EXPECT_FALSE(isp.EnterIsp());
  Bench hv(config);
  hv.EnterHv();
  EXPECT_EQ(HvReadSignature(hv, 0), 0x00);
  // Bit 0 of a pin-state byte asks for a reply, so this one byte comes from the adapter even with
  // no target behind it.
  EXPECT_EQ(hv.Send({0x21}).size(), 1u);
}

TEST(Target, NoEchoUnlessPoweredWithResetHeldLow) {
  struct Case {
    const char* what;
    std::vector<uint8_t> controls;
  };
  const Case cases[] = {
      {"no power", {0x04}},
      {"powered, RESET released: the chip runs", {0x04, 0x10}},
      {"power cycled off again", {0x04, 0x14, 0x04}},
      {"12 V on RESET", {0x00, 0x18}},
  };
  for (const Case& c : cases) {
    Bench b(ChipKind::kTiny2313);
    for (uint8_t value : c.controls) {
      b.Control(value);
      // With 20 ms after each switch, a missing echo comes from the final switch state and not
      // from haste.
      b.Wait(0.020);
    }
    EXPECT_NE(b.Isp(0xAC, 0x53, 0x00, 0x00)[2], 0x53) << c.what;
  }
}

TEST(Target, HighVoltageEntryNeedsPulsesInResetAndTheDataLinesLow) {
  struct Case {
    std::vector<uint8_t> pulses;
    const char* what;
  };
  // Each 0x10, 0x00 pair is one SCI pulse. The last case sends the full six and then leaves bit 7
  // high, so only the check of the data lines can refuse it.
  const Case cases[] = {
      {{}, "no SCI pulses"},
      {{0x10, 0x00, 0x10, 0x00}, "two pulses only"},
      {{0x10, 0x00, 0x10, 0x00, 0x10, 0x00, 0x10, 0x00, 0x10, 0x00, 0x10, 0x00, 0x80},
       "SDI high when 12 V arrives"},
  };
  for (const Case& c : cases) {
    Bench b(ChipKind::kTiny13);
    b.Control(0x00);
    b.Control(0x14);
    b.Wait(0.020);
    b.Send(c.pulses);
    // Releases RESET and applies 12 V in one step, so the entry does start from reset and only the
    // pulses or lines can fail it.
    b.Control(0x18);
    EXPECT_EQ(HvReadSignature(b, 0), 0x00) << c.what;
  }
}

// The chip's lack of the interface is checked before pulses and lines, so even a complete entry
// sequence changes nothing.
TEST(Target, Tiny2313HasNoHighVoltageSerialInterface) {
  Bench b(ChipKind::kTiny2313);
  b.EnterHv();
  EXPECT_EQ(HvReadSignature(b, 0), 0x00);
  EXPECT_EQ(HvReadSignature(b, 1), 0x00);
  EXPECT_EQ(HvReadCalibration(b), 0x00);
  HvWriteConfig(b, 0x40, 0x00, 0x64);
  EXPECT_EQ(b.device.LowFuse(), 0x64);
}

TEST(Target, RecordsEachForbiddenMove) {
  const HostMoves cases[] = {
      {"power off during a chip erase",
       [](Bench& b) {
         b.EnterIsp();
         b.Isp(0xAC, 0x80, 0x00, 0x00);
         b.Wait(0.002);
         // RESET stays low and only the supply goes, 2 ms into an erase that takes 9 ms.
         b.Control(0x04);
       },
       "power removed while the chip is busy with a chip erase"},
      {"12 V off during a high-voltage fuse write",
       [](Bench& b) {
         b.EnterHv();
         b.Frame(0x40, 0x4C, false);
         b.Frame(0x6A, 0x2C, false);
         b.Frame(0x00, 0x64, false);
         b.Frame(0x00, 0x6C, false);
         // Power stays on here, so the loss of 12 V is what gets reported.
         b.Control(0x14);
       },
       "12 V removed while the chip is busy with a fuse write"},
  };
  ExpectViolations(cases);
}

// A write read late may have begun as early as the host wrote it: a host that kept the write's
// time before it took the supply or the 12 V away is not blamed, one that did not is.
TEST(Target, LateReadsBlameOnlyAHostThatLeftAPauseOut) {
  const HostMoves cases[] = {
      {"chip erase read late, power removed after its 9 ms",
       [](Bench& b) {
         b.EnterIsp();
         b.ReadLate(0.005);
         b.Isp(0xAC, 0x80, 0x00, 0x00);
         b.ReadLate(0);
         // Measured from a read 5 ms late, this pause could shrink to about 5 ms, less than the 9
         // ms erase. Measured from the earliest time it is long enough.
         b.Wait(0.010);
         b.Control(0x04);
       },
       nullptr},
      {"chip erase read late, power removed at once",
       [](Bench& b) {
         b.EnterIsp();
         b.ReadLate(0.005);
         b.Isp(0xAC, 0x80, 0x00, 0x00);
         // No pause at all: even the 5 ms of doubt cannot cover the 9 ms, so the host is blamed.
         b.Control(0x04);
       },
       "power removed while the chip is busy with a chip erase"},
      {"high-voltage fuse write read late, 12 V removed after its 4.5 ms",
       [](Bench& b) {
         b.EnterHv();
         b.Frame(0x40, 0x4C, false);
         b.Frame(0x6A, 0x2C, false);
         b.ReadLate(0.004);
         b.Frame(0x00, 0x64, false);
         b.Frame(0x00, 0x6C, false);
         b.ReadLate(0);
         // The same reasoning with 4 ms of lateness: 5 ms covers the 4.5 ms write only when
         // counted from the earliest time.
         b.Wait(0.005);
         b.Control(0x14);
       },
       nullptr},
  };
  ExpectViolations(cases);
}

}  // namespace
}  // namespace tbtest
