// SPDX-License-Identifier: GPL-3.0-or-later
// The chips' facts and the rules of their memories, seen through the serial and the
// high-voltage interface.
#include "sim/chip_facts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <cstdint>
#include <vector>

#include "sim/device_test_bench.h"

namespace tbtest {
namespace {

// Drives simulated chips with raw four-byte serial instructions, and in two tests through the
// high-voltage interface as well, and checks what comes back against the expected memory rules. A
// test sets up a Config or just names a chip, builds a Bench on it and enters programming mode
// before it sends anything. Writes are followed by a wait or by polling, because the chip is busy
// after each one. Results are read through the protocol where the protocol's view matters, and
// straight from the device where locks or faults would hide them.
TEST(Chip, ConfigPreloadsFlashAndOverridesTheFactoryBytes) {
  Config config;
  config.chip = ChipKind::kTiny2313;
  config.flash = {0x11, 0x22, 0x33};
  config.lowFuse = 0xE4;
  config.highFuse = 0x9F;
  config.lockBits = 0xFE;
  Bench b(config);
  ASSERT_TRUE(b.EnterIsp());
  EXPECT_EQ(IspReadFlash(b, 3), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(b.IspRead(0x50, 0x00, 0x00), 0xE4);
  EXPECT_EQ(b.IspRead(0x58, 0x08, 0x00), 0x9F);
  EXPECT_EQ(b.IspRead(0x58, 0x00, 0x00), 0xFE);
  EXPECT_EQ(b.device.Flash().size(), 2048u);
}

// The low byte ends as 0x0F & 0xF3 = 0x03. The high byte is loaded twice, so the buffer holds 0xF0
// & 0x3C = 0x30, and 0xFF & 0x30 leaves 0x30 in flash.
TEST(Chip, WritesOnlyClearBitsInBufferAndFlash) {
  Config config;
  config.chip = ChipKind::kTiny13;
  config.flash = {0x0F, 0xFF};
  Bench b(config);
  ASSERT_TRUE(b.EnterIsp());
  b.Isp(0x40, 0x00, 0x00, 0xF3);
  b.Isp(0x48, 0x00, 0x00, 0xF0);
  b.Isp(0x48, 0x00, 0x00, 0x3C);  // reloaded: the buffer ANDs
  b.Isp(0x4C, 0x00, 0x00, 0x00);
  // Outlasts the 4.5 ms page write, so the next instruction does not meet a busy chip.
  b.Wait(0.005);
  EXPECT_EQ(b.device.Flash()[0], 0x03);
  EXPECT_EQ(b.device.Flash()[1], 0x30);
  // The buffer was emptied by the page write: an unloaded word leaves flash alone.
  b.Isp(0x4C, 0x00, 0x00, 0x00);
  b.Wait(0.005);
  EXPECT_EQ(b.device.Flash()[1], 0x30);
}

TEST(Chip, EraseRestoresFlashAndLockBitsAndKeepsFuses) {
  Config config;
  config.chip = ChipKind::kTiny13;
  config.flash = Pattern(1024, 0);
  // Differs from the factory 0x6A, so an erase that reset the fuses would show.
  config.lowFuse = 0x7A;
  // Both lock bits are programmed, which must not keep the erase from working.
  config.lockBits = 0xFC;
  Bench b(config);
  ASSERT_TRUE(b.EnterIsp());
  b.Isp(0xAC, 0x80, 0x00, 0x00);
  b.Wait(0.500);
  EXPECT_EQ(b.device.Flash(), std::vector<uint8_t>(1024, 0xFF));
  EXPECT_EQ(b.IspRead(0x58, 0x00, 0x00), 0xFF);
  EXPECT_EQ(b.IspRead(0x50, 0x00, 0x00), 0x7A);
}

TEST(Chip, LockBitsOnlyGoDownAndGuardFusesFlashAndReads) {
  Config config;
  config.chip = ChipKind::kTiny2313;
  config.flash = {0x12, 0x34};
  Bench b(config);
  ASSERT_TRUE(b.EnterIsp());
  b.Isp(0xAC, 0xE0, 0xE0, 0xFE);  // LB1: mode 2
  b.Wait(0.010);
  b.Isp(0xAC, 0xE0, 0xE0, 0xFD);  // LB2 as well; LB1 stays programmed
  b.Wait(0.010);
  EXPECT_EQ(b.IspRead(0x58, 0x00, 0x00), 0xFC);
  b.Isp(0xAC, 0xE0, 0xE0, 0xFF);  // cannot unprogram
  b.Wait(0.010);
  EXPECT_EQ(b.device.LockBits(), 0xFC);
  // An unlocked chip would take 0xE4, so reading back the factory 0x64 proves the refusal.
  b.Isp(0xAC, 0xA0, 0x00, 0xE4);  // fuses are locked
  b.Wait(0.010);
  EXPECT_EQ(b.IspRead(0x50, 0x00, 0x00), 0x64);
  EXPECT_EQ(b.IspRead(0x20, 0x00, 0x00), 0xFF);  // mode 3: flash reads erased
  b.Isp(0x40, 0x00, 0x00, 0x00);
  b.Isp(0x48, 0x00, 0x00, 0x00);
  b.Isp(0x4C, 0x00, 0x00, 0x00);
  b.Wait(0.010);
  // Looks at the memory directly, because a serial read gives 0xFF here whatever the flash holds.
  EXPECT_EQ(b.device.Flash()[0], 0x12);
}

// Whichever lock bit is programmed, LB2 alone included, flash and fuse writes are ignored,
// through either interface; an open chip takes the same writes.
TEST(Chip, AnyProgrammedLockBitStopsFlashAndFuseWrites) {
  struct Case {
    uint8_t lock;
    bool highVoltage;
    bool writes;
  };
  const Case cases[] = {
      {0xFF, false, true}, {0xFE, false, false}, {0xFD, false, false}, {0xFC, false, false},
      {0xFF, true, true},  {0xFE, true, false},  {0xFD, true, false},  {0xFC, true, false},
  };
  const std::vector<uint8_t> page = Pattern(32, 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "lock " << std::hex << int{c.lock}
                                    << (c.highVoltage ? " high voltage" : " ISP"));
    Config config;
    config.chip = ChipKind::kTiny13;
    config.lockBits = c.lock;
    Bench b(config);
    const uint8_t lowBefore = b.device.LowFuse();
    const uint8_t highBefore = b.device.HighFuse();
    if (c.highVoltage) {
      b.EnterHv();
      HvWriteConfig(b, 0x40, 0x7A, 0x64);
      HvWriteConfig(b, 0x40, 0xFB, 0x74);
      HvWriteFlash(b, page);
    } else {
      ASSERT_TRUE(b.EnterIsp());
      b.Isp(0xAC, 0xA0, 0x00, 0x7A);
      b.Wait(0.010);
      b.Isp(0xAC, 0xA8, 0x00, 0xFB);
      b.Wait(0.010);
      IspWriteFlash(b, page);
    }
    EXPECT_EQ(b.device.LowFuse(), c.writes ? 0x7A : lowBefore);
    EXPECT_EQ(b.device.HighFuse(), c.writes ? 0xFB : highBefore);
    EXPECT_EQ(std::vector<uint8_t>(b.device.Flash().begin(), b.device.Flash().begin() + 32),
              c.writes ? page : std::vector<uint8_t>(32, 0xFF));
    EXPECT_TRUE(b.device.Violations().empty());
  }
}

// Each row writes one fuse with `b2` and reads it back with `readB1` and `readB2`. The
// ATtiny2313's high fuse takes 0xFF as 0xDF because bit 5 keeps its 0, and its extended fuse turns
// 0x00 into 0xFE on reading. The ATtiny13's high fuse written as 0x00 also programs RSTDISBL and
// DWEN, yet the read still answers, as the session is already open.
TEST(Chip, FuseWritesKeepSpienAndUnusedBitsReadOne) {
  struct Case {
    ChipKind chip;
    uint8_t b2, value, readB1, readB2, expected;
    const char* what;
  };
  const Case cases[] = {
      {ChipKind::kTiny13, 0xA0, 0xFA, 0x50, 0x00, 0x7A, "t13 low: SPIEN (bit 7) stays programmed"},
      {ChipKind::kTiny13, 0xA8, 0x00, 0x58, 0x08, 0xE0, "t13 high: bits 7..5 unused"},
      {ChipKind::kTiny2313, 0xA8, 0xFF, 0x58, 0x08, 0xDF, "t2313 high: SPIEN (bit 5) stays"},
      {ChipKind::kTiny2313, 0xA0, 0x24, 0x50, 0x00, 0x24, "t2313 low"},
      {ChipKind::kTiny2313, 0xA4, 0x00, 0x50, 0x08, 0xFE, "t2313 extended: bits 7..1 unused"},
  };
  for (const Case& c : cases) {
    Bench b(c.chip);
    ASSERT_TRUE(b.EnterIsp()) << c.what;
    b.Isp(0xAC, c.b2, 0x00, c.value);
    b.Wait(0.010);
    EXPECT_EQ(b.IspRead(c.readB1, c.readB2, 0x00), c.expected) << c.what;
  }
}

TEST(Chip, AddressBitsBeyondTheFlashWrap) {
  Config config;
  config.chip = ChipKind::kTiny13;
  config.flash = {0x5A, 0xA5};
  Bench b(config);
  ASSERT_TRUE(b.EnterIsp());
  EXPECT_EQ(b.IspRead(0x20, 0x02, 0x00), 0x5A);  // word 512 is word 0 on a 512-word chip
  // Word 0xFE00 is 127 times 512, so it wraps to word 0 too; 0x28 reads the high byte where 0x20
  // reads the low one.
  EXPECT_EQ(b.IspRead(0x28, 0xFE, 0x00), 0xA5);
}

TEST(Chip, BusyForTheDataSheetTimesThenReady) {
  struct Case {
    std::array<uint8_t, 4> instruction;
    double busyS;
    const char* what;
  };
  const Case cases[] = {
      {{0x4C, 0x00, 0x00, 0x00}, 0.0045, "page write"},
      {{0xAC, 0x80, 0x00, 0x00}, 0.0090, "chip erase"},
      {{0xAC, 0xA0, 0x00, 0x6A}, 0.0045, "fuse write"},
      {{0xAC, 0xE0, 0xE0, 0xFF}, 0.0045, "lock write"},
      {{0xC0, 0x00, 0x3F, 0x12}, 0.0040, "EEPROM byte write"},
      {{0xC2, 0x00, 0x3C, 0x00}, 0.0040, "EEPROM page write"},
  };
  for (const Case& c : cases) {
    Bench b(ChipKind::kTiny13);
    ASSERT_TRUE(b.EnterIsp());
    const auto& i = c.instruction;
    b.Isp(i[0], i[1], i[2], i[3]);
    b.Wait(c.busyS - 0.0005);
    EXPECT_EQ(b.IspRead(0xF0, 0x00, 0x00) & 0x01, 1) << c.what;
    b.Wait(0.001);
    EXPECT_EQ(b.IspRead(0xF0, 0x00, 0x00) & 0x01, 0) << c.what;
    EXPECT_TRUE(b.device.Violations().empty()) << c.what;
  }
}

TEST(Chip, FusesThatCutOffSerialProgrammingSilenceTheNextEntry) {
  struct Case {
    ChipKind chip;
    uint8_t low, high;
    const char* what;
  };
  const Case cases[] = {
      {ChipKind::kTiny13, 0xEA, 0xFF, "t13 SPIEN unprogrammed"},
      {ChipKind::kTiny13, 0x68, 0xFF, "t13 external clock"},
      {ChipKind::kTiny13, 0x6A, 0xFE, "t13 RSTDISBL"},
      {ChipKind::kTiny2313, 0x64, 0xFF, "t2313 SPIEN unprogrammed"},
      {ChipKind::kTiny2313, 0x6F, 0xDF, "t2313 crystal"},
      {ChipKind::kTiny2313, 0x64, 0x5F, "t2313 DWEN"},
      {ChipKind::kTiny2313, 0x63, 0xDF, "t2313 reserved clock code"},
      {ChipKind::kTiny85, 0x62, 0x5F, "t85 RSTDISBL (high bit 7)"},
      {ChipKind::kTiny85, 0x62, 0x9F, "t85 DWEN (high bit 6)"},
      {ChipKind::kTiny85, 0x62, 0xFF, "t85 SPIEN unprogrammed (high bit 5)"},
      {ChipKind::kTiny85, 0x60, 0xDF, "t85 external clock, none fitted"},
      {ChipKind::kTiny84, 0x6E, 0xDF, "t84 crystal, none fitted"},
      {ChipKind::kTiny84, 0x61, 0xDF, "t84 reserved clock code (the t85's PLL)"},
      {ChipKind::kTiny4313, 0x62, 0x5F, "t4313 DWEN (high bit 7)"},
  };
  for (const Case& c : cases) {
    Config config;
    config.chip = c.chip;
    config.lowFuse = c.low;
    config.highFuse = c.high;
    Bench b(config);
    EXPECT_FALSE(b.EnterIsp()) << c.what;
  }
}

// The chip reports ready only once the write has ended however late it began: a host that polls
// and goes on at the first ready answer is never blamed, however late its bytes were read.
TEST(Chip, APollingHostIsNotBlamedForLateReads) {
  Bench b(ChipKind::kTiny13);
  ASSERT_TRUE(b.EnterIsp());
  b.ReadLate(0.004);
  b.Isp(0xAC, 0x80, 0x00, 0x00);
  b.ReadLate(0);
  // Busy for the 9 ms of the erase from the latest the erase can have come: 13 ms.
  const int busy = b.PollUntilReady(0.0004);
  // With one poll every 0.4 ms, 13 ms holds 32.5 steps, so 33 answers are still busy.
  EXPECT_EQ(busy, 33);
  b.Isp(0x20, 0x00, 0x00, 0x00);
  EXPECT_TRUE(b.device.Violations().empty());
}

TEST(Chip, SignatureFaultReplacesTheChipsOwnInBothProtocols) {
  Config config;
  config.chip = ChipKind::kTiny13;
  config.fault.kind = FaultKind::kSignature;
  // Only the last byte differs from the ATtiny13's own 0x07, so that is the byte both protocols
  // read.
  config.fault.signature = {0x1E, 0x90, 0x0A};
  Bench isp(config);
  ASSERT_TRUE(isp.EnterIsp());
  EXPECT_EQ(isp.IspRead(0x30, 0x00, 0x02), 0x0A);
  Bench hv(config);
  hv.EnterHv();
  EXPECT_EQ(HvReadSignature(hv, 2), 0x0A);
}

TEST(Chip, StaysBusyFaultNeverReportsReadyButWrites) {
  Config config;
  config.chip = ChipKind::kTiny13;
  config.fault.kind = FaultKind::kStaysBusy;
  Bench b(config);
  ASSERT_TRUE(b.EnterIsp());
  b.Isp(0x40, 0x00, 0x00, 0x12);
  b.Isp(0x48, 0x00, 0x00, 0x34);
  b.Isp(0x4C, 0x00, 0x00, 0x00);
  b.Wait(1.0);
  // The result equals the limit of 5: every poll was answered busy, a full second after a 4.5 ms
  // write.
  EXPECT_EQ(b.PollUntilReady(0.01, 5), 5);
  EXPECT_EQ(b.device.Flash()[0], 0x12);
  EXPECT_EQ(b.device.Flash()[1], 0x34);

  Bench hv(config);
  hv.EnterHv();
  HvWriteConfig(hv, 0x40, 0x6B, 0x64);
  hv.Wait(1.0);
  EXPECT_EQ(HvReadFuse(hv, false), 0x00);  // SDO held low
  // The fault hides the fuse from the interface, so the device itself shows that the write took
  // effect.
  EXPECT_EQ(hv.device.LowFuse(), 0x6B);
}

// What each chip's data sheet gives, written out here apart from the simulator's own table.
struct SheetRow {
  ChipKind chip;
  std::array<uint8_t, 3> signature;
  uint32_t flashBytes, pageWords;
  uint8_t low, high, extended;  // factory values as read
  bool hvSerial;
  uint32_t eepromBytes;
  uint8_t eesaveLow, eesaveHigh;  // the factory fuses with EESAVE programmed
};
constexpr SheetRow kSheets[] = {
    {ChipKind::kTiny13, {0x1E, 0x90, 0x07}, 1024, 16, 0x6A, 0xFF, 0xFF, true, 64, 0x2A, 0xFF},
    {ChipKind::kTiny2313, {0x1E, 0x91, 0x0A}, 2048, 16, 0x64, 0xDF, 0xFF, false, 128, 0x64, 0x9F},
    {ChipKind::kTiny25, {0x1E, 0x91, 0x08}, 2048, 16, 0x62, 0xDF, 0xFF, true, 128, 0x62, 0xD7},
    {ChipKind::kTiny45, {0x1E, 0x92, 0x06}, 4096, 32, 0x62, 0xDF, 0xFF, true, 256, 0x62, 0xD7},
    {ChipKind::kTiny85, {0x1E, 0x93, 0x0B}, 8192, 32, 0x62, 0xDF, 0xFF, true, 512, 0x62, 0xD7},
    {ChipKind::kTiny24, {0x1E, 0x91, 0x0B}, 2048, 16, 0x62, 0xDF, 0xFF, true, 128, 0x62, 0xD7},
    {ChipKind::kTiny44, {0x1E, 0x92, 0x07}, 4096, 32, 0x62, 0xDF, 0xFF, true, 256, 0x62, 0xD7},
    {ChipKind::kTiny84, {0x1E, 0x93, 0x0C}, 8192, 32, 0x62, 0xDF, 0xFF, true, 512, 0x62, 0xD7},
    {ChipKind::kTiny4313, {0x1E, 0x92, 0x0D}, 4096, 32, 0x62, 0xDF, 0xFF, false, 256, 0x62, 0x9F},
};

const char* Name(ChipKind chip) { return tinysim::FactsOf(chip).name; }

TEST(EveryChip, HasOneRowUnderItsOwnOptionAndKind) {
  ASSERT_EQ(tinysim::AllChips().size(), std::size(kSheets));
  for (const SheetRow& row : kSheets) {
    const tinysim::ChipFacts& facts = tinysim::FactsOf(row.chip);
    EXPECT_EQ(facts.kind, row.chip) << Name(row.chip);
    EXPECT_EQ(tinysim::ParseChip(facts.option), row.chip) << Name(row.chip);
  }
}

TEST(EveryChip, SerialProgrammingReadsItsIdentityAndFactoryFuses) {
  for (const SheetRow& row : kSheets) {
    Bench b(row.chip);
    ASSERT_TRUE(b.EnterIsp()) << Name(row.chip);
    for (uint8_t i = 0; i < 3; ++i) {
      EXPECT_EQ(b.IspRead(0x30, 0x00, i), row.signature[i]) << Name(row.chip) << " byte " << +i;
    }
    EXPECT_EQ(b.IspRead(0x50, 0x00, 0x00), row.low) << Name(row.chip);
    EXPECT_EQ(b.IspRead(0x58, 0x08, 0x00), row.high) << Name(row.chip);
    EXPECT_EQ(b.IspRead(0x50, 0x08, 0x00), row.extended) << Name(row.chip);
    EXPECT_EQ(b.IspRead(0x58, 0x00, 0x00), 0xFF) << Name(row.chip);
    EXPECT_EQ(b.device.Flash().size(), row.flashBytes) << Name(row.chip);
    EXPECT_TRUE(b.device.Violations().empty()) << Name(row.chip);
  }
}

// The address bits of the last page: B2 carries the word address above bit 7 and the load's B3
// only the offset within the page, so a chip that decodes too few bits writes the wrong page.
TEST(EveryChip, SerialProgrammingLoadsAndWritesItsLastPage) {
  for (const SheetRow& row : kSheets) {
    Bench b(row.chip);
    ASSERT_TRUE(b.EnterIsp()) << Name(row.chip);
    const uint32_t first = row.flashBytes / 2 - row.pageWords;
    const std::vector<uint8_t> page = Pattern(2 * row.pageWords, 0x31);
    for (uint32_t i = 0; i < row.pageWords; ++i) {
      b.Isp(0x40, 0x00, static_cast<uint8_t>(i), page[2 * i]);
      b.Isp(0x48, 0x00, static_cast<uint8_t>(i), page[2 * i + 1]);
    }
    b.Isp(0x4C, static_cast<uint8_t>(first >> 8), static_cast<uint8_t>(first & 0xFF), 0x00);
    b.Wait(0.005);
    std::vector<uint8_t> expected(row.flashBytes, 0xFF);
    std::copy(page.begin(), page.end(), expected.end() - static_cast<long>(page.size()));
    EXPECT_EQ(b.device.Flash(), expected) << Name(row.chip);
    std::vector<uint8_t> read;
    for (uint32_t w = first; w < first + row.pageWords; ++w) {
      read.push_back(b.IspRead(0x20, static_cast<uint8_t>(w >> 8), w & 0xFF));
      read.push_back(b.IspRead(0x28, static_cast<uint8_t>(w >> 8), w & 0xFF));
    }
    EXPECT_EQ(read, page) << Name(row.chip);
    EXPECT_TRUE(b.device.Violations().empty()) << Name(row.chip);
  }
}

// Extended fuse: SELFPRGEN in bit 0, the rest unused; the ATtiny13 has none and reads 0xFF.
// Lock: LB1 written stops a page write, on every chip.
TEST(EveryChip, SerialProgrammingWritesTheExtendedFuseAndTheLockBits) {
  for (const SheetRow& row : kSheets) {
    Bench b(row.chip);
    ASSERT_TRUE(b.EnterIsp()) << Name(row.chip);
    b.Isp(0xAC, 0xA4, 0x00, 0x00);
    b.Wait(0.005);
    const bool hasExtended = row.chip != ChipKind::kTiny13;
    EXPECT_EQ(b.IspRead(0x50, 0x08, 0x00), hasExtended ? 0xFE : 0xFF) << Name(row.chip);
    b.Isp(0xAC, 0xE0, 0x00, 0xFE);
    b.Wait(0.005);
    EXPECT_EQ(b.IspRead(0x58, 0x00, 0x00), 0xFE) << Name(row.chip);
    b.Isp(0x40, 0x00, 0x00, 0x00);
    b.Isp(0x4C, 0x00, 0x00, 0x00);
    b.Wait(0.005);
    EXPECT_EQ(b.device.Flash()[0], 0xFF) << Name(row.chip);
    EXPECT_TRUE(b.device.Violations().empty()) << Name(row.chip);
  }
}

// EEPROM addresses: B2 carries the bits above 7, so the last bytes of the larger chips sit
// where a chip that decodes only B3 would not write them; one more wraps to address 0.
TEST(EveryChip, SerialProgrammingWritesItsLastEepromBytesAndErasesEachFirst) {
  const auto high = [](uint32_t address) { return static_cast<uint8_t>(address >> 8); };
  const auto low = [](uint32_t address) { return static_cast<uint8_t>(address & 0xFF); };
  for (const SheetRow& row : kSheets) {
    Config config = Bench::WithChip(row.chip);
    config.eeprom = {0x77};
    Bench b(config);
    ASSERT_TRUE(b.EnterIsp()) << Name(row.chip);
    ASSERT_EQ(b.device.Eeprom().size(), row.eepromBytes) << Name(row.chip);
    const uint32_t last = row.eepromBytes - 1;
    // A byte write sets bits as well as clearing them: the cell erases itself.
    for (uint8_t value : {0x0F, 0xF0}) {
      b.Isp(0xC0, high(last), low(last), value);
      // Busy for its 4.0 ms (4.5 on the ATtiny4313), then ready.
      b.Wait(0.0035);
      EXPECT_EQ(b.IspRead(0xF0, 0x00, 0x00) & 0x01, 1) << Name(row.chip);
      b.Wait(0.0011);
      EXPECT_EQ(b.IspRead(0xF0, 0x00, 0x00) & 0x01, 0) << Name(row.chip);
      EXPECT_EQ(b.IspRead(0xA0, high(last), low(last)), value) << Name(row.chip);
    }
    // The last page, then a second write of only its middle bytes: the others stay.
    const uint32_t page = row.eepromBytes - 4;
    for (uint8_t i = 0; i < 4; ++i) b.Isp(0xC1, 0x00, i, static_cast<uint8_t>(0x31 + i));
    b.Isp(0xC2, high(page), low(page), 0x00);
    b.PollUntilReady(0.001);
    b.Isp(0xC1, 0x00, 0x01, 0xC8);
    b.Isp(0xC1, 0x00, 0x02, 0x8C);
    b.Isp(0xC2, high(page), low(page), 0x00);
    b.PollUntilReady(0.001);
    const std::vector<uint8_t> lastPage{0x31, 0xC8, 0x8C, 0x34};
    std::vector<uint8_t> read;
    for (uint32_t a = page; a <= last; ++a) read.push_back(b.IspRead(0xA0, high(a), low(a)));
    EXPECT_EQ(read, lastPage) << Name(row.chip);
    std::vector<uint8_t> expected(row.eepromBytes, 0xFF);
    expected[0] = 0x77;
    std::copy(lastPage.begin(), lastPage.end(), expected.end() - 4);
    EXPECT_EQ(b.device.Eeprom(), expected) << Name(row.chip);
    const uint32_t past = row.eepromBytes;
    EXPECT_EQ(b.IspRead(0xA0, high(past), low(past)), 0x77) << Name(row.chip);
    EXPECT_TRUE(b.device.Violations().empty()) << Name(row.chip);
  }
}

// EESAVE sits in a different fuse bit per family; it acts as soon as it is written.
TEST(EveryChip, ChipEraseClearsTheEepromUnlessEesaveIsProgrammed) {
  enum class Eesave { kUnprogrammed, kAtStart, kWrittenBefore };
  for (const SheetRow& row : kSheets) {
    for (Eesave eesave : {Eesave::kUnprogrammed, Eesave::kAtStart, Eesave::kWrittenBefore}) {
      Config config = Bench::WithChip(row.chip);
      const std::vector<uint8_t> data = Pattern(row.eepromBytes, 0x40);
      config.eeprom = data;
      config.flash = {0x12, 0x34};
      if (eesave == Eesave::kAtStart) {
        config.lowFuse = row.eesaveLow;
        config.highFuse = row.eesaveHigh;
      }
      Bench b(config);
      ASSERT_TRUE(b.EnterIsp()) << Name(row.chip);
      if (eesave == Eesave::kWrittenBefore) {
        b.Isp(0xAC, 0xA0, 0x00, row.eesaveLow);
        b.Wait(0.005);
        b.Isp(0xAC, 0xA8, 0x00, row.eesaveHigh);
        b.Wait(0.005);
      }
      b.Isp(0xAC, 0x80, 0x00, 0x00);
      b.Wait(0.010);
      const bool kept = eesave != Eesave::kUnprogrammed;
      EXPECT_EQ(b.device.Eeprom(), kept ? data : std::vector<uint8_t>(row.eepromBytes, 0xFF))
          << Name(row.chip) << " EESAVE case " << static_cast<int>(eesave);
      EXPECT_EQ(b.device.Flash()[0], 0xFF) << Name(row.chip);
      EXPECT_TRUE(b.device.Violations().empty()) << Name(row.chip);
    }
  }
}

// LB1 stops EEPROM writes as it stops flash writes; LB2 hides the EEPROM from reads.
TEST(Chip, LockBitsGuardTheEepromAsTheFlash) {
  struct Case {
    uint8_t lock;
    uint8_t read;     // what the host reads at address 0 after its write
    uint8_t content;  // what the EEPROM holds there
  };
  const Case cases[] = {{0xFF, 0x5A, 0x5A}, {0xFE, 0x12, 0x12}, {0xFC, 0xFF, 0x12}};
  for (const Case& c : cases) {
    Config config = Bench::WithChip(ChipKind::kTiny85);
    config.eeprom = {0x12};
    config.lockBits = c.lock;
    Bench b(config);
    ASSERT_TRUE(b.EnterIsp());
    b.Isp(0xC0, 0x00, 0x00, 0x5A);
    b.Wait(0.005);
    EXPECT_EQ(b.IspRead(0xA0, 0x00, 0x00), c.read) << "lock " << +c.lock;
    EXPECT_EQ(b.device.Eeprom()[0], c.content) << "lock " << +c.lock;
  }
}

}  // namespace
}  // namespace tbtest
