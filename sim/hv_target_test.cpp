// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/hv_target.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sim/device_test_bench.h"

namespace tbtest {
namespace {

// Drives the high-voltage interface frame by frame through a simulated device and checks the
// answers, the memory contents and the recorded violations. A frame's answer is the bus as the
// frame before left it, so reads here take one frame to lower /OE and another to collect the byte.
// The later tests pair moves that break a rule with the exact violation text, and late reads with
// either that text or nullptr for none.
TEST(HvTarget, ReadsIdentityAndConfigurationOfTheTiny13) {
  Config config;
  config.chip = ChipKind::kTiny13;
  config.highFuse = 0xF9;
  config.lockBits = 0xFE;
  Bench b(config);
  b.EnterHv();
  EXPECT_EQ(HvReadSignature(b, 0), 0x1E);
  EXPECT_EQ(HvReadSignature(b, 1), 0x90);
  EXPECT_EQ(HvReadSignature(b, 2), 0x07);
  EXPECT_EQ(HvReadCalibration(b), 0x33);
  EXPECT_EQ(HvReadFuse(b, false), 0x6A);
  EXPECT_EQ(HvReadFuse(b, true), 0xF9);
  EXPECT_EQ(HvReadLock(b), 0xFE);
  EXPECT_TRUE(b.device.Violations().empty());
}

TEST(HvTarget, SignatureCommandIsLoadedOnceForAllThreeBytes) {
  Bench b(ChipKind::kTiny13);
  b.EnterHv();
  b.Frame(0x08, 0x4C, false);
  std::vector<uint8_t> signature;
  for (uint8_t i = 0; i < 3; ++i) {
    b.Frame(i, 0x0C, false);
    // SII 0x68 lowers /OE and puts the byte on the bus; the 0x6C frame after it shifts that byte
    // out.
    b.Frame(0x00, 0x68, false);
    signature.push_back(b.Frame(0x00, 0x6C));
  }
  EXPECT_EQ(signature, (std::vector<uint8_t>{0x1E, 0x90, 0x07}));
  // One command frame and three frames for each of the three bytes: 1 + 3 * 3 = 10.
  EXPECT_EQ(b.Count(Event::Kind::kHvFrame), 10u);
}

TEST(HvTarget, WritesFusesAndLockBits) {
  struct Case {
    uint8_t command, value, strobe;
    uint8_t low, high, lock;
    const char* what;
  };
  // Strobe 0x64 keeps BS1 low and 0x74 raises it, which turns the same command 0x40 from the low
  // to the high fuse. Value 0x1E reads back as 0xFE because its top three bits read 1.
  const Case cases[] = {
      {0x40, 0xEA, 0x64, 0xEA, 0xFF, 0xFF, "low fuse, SPIEN unprogrammed: allowed at 12 V"},
      {0x40, 0x1E, 0x74, 0x6A, 0xFE, 0xFF, "high fuse; unused bits read 1"},
      {0x20, 0x00, 0x64, 0x6A, 0xFF, 0xFC, "lock bits"},
  };
  for (const Case& c : cases) {
    // A new device for each case, so the two bytes not written must still show their defaults.
    Bench b(ChipKind::kTiny13);
    b.EnterHv();
    HvWriteConfig(b, c.command, c.value, c.strobe);
    EXPECT_EQ(HvReadFuse(b, false), c.low) << c.what;
    EXPECT_EQ(HvReadFuse(b, true), c.high) << c.what;
    EXPECT_EQ(HvReadLock(b), c.lock) << c.what;
    EXPECT_TRUE(b.device.Violations().empty()) << c.what;
  }
}

TEST(HvTarget, EraseThenFlashWriteAndReadBack) {
  Config config;
  config.chip = ChipKind::kTiny13;
  config.flash = std::vector<uint8_t>(1024, 0x00);
  config.lockBits = 0xFC;
  Bench b(config);
  b.EnterHv();
  HvErase(b);
  EXPECT_EQ(b.device.Flash(), std::vector<uint8_t>(1024, 0xFF));
  EXPECT_EQ(HvReadLock(b), 0xFF);
  std::vector<uint8_t> image = Pattern(36, 9);  // a full page and two words
  HvWriteFlash(b, image);
  EXPECT_EQ(HvReadFlash(b, 18), image);
  // Word 18 is the first past the 36-byte image, so its high byte, the last one read, is still
  // erased.
  EXPECT_EQ(HvReadFlash(b, 19).back(), 0xFF);
  EXPECT_TRUE(b.device.Violations().empty());
}

TEST(HvTarget, SdoIsLowWhileBusyAndHighWhenReady) {
  Bench b(ChipKind::kTiny13);
  b.EnterHv();
  b.Frame(0x80, 0x4C, false);
  b.Frame(0x00, 0x64, false);
  // Raising /WR completes the erase strobe, and the busy time counts from this frame.
  b.Frame(0x00, 0x6C, false);
  b.Wait(0.008);
  // 0x21 keeps SCI, bit 4, low, so sampling SDO in bit 5 of the reply clocks no frame.
  EXPECT_EQ(b.Send({0x21})[0] & 0x20, 0);
  b.Wait(0.002);
  EXPECT_EQ(b.Send({0x21})[0] & 0x20, 0x20);
}

TEST(HvTarget, AHostLikeRunHasNoViolations) {
  Bench hv(ChipKind::kTiny13);
  hv.EnterHv();
  HvErase(hv);
  HvWriteFlash(hv, Pattern(1024, 2));
  HvWriteConfig(hv, 0x40, 0x6A, 0x64);
  HvWriteConfig(hv, 0x40, 0xFF, 0x74);
  HvWriteConfig(hv, 0x20, 0x00, 0x64);
  hv.Control(0x04);
  EXPECT_EQ(hv.device.Flash(), Pattern(1024, 2));
  EXPECT_TRUE(hv.device.Violations().empty());
}

TEST(HvTarget, RecordsEachForbiddenMove) {
  const HostMoves cases[] = {
      {"frame while a high-voltage page write runs",
       [](Bench& b) {
         b.EnterHv();
         b.Frame(0x10, 0x4C, false);
         b.Frame(0x00, 0x64, false);
         b.Frame(0x00, 0x6C, false);
         // The 0x6C frame before is not blamed because it completes the write; this one begins
         // while the write runs.
         b.Frame(0x02, 0x4C, false);
       },
       "frame 02/4c while the chip is busy with a page write"},
      {"high-voltage data high byte without its low byte",
       [](Bench& b) {
         b.EnterHv();
         b.Frame(0x10, 0x4C, false);
         b.Frame(0x00, 0x0C, false);
         // SII 0x3C selects a data load with BS1 set, and no low byte has come before it.
         b.Frame(0x12, 0x3C, false);
       },
       "data high byte 12 loaded without a data low byte since the last latch"},
      {"high-voltage frame with a stop bit set",
       [](Bench& b) {
         b.EnterHv();
         std::vector<uint8_t> bytes(20, 0x20);
         // Each 0x20, 0x30 pair is one SCI pulse with SDI and SII low. These ten pulses are edges
         // 0 to 9, so the pair added below is edge 10, the stop bit.
         for (size_t i = 1; i < bytes.size(); i += 2) bytes[i] = 0x30;
         bytes.insert(bytes.end(), {0xA0, 0xB0});  // SDI 1 at the last edge
         b.Send(bytes);
       },
       "frame 00/00: start or stop bits not 0"},
  };
  ExpectViolations(cases);
}

// A frame read late counts from the earliest it can have come: a host that kept the pause is
// not blamed, one that left it out is.
TEST(HvTarget, LateReadsBlameOnlyAHostThatLeftAPauseOut) {
  const HostMoves cases[] = {
      {"high-voltage page write read late, the next frame after its 4.5 ms",
       [](Bench& b) {
         b.EnterHv();
         b.Frame(0x10, 0x4C, false);
         b.ReadLate(0.004);
         b.Frame(0x00, 0x64, false);
         b.Frame(0x00, 0x6C, false);
         b.ReadLate(0);
         // 5 ms outlasts the 4.5 ms write even when the write is counted from its late read.
         b.Wait(0.005);
         b.Frame(0x02, 0x4C, false);
       },
       nullptr},
      {"high-voltage page write and the next frame read late together",
       [](Bench& b) {
         b.EnterHv();
         b.Frame(0x10, 0x4C, false);
         b.ReadLate(0.004);
         b.Frame(0x00, 0x64, false);
         b.Frame(0x00, 0x6C, false);
         // The late read leaves at most 4 ms between strobe and frame, less than the 4.5 ms the
         // write takes, so the host cannot have waited.
         b.Frame(0x02, 0x4C, false);
       },
       "frame 02/4c while the chip is busy with a page write"},
  };
  ExpectViolations(cases);
}

}  // namespace
}  // namespace tbtest
