// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/hv_target.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>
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

// The chips with a high-voltage serial interface, and how each loads a word into its page buffer.
struct HvChip {
  ChipKind chip;
  std::array<uint8_t, 3> signature;
  uint32_t flashBytes, pageWords;
  bool sevenFrames;
  uint32_t eepromBytes;
};
constexpr HvChip kHvChips[] = {
    {ChipKind::kTiny13, {0x1E, 0x90, 0x07}, 1024, 16, false, 64},
    {ChipKind::kTiny25, {0x1E, 0x91, 0x08}, 2048, 16, false, 128},
    {ChipKind::kTiny45, {0x1E, 0x92, 0x06}, 4096, 32, false, 256},
    {ChipKind::kTiny85, {0x1E, 0x93, 0x0B}, 8192, 32, false, 512},
    {ChipKind::kTiny24, {0x1E, 0x91, 0x0B}, 2048, 16, true, 128},
    {ChipKind::kTiny44, {0x1E, 0x92, 0x07}, 4096, 32, true, 256},
    {ChipKind::kTiny84, {0x1E, 0x93, 0x0C}, 8192, 32, true, 512},
};

const char* Name(ChipKind chip) { return tinysim::FactsOf(chip).name; }

// Five frames: both bytes latched by one PAGEL pulse with BS1 = 1. Seven: the low byte latched
// on its own with BS1 = 0 first.
void LoadWord(Bench& b, uint32_t word, uint8_t low, uint8_t high, bool sevenFrames) {
  b.Frame(word & 0xFF, 0x0C, false);
  b.Frame(low, 0x2C, false);
  if (sevenFrames) {
    b.Frame(0x00, 0x6D, false);
    b.Frame(0x00, 0x6C, false);
  }
  b.Frame(high, 0x3C, false);
  b.Frame(0x00, 0x7D, false);
  b.Frame(0x00, 0x7C, false);
}
void ProgramPage(Bench& b, uint32_t word) {
  b.Frame(static_cast<uint8_t>(word >> 8), 0x1C, false);
  b.Frame(0x00, 0x64, false);
  b.Frame(0x00, 0x6C, false);
  b.Wait(0.010);
}
// One EEPROM byte into the page buffer: its address, its data, and a PAGEL pulse with BS1 = 0.
void LoadEepromByte(Bench& b, uint32_t address, uint8_t value) {
  b.Frame(address & 0xFF, 0x0C, false);
  b.Frame(static_cast<uint8_t>(address >> 8), 0x1C, false);
  b.Frame(value, 0x2C, false);
  b.Frame(0x00, 0x6D, false);
  b.Frame(0x00, 0x6C, false);
}
// The write strobe, then the wait for SDO.
void ProgramEeprom(Bench& b) {
  b.Frame(0x00, 0x64, false);
  b.Frame(0x00, 0x6C, false);
  b.Wait(0.005);
}
uint8_t ReadEepromByte(Bench& b, uint32_t address) {
  b.Frame(0x03, 0x4C, false);
  b.Frame(address & 0xFF, 0x0C, false);
  b.Frame(static_cast<uint8_t>(address >> 8), 0x1C, false);
  b.Frame(0x00, 0x68, false);
  return b.Frame(0x00, 0x6C);
}
uint16_t ReadWord(Bench& b, uint32_t word) {
  b.Frame(0x02, 0x4C, false);
  b.Frame(word & 0xFF, 0x0C, false);
  b.Frame(static_cast<uint8_t>(word >> 8), 0x1C, false);
  b.Frame(0x00, 0x68, false);
  const uint8_t low = b.Frame(0x00, 0x6C);
  b.Frame(0x00, 0x78, false);
  const uint8_t high = b.Frame(0x00, 0x7C);
  return static_cast<uint16_t>(high << 8 | low);
}

TEST(HvTargetEveryChip, ReadsItsSignatureAndWritesTheExtendedFuse) {
  for (const HvChip& c : kHvChips) {
    Bench b(c.chip);
    b.EnterHv();
    for (uint8_t i = 0; i < 3; ++i)
      EXPECT_EQ(HvReadSignature(b, i), c.signature[i]) << Name(c.chip);
    HvWriteConfig(b, 0x40, 0x00, 0x66);
    b.Frame(0x04, 0x4C, false);
    b.Frame(0x00, 0x6A, false);
    // SELFPRGEN is the extended fuse's one bit; the ATtiny13 has no extended fuse.
    EXPECT_EQ(b.Frame(0x00, 0x6E), c.chip == ChipKind::kTiny13 ? 0xFF : 0xFE) << Name(c.chip);
    EXPECT_EQ(HvReadFuse(b, true), c.chip == ChipKind::kTiny13 ? 0xFF : 0xDF) << Name(c.chip);
    EXPECT_TRUE(b.device.Violations().empty()) << Name(c.chip);
  }
}

// The last page in the chip's own word form, read back word by word: the high address frame
// carries the bits above 7 and the last low address the page's own bits.
TEST(HvTargetEveryChip, WritesItsLastPageInItsOwnWordForm) {
  for (const HvChip& c : kHvChips) {
    Bench b(c.chip);
    b.EnterHv();
    const uint32_t first = c.flashBytes / 2 - c.pageWords;
    const std::vector<uint8_t> page = Pattern(2 * c.pageWords, 0x17);
    b.Frame(0x10, 0x4C, false);
    for (uint32_t i = 0; i < c.pageWords; ++i) {
      LoadWord(b, first + i, page[2 * i], page[2 * i + 1], c.sevenFrames);
    }
    ProgramPage(b, first);
    for (uint32_t i = 0; i < c.pageWords; ++i) {
      EXPECT_EQ(ReadWord(b, first + i), page[2 * i + 1] << 8 | page[2 * i])
          << Name(c.chip) << " word " << first + i;
    }
    std::vector<uint8_t> expected(c.flashBytes, 0xFF);
    std::copy(page.begin(), page.end(), expected.end() - static_cast<long>(page.size()));
    EXPECT_EQ(b.device.Flash(), expected) << Name(c.chip);
    EXPECT_TRUE(b.device.Violations().empty()) << Name(c.chip);
  }
}

// The other family's form still fills the word, but it is not the chip's own.
TEST(HvTargetEveryChip, FlagsTheOtherFamilysWordForm) {
  struct Case {
    ChipKind chip;
    bool sevenFrames;
    const char* violation;
  };
  const Case cases[] = {
      {ChipKind::kTiny84, false,
       "page word 3 latched with its low byte in one PAGEL pulse: the ATtiny84 latches the low "
       "byte first (PAGEL with BS1 = 0)"},
      {ChipKind::kTiny85, true,
       "page word 3 low byte latched on its own (PAGEL with BS1 = 0): the ATtiny85 latches a word "
       "in one pulse with BS1 = 1"},
      {ChipKind::kTiny13, true,
       "page word 3 low byte latched on its own (PAGEL with BS1 = 0): the ATtiny13 latches a word "
       "in one pulse with BS1 = 1"},
  };
  for (const Case& c : cases) {
    Bench b(c.chip);
    b.EnterHv();
    b.Frame(0x10, 0x4C, false);
    LoadWord(b, 3, 0x34, 0x12, c.sevenFrames);
    ProgramPage(b, 3);
    EXPECT_EQ(ReadWord(b, 3), 0x1234) << Name(c.chip);
    EXPECT_EQ(b.device.Violations(), std::vector<std::string>{c.violation}) << Name(c.chip);
  }
}

TEST(HvTargetEveryChip, ChipsWithoutOneIgnoreTheFrames) {
  const std::pair<ChipKind, uint8_t> chips[] = {{ChipKind::kTiny2313, 0x64},
                                                {ChipKind::kTiny4313, 0x62}};
  for (const auto& [chip, factoryLow] : chips) {
    Bench b(chip);
    b.EnterHv();
    EXPECT_EQ(HvReadSignature(b, 0), 0x00) << Name(chip);
    HvWriteConfig(b, 0x40, 0x00, 0x64);
    EXPECT_EQ(b.device.LowFuse(), factoryLow) << Name(chip);
  }
}

// At high voltage the EEPROM cell is not erased before a write: a write only clears bits, and
// only a chip erase brings them back. The last page's bytes need the high address frame on the
// 512-byte chips.
TEST(HvTargetEveryChip, EepromWritesOnlyClearBitsUntilAChipErase) {
  for (const HvChip& c : kHvChips) {
    Bench b(c.chip);
    b.EnterHv();
    const uint32_t last = c.eepromBytes - 1;
    // The byte form: the strobe in the frame after the PAGEL pulse.
    b.Frame(0x11, 0x4C, false);
    b.Frame(last & 0xFF, 0x0C, false);
    b.Frame(static_cast<uint8_t>(last >> 8), 0x1C, false);
    b.Frame(0x3C, 0x2C, false);
    b.Frame(0x00, 0x6D, false);
    b.Frame(0x00, 0x64, false);
    b.Frame(0x00, 0x6C, false);
    b.Wait(0.005);
    EXPECT_EQ(ReadEepromByte(b, last), 0x3C) << Name(c.chip);
    // The page form over it, every byte of the last page.
    const uint32_t page = c.eepromBytes - 4;
    b.Frame(0x11, 0x4C, false);
    for (uint32_t i = 0; i < 4; ++i) LoadEepromByte(b, page + i, 0xF0);
    ProgramEeprom(b);
    std::vector<uint8_t> expected(c.eepromBytes, 0xFF);
    std::fill(expected.end() - 4, expected.end(), 0xF0);
    expected.back() = 0x30;
    EXPECT_EQ(b.device.Eeprom(), expected) << Name(c.chip);
    EXPECT_EQ(ReadEepromByte(b, last), 0x30) << Name(c.chip);
    HvErase(b);
    b.Frame(0x11, 0x4C, false);
    LoadEepromByte(b, last, 0xF0);
    ProgramEeprom(b);
    EXPECT_EQ(ReadEepromByte(b, last), 0xF0) << Name(c.chip);
    EXPECT_TRUE(b.device.Violations().empty()) << Name(c.chip);
  }
}

// SDO stays low for the EEPROM write's 4.0 ms, and a frame within it is a violation.
TEST(HvTarget, EepromWriteHoldsSdoLowForItsWriteTime) {
  Bench b(ChipKind::kTiny13);
  b.EnterHv();
  b.Frame(0x11, 0x4C, false);
  LoadEepromByte(b, 0x00, 0x12);
  b.Frame(0x00, 0x64, false);
  b.Frame(0x00, 0x6C, false);
  b.Wait(0.0035);
  EXPECT_EQ(b.Send({0x21})[0] & 0x20, 0);
  b.Frame(0x03, 0x4C, false);
  EXPECT_EQ(b.device.Violations(),
            std::vector<std::string>{"frame 03/4c while the chip is busy with an EEPROM write"});
  b.Wait(0.001);
  EXPECT_EQ(b.Send({0x21})[0] & 0x20, 0x20);
}

}  // namespace
}  // namespace tbtest
