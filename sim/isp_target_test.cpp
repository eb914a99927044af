// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/isp_target.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/device_test_bench.h"

namespace tbtest {
namespace {

// Drives simulated chips the way a host does, one pin-state byte at a time, and checks what comes
// back on MISO, what lands in flash, and which events and violations the device records. Most
// tests power a chip up with RESET held low, send Programming Enable, then clock four-byte
// instructions. The bench keeps the simulated time, so the pauses between calls decide whether the
// chip counts as ready or busy. The later tests vary how late bytes are read and how long each SCK
// level lasts, the two things that blur or lose a host's timing.
TEST(IspTarget, ProgrammingEnableEchoes53InTheThirdByteOnBothChips) {
  for (ChipKind chip : {ChipKind::kTiny13, ChipKind::kTiny2313}) {
    Bench b(chip);
    b.PowerUpInReset();
    std::array<uint8_t, 4> out = b.Isp(0xAC, 0x53, 0x00, 0x00);
    // The echo starts only once 0x53 has matched, so 0xAC does not come back during byte 2.
    EXPECT_EQ(out[1], 0x00);
    EXPECT_EQ(out[2], 0x53);
    // Enabled, the chip echoes the byte before in bytes 2 to 4, and byte 4 of a read is data.
    uint8_t signature1 = chip == ChipKind::kTiny13 ? 0x90 : 0x91;
    // Byte 1 shifts out the last byte of the instruction before, here 0x00, so the echo runs
    // across instruction boundaries.
    EXPECT_EQ(b.Isp(0x30, 0x00, 0x01, 0x00),
              (std::array<uint8_t, 4>{0x00, 0x30, 0x00, signature1}));
    EXPECT_EQ(b.Isp(0xAC, 0x53, 0x77, 0x00), (std::array<uint8_t, 4>{0x00, 0xAC, 0x53, 0x77}));
  }
}

TEST(IspTarget, BytesAreCountedFromResetSoASlippedBitNeedsAResetPulse) {
  Bench b(ChipKind::kTiny13);
  b.PowerUpInReset();
  // 0x40 holds SCK low and 0x60 raises it with MOSI low, so the chip shifts in a single 0 bit.
  b.Send({0x40, 0x60});  // one stray clock pulse
  // With that 0 in front, AC 53 is cut into bytes as 56 29, which is no Programming Enable. Every
  // later instruction would be off by the same bit.
  EXPECT_NE(b.Isp(0xAC, 0x53, 0x00, 0x00)[2], 0x53);
  // 0x10 keeps the power on and lets RESET go high; 0x14 pulls it low again, and the bit count
  // starts afresh.
  b.Control(0x10);  // RESET pulse
  b.Control(0x14);
  EXPECT_EQ(b.Isp(0xAC, 0x53, 0x00, 0x00)[2], 0x53);
}

TEST(IspTarget, ResetHighEndsProgrammingAndReentryNeedsANewEnable) {
  Bench b(ChipKind::kTiny13);
  ASSERT_TRUE(b.EnterIsp());
  EXPECT_EQ(b.IspRead(0x30, 0x00, 0x00), 0x1E);
  b.Control(0x10);
  b.Wait(0.001);
  b.Control(0x14);
  // RESET is low again but no enable was sent, so the read that gave 0x1E before now answers zero.
  EXPECT_EQ(b.IspRead(0x30, 0x00, 0x00), 0x00);
  EXPECT_EQ(b.Isp(0xAC, 0x53, 0x00, 0x00)[2], 0x53);
  EXPECT_EQ(b.IspRead(0x30, 0x00, 0x00), 0x1E);
}

TEST(IspTarget, ReadsIdentityAndConfigurationOfBothChips) {
  struct Case {
    ChipKind chip;
    uint8_t b1, b2, b3;
    uint8_t expected;
    const char* what;
  };
  // The second byte can pick the cell under one opcode: 0x50 reads the low fuse with 0x00 and the
  // extended fuse with 0x08, while 0x58 reads the lock bits with 0x00 and the high fuse with 0x08.
  const Case cases[] = {
      {ChipKind::kTiny13, 0x30, 0x00, 0x00, 0x1E, "t13 signature 0"},
      {ChipKind::kTiny13, 0x30, 0x00, 0x01, 0x90, "t13 signature 1"},
      {ChipKind::kTiny13, 0x30, 0x00, 0x02, 0x07, "t13 signature 2"},
      {ChipKind::kTiny13, 0x38, 0x00, 0x00, 0x33, "t13 calibration 9.6 MHz"},
      {ChipKind::kTiny13, 0x38, 0x00, 0x01, 0x4C, "t13 calibration 4.8 MHz"},
      {ChipKind::kTiny13, 0x50, 0x00, 0x00, 0x6A, "t13 low fuse"},
      {ChipKind::kTiny13, 0x58, 0x08, 0x00, 0xFF, "t13 high fuse"},
      {ChipKind::kTiny13, 0x58, 0x00, 0x00, 0xFF, "t13 lock"},
      {ChipKind::kTiny2313, 0x30, 0x00, 0x00, 0x1E, "t2313 signature 0"},
      {ChipKind::kTiny2313, 0x30, 0x00, 0x01, 0x91, "t2313 signature 1"},
      {ChipKind::kTiny2313, 0x30, 0x00, 0x02, 0x0A, "t2313 signature 2"},
      {ChipKind::kTiny2313, 0x38, 0x00, 0x00, 0x5A, "t2313 calibration"},
      {ChipKind::kTiny2313, 0x50, 0x00, 0x00, 0x64, "t2313 low fuse"},
      {ChipKind::kTiny2313, 0x58, 0x08, 0x00, 0xDF, "t2313 high fuse"},
      {ChipKind::kTiny2313, 0x50, 0x08, 0x00, 0xFF, "t2313 extended fuse"},
      {ChipKind::kTiny2313, 0x58, 0x00, 0x00, 0xFF, "t2313 lock"},
  };
  for (const Case& c : cases) {
    Bench b(c.chip);
    // A failed entry ends the whole test, rows still to come included; a wrong value below fails
    // only its own row.
    ASSERT_TRUE(b.EnterIsp()) << c.what;
    EXPECT_EQ(b.IspRead(c.b1, c.b2, c.b3), c.expected) << c.what;
  }
}

TEST(IspTarget, PageWriteStoresTheBufferAndReadsBack) {
  Bench b(ChipKind::kTiny13);
  ASSERT_TRUE(b.EnterIsp());
  std::vector<uint8_t> image = Pattern(68, 3);  // two full pages and one word
  IspWriteFlash(b, image);
  // The count is in words: 34 words are the 68 bytes of the image.
  EXPECT_EQ(IspReadFlash(b, 34), image);
  // Byte 68 is the first one past the image, in the page that was only partly filled, and must
  // still read as erased.
  EXPECT_EQ(b.device.Flash()[68], 0xFF);
  EXPECT_TRUE(b.device.Violations().empty());
}

TEST(IspTarget, ThePageWrittenIsTheOneTheWriteNames) {
  Bench b(ChipKind::kTiny2313);
  ASSERT_TRUE(b.EnterIsp());
  // Loading fills only the page buffer; the page is chosen later, by the address in the 0x4C
  // instruction.
  b.Isp(0x40, 0x00, 0x03, 0xA1);  // word 3 within the page
  b.Isp(0x48, 0x00, 0x03, 0xB2);
  b.Isp(0x4C, 0x03, 0x25, 0x00);  // word 0x325: page 0x320, the address bits wrap to 0x320
  // Flash is indexed in bytes, low byte first: word 0x323 sits at 0x646 and 0x647.
  EXPECT_EQ(b.device.Flash()[2 * 0x323], 0xA1);
  EXPECT_EQ(b.device.Flash()[2 * 0x323 + 1], 0xB2);
  // Byte 6 is the low byte of word 3 in page 0, where the data would land if the load address
  // chose the page.
  EXPECT_EQ(b.device.Flash()[6], 0xFF);
}

TEST(IspTarget, TraceHasOneEventPerInstructionWithTheByteShiftedOut) {
  Bench b(ChipKind::kTiny13);
  ASSERT_TRUE(b.EnterIsp());
  // The pause sets the read well apart from the enable, so the time check below cannot match the
  // earlier event.
  b.Wait(0.5);
  b.IspRead(0x30, 0x00, 0x01);
  const Event& last = b.device.Events().back();
  EXPECT_EQ(last.kind, Event::Kind::kIsp);
  EXPECT_EQ(last.bytes, (std::array<uint8_t, 4>{0x30, 0x00, 0x01, 0x00}));
  // The answer is kept apart from the bytes: the host sent 0x00 as byte 4 while the chip shifted
  // out 0x90.
  EXPECT_EQ(last.answer, 0x90);
  EXPECT_DOUBLE_EQ(last.time, b.now);
  // The enable inside EnterIsp and the read make two instructions. Both control events also come
  // from EnterIsp, as nothing after it touches the control lines.
  EXPECT_EQ(b.Count(Event::Kind::kIsp), 2u);
  EXPECT_EQ(b.Count(Event::Kind::kControl), 2u);
}

TEST(IspTarget, AHostLikeRunHasNoViolations) {
  Bench isp(ChipKind::kTiny2313);
  ASSERT_TRUE(isp.EnterIsp());
  isp.Isp(0xAC, 0x80, 0x00, 0x00);
  // Each pause outlasts the write or erase before it; without it the next instruction would be
  // recorded as sent to a busy chip.
  isp.Wait(0.500);
  IspWriteFlash(isp, Pattern(2048, 1));
  isp.Isp(0xAC, 0xA0, 0x00, 0xE4);
  isp.Wait(0.010);
  // The lock bits go last, because a locked chip refuses further fuse and flash writes over this
  // interface.
  isp.Isp(0xAC, 0xE0, 0xE0, 0xFC);
  isp.Wait(0.010);
  isp.Control(0x04);
  // The power is off by now, so the flash is compared inside the device and not read over the
  // interface.
  EXPECT_EQ(isp.device.Flash(), Pattern(2048, 1));
  EXPECT_TRUE(isp.device.Violations().empty());
}

TEST(IspTarget, RecordsEachForbiddenMove) {
  // Each row gives a name, the host's moves and the violation they must leave.
  const HostMoves cases[] = {
      {"ISP instruction while a page write runs",
       [](Bench& b) {
         b.EnterIsp();
         b.Isp(0x4C, 0x00, 0x00, 0x00);
         b.Isp(0x20, 0x00, 0x00, 0x00);
       },
       "instruction 20 00 00 00 while the chip is busy with a page write"},
      {"Programming Enable right after power-up",
       [](Bench& b) {
         b.PowerUpInReset(0.010);
         b.Isp(0xAC, 0x53, 0x00, 0x00);
       },
       "Programming Enable 10.0 ms after power-up; the chip needs 20 ms"},
      {"ISP high byte before the low byte",
       [](Bench& b) {
         b.EnterIsp();
         // Word 2 gets a low byte and word 3 a high one, so a low byte loaded for another word
         // does not count.
         b.Isp(0x40, 0x00, 0x02, 0x11);
         b.Isp(0x48, 0x00, 0x03, 0x22);
       },
       "high byte of page word 3 loaded before its low byte"},
  };
  ExpectViolations(cases);
}

// A server that reads the host's bytes late knows only that each came between the write and its
// read. A host that kept the data sheets' pauses is never blamed for a late read, whichever of
// its bytes came late; one that left a pause out still is.
TEST(IspTarget, LateReadsBlameOnlyAHostThatLeftAPauseOut) {
  // A null violation means the run must leave none. Blame needs the longest pause the stamps allow
  // to be too short: in the second row that is 6.0 ms, from the earliest the power can have come
  // on to the latest the instruction can have begun.
  const HostMoves cases[] = {
      {"power-up read late, Programming Enable 20 ms after it",
       [](Bench& b) {
         b.Control(0x04);
         b.Wait(0.020);
         // From here on a byte may have been written up to 6 ms before it is read; ReadLate(0)
         // ends that.
         b.ReadLate(0.006);
         b.Control(0x14);
         b.ReadLate(0);
         b.Wait(0.020);
         b.Isp(0xAC, 0x53, 0x00, 0x00);
       },
       nullptr},
      {"power-up and Programming Enable read late together, no pause between them",
       [](Bench& b) {
         b.Control(0x04);
         b.Wait(0.020);
         b.ReadLate(0.006);
         b.Control(0x14);
         b.Isp(0xAC, 0x53, 0x00, 0x00);
       },
       "Programming Enable 6.0 ms after power-up; the chip needs 20 ms"},
      {"page write read late, the next instruction after its 4.5 ms",
       [](Bench& b) {
         b.EnterIsp();
         b.ReadLate(0.003);
         b.Isp(0x4C, 0x00, 0x00, 0x00);
         b.ReadLate(0);
         b.Wait(0.005);
         b.Isp(0x20, 0x00, 0x00, 0x00);
       },
       nullptr},
      {"page write and the next instruction read late together",
       [](Bench& b) {
         b.EnterIsp();
         b.ReadLate(0.003);
         // Both instructions fall within one 3 ms window, which cannot hold the 4.5 ms a page
         // write takes.
         b.Isp(0x4C, 0x00, 0x00, 0x00);
         b.Isp(0x20, 0x00, 0x00, 0x00);
       },
       "instruction 20 00 00 00 while the chip is busy with a page write"},
  };
  ExpectViolations(cases);
}

// Programming Enable with each SCK level held for `steps` host bytes, `gapS` apart: how a host
// reaches a chip on a slow clock.
bool EnableSlowly(Bench& b, int steps, double gapS) {
  std::vector<uint8_t> answers;
  for (uint8_t byte : {0xAC, 0x53, 0x00, 0x00}) {
    for (int bit = 7; bit >= 0; --bit) {
      const uint8_t mosi = (byte >> bit) & 1 ? 0x80 : 0x00;
      // SCK low first, then high, with MOSI steady across both: a 1 bit goes out as 0xC0 and then
      // 0xE1.
      for (uint8_t level : {static_cast<uint8_t>(0x40 | mosi), static_cast<uint8_t>(0x61 | mosi)}) {
        for (int i = 0; i < steps; ++i) {
          std::vector<uint8_t> got = b.Send({level});
          answers.insert(answers.end(), got.begin(), got.end());
          b.Wait(gapS);
        }
      }
    }
  }
  // One answer per high step; the third byte's last one of each bit.
  std::vector<uint8_t> third;
  // Bytes 1 and 2 take 16 bits of `steps` answers each. With two steps, the third byte's first bit
  // is answers[33], the later of its pair, when the chip has had the longest time to see the edge.
  for (int bit = 0; bit < 8; ++bit) third.push_back(answers[(16 + bit) * steps + steps - 1]);
  return Bench::FromBit(third, 0x40, 0) == 0x53;
}

// Each SCK level must last more than two CPU clocks (three from 12 MHz on); a host byte takes at
// least 95 us on the line, so only a chip slower than about 21 kHz loses edges on the plain
// stream, and a host that holds each level longer reaches it.
TEST(IspTarget, SckLevelsShorterThanTwoCpuClocksAreLostAndGarbleTheAnswers) {
  struct Case {
    const char* what;
    ChipKind chip;
    uint8_t low;
    uint32_t clockKhz;
    int steps;
    double gapS;
    bool reached;
    const char* violation;
  };
  const char* const kTiny13At16kHz =
      "SCK high for 0.095 ms; the chip at 16 kHz needs more than 0.125 ms: the edge is lost";
  // At 128 kHz / 8 the chip runs at 16 kHz and two clocks last 0.125 ms. One host byte of 0.095 ms
  // is too short, while two bytes (0.190 ms) or a 0.2 ms gap (0.295 ms) get through. With no
  // external clock fitted the chip stays silent, and no SCK level is blamed.
  const Case cases[] = {
      {"t13 128 kHz / 8, plain stream", ChipKind::kTiny13, 0x6B, 0, 1, 0, false, kTiny13At16kHz},
      {"t13 128 kHz / 8, each level two bytes", ChipKind::kTiny13, 0x6B, 0, 2, 0, true, nullptr},
      {"t13 128 kHz / 8, bytes 0.2 ms apart", ChipKind::kTiny13, 0x6B, 0, 1, 2e-4, true, nullptr},
      {"t13 128 kHz undivided", ChipKind::kTiny13, 0x7B, 0, 1, 0, true, nullptr},
      {"t2313 128 kHz / 8", ChipKind::kTiny2313, 0x66, 0, 1, 0, false,
       "SCK high for 0.095 ms; the chip at 16 kHz needs more than 0.125 ms: the edge is lost"},
      {"t84 128 kHz / 8", ChipKind::kTiny84, 0x64, 0, 1, 0, false,
       "SCK high for 0.095 ms; the chip at 16 kHz needs more than 0.125 ms: the edge is lost"},
      {"t85 PLL 16 MHz", ChipKind::kTiny85, 0xE1, 0, 1, 0, true, nullptr},
      {"t85 external clock of 8 MHz / 8", ChipKind::kTiny85, 0x60, 8000, 1, 0, true, nullptr},
      {"t85 external clock of 100 kHz / 8", ChipKind::kTiny85, 0x60, 100, 1, 0, false,
       "SCK high for 0.095 ms; the chip at 12 kHz needs more than 0.160 ms: the edge is lost"},
      {"t85 external clock, none fitted", ChipKind::kTiny85, 0x60, 0, 1, 0, false, nullptr},
      {"t4313 crystal of 4 MHz", ChipKind::kTiny4313, 0xFF, 4000, 1, 0, true, nullptr},
  };
  for (const Case& c : cases) {
    Config config;
    config.chip = c.chip;
    config.lowFuse = c.low;
    config.clockFittedKhz = c.clockKhz;
    Bench b(config);
    b.PowerUpInReset();
    EXPECT_EQ(EnableSlowly(b, c.steps, c.gapS), c.reached) << c.what;
    const std::vector<std::string> violations = b.device.Violations();
    if (c.violation == nullptr) {
      // The message is built only when the check fails, so front() is never called on an empty
      // list.
      EXPECT_TRUE(violations.empty()) << c.what << ": " << violations.front();
    } else {
      // The whole list is compared: many edges are lost, but a session reports only the first.
      EXPECT_EQ(violations, std::vector<std::string>{c.violation}) << c.what;
    }
  }
}

// At the factory fuses every chip takes the plain stream, however quickly the bytes were read.
TEST(IspTarget, FactoryClockTakesThePlainStreamOnEveryChip) {
  for (const tinysim::ChipFacts& chip : tinysim::AllChips()) {
    Bench b(chip.kind);
    EXPECT_TRUE(b.EnterIsp()) << chip.name;
    EXPECT_EQ(b.IspRead(0x30, 0x00, 0x00), 0x1E) << chip.name;
    EXPECT_TRUE(b.device.Violations().empty()) << chip.name;
  }
}

}  // namespace
}  // namespace tbtest
