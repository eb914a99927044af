// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace tbtest {

using tinysim::ChipKind;
using tinysim::Config;
using tinysim::Device;
using tinysim::Event;
using tinysim::FaultKind;

// Drives a Device the way the host's streams do, with a clock the test moves by hand.
class Bench {
 public:
  explicit Bench(Config config = {}) : device(config) {}
  explicit Bench(ChipKind chip) : device(WithChip(chip)) {}

  static Config WithChip(ChipKind chip) {
    Config config;
    config.chip = chip;
    return config;
  }

  std::vector<uint8_t> Send(const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> answers;
    for (uint8_t byte : bytes) device.Receive(byte, tinysim::Stamp{now, now + readLate}, answers);
    return answers;
  }
  void Wait(double seconds) { now += seconds; }
  // A server descheduled for a while reads what the host wrote at `now` only this much later.
  void ReadLate(double seconds) { readLate = seconds; }

  void Control(uint8_t value) { Send({static_cast<uint8_t>((value ^ 0x18) | 0x02), 0x00}); }

  // One ISP byte with a reply in each clock-high step, so every bit the chip shifts out shows.
  uint8_t IspByte(uint8_t value) {
    std::vector<uint8_t> bytes;
    for (int bit = 7; bit >= 0; --bit) {
      uint8_t mosi = (value >> bit) & 1 ? 0x80 : 0x00;
      bytes.push_back(0x40 | mosi);
      bytes.push_back(0x61 | mosi);
    }
    return FromBit(Send(bytes), 0x40, 0);
  }
  // The four bytes the chip shifted out during a four-byte instruction.
  std::array<uint8_t, 4> Isp(uint8_t b1, uint8_t b2, uint8_t b3, uint8_t b4 = 0) {
    return {IspByte(b1), IspByte(b2), IspByte(b3), IspByte(b4)};
  }
  uint8_t IspRead(uint8_t b1, uint8_t b2, uint8_t b3) { return Isp(b1, b2, b3)[3]; }

  // The host's ISP entry: reset, power, 20 ms, Programming Enable; true on the 0x53 echo.
  bool EnterIsp() {
    Control(0x04);
    Wait(0.020);
    Control(0x14);
    Wait(0.020);
    return Isp(0xAC, 0x53, 0x00, 0x00)[2] == 0x53;
  }
  // Polls RDY/BSY with a pause between polls; the number of busy answers before ready.
  int PollUntilReady(double pauseS, int limit = 100) {
    for (int busy = 0; busy < limit; ++busy) {
      if ((IspRead(0xF0, 0x00, 0x00) & 0x01) == 0) return busy;
      Wait(pauseS);
    }
    return limit;
  }

  void EnterHv() {
    Control(0x00);
    Wait(0.020);
    Control(0x14);
    Wait(0.020);
    Send({0x10, 0x00, 0x10, 0x00, 0x10, 0x00, 0x10, 0x00, 0x10, 0x00, 0x10, 0x00});
    Control(0x18);
    Wait(0.010);
  }
  // One 11-bit frame as the host clocks it; the SDO byte from replies 2 to 9.
  uint8_t Frame(uint8_t sdi, uint8_t sii, bool readBack = true) {
    std::vector<uint8_t> bytes;
    auto bit = [&](bool d, bool i) {
      uint8_t lines = static_cast<uint8_t>(0x20 | (d ? 0x80 : 0) | (i ? 0x40 : 0));
      bytes.push_back(lines | (readBack ? 0x01 : 0x00));
      bytes.push_back(lines | 0x10);
    };
    bit(false, false);
    for (int b = 7; b >= 0; --b) bit((sdi >> b) & 1, (sii >> b) & 1);
    bit(false, false);
    bit(false, false);
    std::vector<uint8_t> answers = Send(bytes);
    if (!readBack) return 0;
    EXPECT_EQ(answers.size(), 11u);
    return FromBit(answers, 0x20, 1);
  }

  // Eight answer bits from `first` on, most significant first.
  static uint8_t FromBit(const std::vector<uint8_t>& answers, uint8_t mask, size_t first) {
    uint8_t value = 0;
    for (size_t i = first; i < first + 8 && i < answers.size(); ++i) {
      value = static_cast<uint8_t>((value << 1) | ((answers[i] & mask) ? 1 : 0));
    }
    return value;
  }

  size_t Count(Event::Kind kind) const {
    const auto& events = device.Events();
    return static_cast<size_t>(std::count_if(events.begin(), events.end(),
                                             [&](const Event& e) { return e.kind == kind; }));
  }

  Device device;
  double now = 0;
  double readLate = 0;
};

// --- the host's operations in the high-voltage protocol ---

uint8_t HvReadSignature(Bench& b, uint8_t index) {
  b.Frame(0x08, 0x4C);
  b.Frame(index, 0x0C);
  b.Frame(0x00, 0x68);
  return b.Frame(0x00, 0x6C);
}
uint8_t HvReadCalibration(Bench& b) {
  b.Frame(0x08, 0x4C);
  b.Frame(0x00, 0x0C);
  b.Frame(0x00, 0x78);
  return b.Frame(0x00, 0x7C);
}
uint8_t HvReadLock(Bench& b) {
  b.Frame(0x04, 0x4C);
  b.Frame(0x00, 0x78);
  return b.Frame(0x00, 0x7C);
}
uint8_t HvReadFuse(Bench& b, bool high) {
  b.Frame(0x04, 0x4C);
  b.Frame(0x00, high ? 0x7A : 0x68);
  return b.Frame(0x00, high ? 0x7E : 0x6C);
}
void HvWriteConfig(Bench& b, uint8_t command, uint8_t value, uint8_t strobe) {
  b.Frame(command, 0x4C, false);
  b.Frame(value, 0x2C, false);
  b.Frame(0x00, strobe, false);
  b.Frame(0x00, strobe | 0x08, false);
  b.Wait(0.010);
}
void HvErase(Bench& b) {
  b.Frame(0x80, 0x4C, false);
  b.Frame(0x00, 0x64, false);
  b.Frame(0x00, 0x6C, false);
  b.Wait(0.500);
}
void HvWriteFlash(Bench& b, const std::vector<uint8_t>& image) {
  b.Frame(0x10, 0x4C, false);
  for (size_t i = 0; i < image.size(); i += 2) {
    uint32_t w = static_cast<uint32_t>(i / 2);
    b.Frame(w & 0xFF, 0x0C, false);
    b.Frame(image[i], 0x2C, false);
    b.Frame(image[i + 1], 0x3C, false);
    b.Frame(0x00, 0x7D, false);
    b.Frame(0x00, 0x7C, false);
    if ((i & 31) == 30 || i + 2 == image.size()) {
      b.Frame(static_cast<uint8_t>(w >> 8), 0x1C, false);
      b.Frame(0x00, 0x64, false);
      b.Frame(0x00, 0x6C, true);
      b.Wait(0.010);
    }
  }
}
std::vector<uint8_t> HvReadFlash(Bench& b, uint32_t words) {
  std::vector<uint8_t> data;
  b.Frame(0x02, 0x4C, false);
  for (uint32_t w = 0; w < words; ++w) {
    b.Frame(w & 0xFF, 0x0C, false);
    b.Frame(static_cast<uint8_t>(w >> 8), 0x1C, false);
    b.Frame(0x00, 0x68, false);
    b.Frame(0x00, 0x68, false);
    data.push_back(b.Frame(0x00, 0x6C));
    b.Frame(0x00, 0x78, false);
    data.push_back(b.Frame(0x00, 0x7C));
  }
  return data;
}

// --- the host's flash operations in ISP ---

void IspWriteFlash(Bench& b, const std::vector<uint8_t>& image) {
  for (size_t i = 0; i < image.size(); i += 2) {
    uint32_t w = static_cast<uint32_t>(i / 2);
    b.Isp(0x40, 0x00, w & 0xFF, image[i]);
    b.Isp(0x48, 0x00, w & 0xFF, image[i + 1]);
    if ((i & 31) == 30 || i + 2 == image.size()) {
      b.Isp(0x4C, static_cast<uint8_t>(w >> 8), w & 0xFF, 0x00);
      b.Wait(0.001);
      b.PollUntilReady(0.001);
    }
  }
}
std::vector<uint8_t> IspReadFlash(Bench& b, uint32_t words) {
  std::vector<uint8_t> data;
  for (uint32_t w = 0; w < words; ++w) {
    data.push_back(b.IspRead(0x20, static_cast<uint8_t>(w >> 8), w & 0xFF));
    data.push_back(b.IspRead(0x28, static_cast<uint8_t>(w >> 8), w & 0xFF));
  }
  return data;
}

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + 7 * i);
  return bytes;
}

bool HasViolation(const Device& device, const std::string& part) {
  for (const std::string& text : device.Violations()) {
    if (text.find(part) != std::string::npos) return true;
  }
  return false;
}

// ===================== the adapter =====================

TEST(DeviceAdapter, ControlBytesCarryTheirValueAndDrawNoAnswer) {
  Bench b;
  EXPECT_TRUE(b.Send({0x1E, 0x00, 0x0E, 0x00, 0x1A, 0x00, 0x02, 0x00}).empty());
  std::vector<uint8_t> values;
  for (const Event& e : b.device.Events()) {
    if (e.kind == Event::Kind::kControl) values.push_back(e.bytes[0]);
  }
  EXPECT_EQ(values, (std::vector<uint8_t>{0x04, 0x14, 0x00, 0x18}));
}

TEST(DeviceAdapter, OnlyPinBytesWithBit0AreAnsweredOneByteEach) {
  Bench b;
  EXPECT_TRUE(b.Send({0x00, 0x40, 0x60, 0xE0}).empty());
  EXPECT_EQ(b.Send({0x01, 0x61, 0xFD}).size(), 3u);
}

TEST(DeviceAdapter, NoiseStaysOutOfBits6And5AndFillsTheOthers) {
  Bench b;
  b.Control(0x10);  // powered and running: neither output is driven
  std::vector<uint8_t> answers = b.Send(std::vector<uint8_t>(512, 0x01));
  uint8_t seen = 0;
  for (uint8_t a : answers) {
    EXPECT_EQ(a & 0x60, 0);
    seen |= a;
  }
  EXPECT_EQ(seen, 0x9F);
}

TEST(DeviceAdapter, NoiseFollowsTheSeed) {
  auto run = [](uint64_t seed) {
    Config config;
    config.noiseSeed = seed;
    Bench b(config);
    return b.Send(std::vector<uint8_t>(64, 0x01));
  };
  EXPECT_EQ(run(7), run(7));
  EXPECT_NE(run(7), run(8));
}

TEST(DeviceAdapter, TargetOutputsReadLowWithoutPower) {
  Bench b;
  b.Control(0x04);
  EXPECT_EQ(b.Isp(0xAC, 0x53, 0x00, 0x00), (std::array<uint8_t, 4>{0, 0, 0, 0}));
}

// ===================== chip-level faults =====================

TEST(DeviceFault, SilentAnswersNothing) {
  Config config;
  config.fault.kind = FaultKind::kSilent;
  Bench b(config);
  EXPECT_TRUE(b.Send({0x01, 0x61, 0x1E, 0x00}).empty());
}

TEST(DeviceFault, EchoSendsEveryHostByteBeforeItsAnswer) {
  Config config;
  config.fault.kind = FaultKind::kEcho;
  Bench b(config);
  std::vector<uint8_t> answers = b.Send({0x1E, 0x00, 0x01});
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0], 0x1E);
  EXPECT_EQ(answers[1], 0x00);
  EXPECT_EQ(answers[2], 0x01);
  EXPECT_EQ(answers[3] & 0x60, 0);
}

TEST(DeviceFault, DoubleAnswerGivesTwoBytesWithTheSameLineLevels) {
  Config config;
  config.fault.kind = FaultKind::kDoubleAnswer;
  config.chip = ChipKind::kTiny13;
  Bench b(config);
  b.Control(0x04);
  b.Wait(0.020);
  b.Control(0x14);
  b.Wait(0.020);
  b.IspByte(0xAC);
  b.IspByte(0x53);
  // Byte 3 carries the 0x53 echo: every bit arrives twice.
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 8; ++i) bytes.insert(bytes.end(), {0x40, 0x61});
  std::vector<uint8_t> answers = b.Send(bytes);
  ASSERT_EQ(answers.size(), 16u);
  uint8_t value = 0;
  for (size_t i = 0; i < 16; i += 2) {
    EXPECT_EQ(answers[i] & 0x60, answers[i + 1] & 0x60);
    value = static_cast<uint8_t>((value << 1) | ((answers[i] & 0x40) ? 1 : 0));
  }
  EXPECT_EQ(value, 0x53);
}

TEST(DeviceFault, NoTargetLeavesTheOutputsLowButTheAdapterAnswers) {
  Config config;
  config.fault.kind = FaultKind::kNoTarget;
  config.chip = ChipKind::kTiny13;
  Bench isp(config);
  EXPECT_FALSE(isp.EnterIsp());
  Bench hv(config);
  hv.EnterHv();
  EXPECT_EQ(HvReadSignature(hv, 0), 0x00);
  EXPECT_EQ(hv.Send({0x21}).size(), 1u);
}

TEST(DeviceFault, SignatureReplacesTheChipsOwnInBothProtocols) {
  Config config;
  config.chip = ChipKind::kTiny13;
  config.fault.kind = FaultKind::kSignature;
  config.fault.signature = {0x1E, 0x90, 0x0A};
  Bench isp(config);
  ASSERT_TRUE(isp.EnterIsp());
  EXPECT_EQ(isp.IspRead(0x30, 0x00, 0x02), 0x0A);
  Bench hv(config);
  hv.EnterHv();
  EXPECT_EQ(HvReadSignature(hv, 2), 0x0A);
}

TEST(DeviceFault, StaysBusyNeverReportsReadyButWrites) {
  Config config;
  config.chip = ChipKind::kTiny13;
  config.fault.kind = FaultKind::kStaysBusy;
  Bench b(config);
  ASSERT_TRUE(b.EnterIsp());
  b.Isp(0x40, 0x00, 0x00, 0x12);
  b.Isp(0x48, 0x00, 0x00, 0x34);
  b.Isp(0x4C, 0x00, 0x00, 0x00);
  b.Wait(1.0);
  EXPECT_EQ(b.PollUntilReady(0.01, 5), 5);
  EXPECT_EQ(b.device.Flash()[0], 0x12);
  EXPECT_EQ(b.device.Flash()[1], 0x34);

  Bench hv(config);
  hv.EnterHv();
  HvWriteConfig(hv, 0x40, 0x6B, 0x64);
  hv.Wait(1.0);
  EXPECT_EQ(HvReadFuse(hv, false), 0x00);  // SDO held low
  EXPECT_EQ(hv.device.LowFuse(), 0x6B);
}

// ===================== ISP =====================

TEST(DeviceIsp, ProgrammingEnableEchoes53InTheThirdByteOnBothChips) {
  for (ChipKind chip : {ChipKind::kTiny13, ChipKind::kTiny2313}) {
    Bench b(chip);
    b.Control(0x04);
    b.Wait(0.020);
    b.Control(0x14);
    b.Wait(0.020);
    std::array<uint8_t, 4> out = b.Isp(0xAC, 0x53, 0x00, 0x00);
    EXPECT_EQ(out[1], 0x00);
    EXPECT_EQ(out[2], 0x53);
    // Enabled, the chip echoes the byte before in bytes 2 to 4, and byte 4 of a read is data.
    uint8_t signature1 = chip == ChipKind::kTiny13 ? 0x90 : 0x91;
    EXPECT_EQ(b.Isp(0x30, 0x00, 0x01, 0x00),
              (std::array<uint8_t, 4>{0x00, 0x30, 0x00, signature1}));
    EXPECT_EQ(b.Isp(0xAC, 0x53, 0x77, 0x00), (std::array<uint8_t, 4>{0x00, 0xAC, 0x53, 0x77}));
  }
}

TEST(DeviceIsp, NoEchoUnlessPoweredWithResetHeldLow) {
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
      b.Wait(0.020);
    }
    EXPECT_NE(b.Isp(0xAC, 0x53, 0x00, 0x00)[2], 0x53) << c.what;
  }
}

TEST(DeviceIsp, BytesAreCountedFromResetSoASlippedBitNeedsAResetPulse) {
  Bench b(ChipKind::kTiny13);
  b.Control(0x04);
  b.Wait(0.020);
  b.Control(0x14);
  b.Wait(0.020);
  b.Send({0x40, 0x60});  // one stray clock pulse
  EXPECT_NE(b.Isp(0xAC, 0x53, 0x00, 0x00)[2], 0x53);
  b.Control(0x10);  // RESET pulse
  b.Control(0x14);
  EXPECT_EQ(b.Isp(0xAC, 0x53, 0x00, 0x00)[2], 0x53);
}

TEST(DeviceIsp, ResetHighEndsProgrammingAndReentryNeedsANewEnable) {
  Bench b(ChipKind::kTiny13);
  ASSERT_TRUE(b.EnterIsp());
  EXPECT_EQ(b.IspRead(0x30, 0x00, 0x00), 0x1E);
  b.Control(0x10);
  b.Wait(0.001);
  b.Control(0x14);
  EXPECT_EQ(b.IspRead(0x30, 0x00, 0x00), 0x00);
  EXPECT_EQ(b.Isp(0xAC, 0x53, 0x00, 0x00)[2], 0x53);
  EXPECT_EQ(b.IspRead(0x30, 0x00, 0x00), 0x1E);
}

TEST(DeviceIsp, ReadsIdentityAndConfigurationOfBothChips) {
  struct Case {
    ChipKind chip;
    uint8_t b1, b2, b3;
    uint8_t expected;
    const char* what;
  };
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
    ASSERT_TRUE(b.EnterIsp()) << c.what;
    EXPECT_EQ(b.IspRead(c.b1, c.b2, c.b3), c.expected) << c.what;
  }
}

TEST(DeviceIsp, ConfigPreloadsFlashAndOverridesTheFactoryBytes) {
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

TEST(DeviceIsp, PageWriteStoresTheBufferAndReadsBack) {
  Bench b(ChipKind::kTiny13);
  ASSERT_TRUE(b.EnterIsp());
  std::vector<uint8_t> image = Pattern(68, 3);  // two full pages and one word
  IspWriteFlash(b, image);
  EXPECT_EQ(IspReadFlash(b, 34), image);
  EXPECT_EQ(b.device.Flash()[68], 0xFF);
  EXPECT_TRUE(b.device.Violations().empty());
}

TEST(DeviceIsp, ThePageWrittenIsTheOneTheWriteNames) {
  Bench b(ChipKind::kTiny2313);
  ASSERT_TRUE(b.EnterIsp());
  b.Isp(0x40, 0x00, 0x03, 0xA1);  // word 3 within the page
  b.Isp(0x48, 0x00, 0x03, 0xB2);
  b.Isp(0x4C, 0x03, 0x25, 0x00);  // word 0x325: page 0x320, the address bits wrap to 0x320
  EXPECT_EQ(b.device.Flash()[2 * 0x323], 0xA1);
  EXPECT_EQ(b.device.Flash()[2 * 0x323 + 1], 0xB2);
  EXPECT_EQ(b.device.Flash()[6], 0xFF);
}

TEST(DeviceIsp, WritesOnlyClearBitsInBufferAndFlash) {
  Config config;
  config.chip = ChipKind::kTiny13;
  config.flash = {0x0F, 0xFF};
  Bench b(config);
  ASSERT_TRUE(b.EnterIsp());
  b.Isp(0x40, 0x00, 0x00, 0xF3);
  b.Isp(0x48, 0x00, 0x00, 0xF0);
  b.Isp(0x48, 0x00, 0x00, 0x3C);  // reloaded: the buffer ANDs
  b.Isp(0x4C, 0x00, 0x00, 0x00);
  b.Wait(0.005);
  EXPECT_EQ(b.device.Flash()[0], 0x03);
  EXPECT_EQ(b.device.Flash()[1], 0x30);
  // The buffer was emptied by the page write: an unloaded word leaves flash alone.
  b.Isp(0x4C, 0x00, 0x00, 0x00);
  b.Wait(0.005);
  EXPECT_EQ(b.device.Flash()[1], 0x30);
}

TEST(DeviceIsp, EraseRestoresFlashAndLockBitsAndKeepsFuses) {
  Config config;
  config.chip = ChipKind::kTiny13;
  config.flash = Pattern(1024, 0);
  config.lowFuse = 0x7A;
  config.lockBits = 0xFC;
  Bench b(config);
  ASSERT_TRUE(b.EnterIsp());
  b.Isp(0xAC, 0x80, 0x00, 0x00);
  b.Wait(0.500);
  EXPECT_EQ(b.device.Flash(), std::vector<uint8_t>(1024, 0xFF));
  EXPECT_EQ(b.IspRead(0x58, 0x00, 0x00), 0xFF);
  EXPECT_EQ(b.IspRead(0x50, 0x00, 0x00), 0x7A);
}

TEST(DeviceIsp, LockBitsOnlyGoDownAndGuardFusesFlashAndReads) {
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
  b.Isp(0xAC, 0xA0, 0x00, 0xE4);  // fuses are locked
  b.Wait(0.010);
  EXPECT_EQ(b.IspRead(0x50, 0x00, 0x00), 0x64);
  EXPECT_EQ(b.IspRead(0x20, 0x00, 0x00), 0xFF);  // mode 3: flash reads erased
  b.Isp(0x40, 0x00, 0x00, 0x00);
  b.Isp(0x48, 0x00, 0x00, 0x00);
  b.Isp(0x4C, 0x00, 0x00, 0x00);
  b.Wait(0.010);
  EXPECT_EQ(b.device.Flash()[0], 0x12);
}

TEST(DeviceIsp, FuseWritesKeepSpienAndUnusedBitsReadOne) {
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

TEST(DeviceIsp, AddressBitsBeyondTheFlashWrap) {
  Config config;
  config.chip = ChipKind::kTiny13;
  config.flash = {0x5A, 0xA5};
  Bench b(config);
  ASSERT_TRUE(b.EnterIsp());
  EXPECT_EQ(b.IspRead(0x20, 0x02, 0x00), 0x5A);  // word 512 is word 0 on a 512-word chip
  EXPECT_EQ(b.IspRead(0x28, 0xFE, 0x00), 0xA5);
}

TEST(DeviceIsp, BusyForTheDataSheetTimesThenReady) {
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

TEST(DeviceIsp, TraceHasOneEventPerInstructionWithTheByteShiftedOut) {
  Bench b(ChipKind::kTiny13);
  ASSERT_TRUE(b.EnterIsp());
  b.Wait(0.5);
  b.IspRead(0x30, 0x00, 0x01);
  const Event& last = b.device.Events().back();
  EXPECT_EQ(last.kind, Event::Kind::kIsp);
  EXPECT_EQ(last.bytes, (std::array<uint8_t, 4>{0x30, 0x00, 0x01, 0x00}));
  EXPECT_EQ(last.answer, 0x90);
  EXPECT_DOUBLE_EQ(last.time, b.now);
  EXPECT_EQ(b.Count(Event::Kind::kIsp), 2u);
  EXPECT_EQ(b.Count(Event::Kind::kControl), 2u);
}

TEST(DeviceIsp, FusesThatCutOffSerialProgrammingSilenceTheNextEntry) {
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

// ===================== high-voltage serial =====================

TEST(DeviceHv, ReadsIdentityAndConfigurationOfTheTiny13) {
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

TEST(DeviceHv, SignatureCommandIsLoadedOnceForAllThreeBytes) {
  Bench b(ChipKind::kTiny13);
  b.EnterHv();
  b.Frame(0x08, 0x4C, false);
  std::vector<uint8_t> signature;
  for (uint8_t i = 0; i < 3; ++i) {
    b.Frame(i, 0x0C, false);
    b.Frame(0x00, 0x68, false);
    signature.push_back(b.Frame(0x00, 0x6C));
  }
  EXPECT_EQ(signature, (std::vector<uint8_t>{0x1E, 0x90, 0x07}));
  EXPECT_EQ(b.Count(Event::Kind::kHvFrame), 10u);
}

TEST(DeviceHv, WritesFusesAndLockBits) {
  struct Case {
    uint8_t command, value, strobe;
    uint8_t low, high, lock;
    const char* what;
  };
  const Case cases[] = {
      {0x40, 0xEA, 0x64, 0xEA, 0xFF, 0xFF, "low fuse, SPIEN unprogrammed: allowed at 12 V"},
      {0x40, 0x1E, 0x74, 0x6A, 0xFE, 0xFF, "high fuse; unused bits read 1"},
      {0x20, 0x00, 0x64, 0x6A, 0xFF, 0xFC, "lock bits"},
  };
  for (const Case& c : cases) {
    Bench b(ChipKind::kTiny13);
    b.EnterHv();
    HvWriteConfig(b, c.command, c.value, c.strobe);
    EXPECT_EQ(HvReadFuse(b, false), c.low) << c.what;
    EXPECT_EQ(HvReadFuse(b, true), c.high) << c.what;
    EXPECT_EQ(HvReadLock(b), c.lock) << c.what;
    EXPECT_TRUE(b.device.Violations().empty()) << c.what;
  }
}

TEST(DeviceHv, EraseThenFlashWriteAndReadBack) {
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
  EXPECT_EQ(HvReadFlash(b, 19).back(), 0xFF);
  EXPECT_TRUE(b.device.Violations().empty());
}

TEST(DeviceHv, SdoIsLowWhileBusyAndHighWhenReady) {
  Bench b(ChipKind::kTiny13);
  b.EnterHv();
  b.Frame(0x80, 0x4C, false);
  b.Frame(0x00, 0x64, false);
  b.Frame(0x00, 0x6C, false);
  b.Wait(0.008);
  EXPECT_EQ(b.Send({0x21})[0] & 0x20, 0);
  b.Wait(0.002);
  EXPECT_EQ(b.Send({0x21})[0] & 0x20, 0x20);
}

TEST(DeviceHv, Tiny2313HasNoHighVoltageSerialInterface) {
  Bench b(ChipKind::kTiny2313);
  b.EnterHv();
  EXPECT_EQ(HvReadSignature(b, 0), 0x00);
  EXPECT_EQ(HvReadSignature(b, 1), 0x00);
  EXPECT_EQ(HvReadCalibration(b), 0x00);
  HvWriteConfig(b, 0x40, 0x00, 0x64);
  EXPECT_EQ(b.device.LowFuse(), 0x64);
}

TEST(DeviceHv, EntryNeedsPulsesInResetAndTheDataLinesLow) {
  struct Case {
    std::vector<uint8_t> pulses;
    const char* what;
  };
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
    b.Control(0x18);
    EXPECT_EQ(HvReadSignature(b, 0), 0x00) << c.what;
  }
}

// ===================== violations =====================

TEST(DeviceViolation, HostLikeRunsInBothProtocolsHaveNone) {
  Bench isp(ChipKind::kTiny2313);
  ASSERT_TRUE(isp.EnterIsp());
  isp.Isp(0xAC, 0x80, 0x00, 0x00);
  isp.Wait(0.500);
  IspWriteFlash(isp, Pattern(2048, 1));
  isp.Isp(0xAC, 0xA0, 0x00, 0xE4);
  isp.Wait(0.010);
  isp.Isp(0xAC, 0xE0, 0xE0, 0xFC);
  isp.Wait(0.010);
  isp.Control(0x04);
  EXPECT_EQ(isp.device.Flash(), Pattern(2048, 1));
  EXPECT_TRUE(isp.device.Violations().empty());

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

TEST(DeviceViolation, EachForbiddenMoveIsRecorded) {
  struct Case {
    const char* what;
    void (*run)(Bench&);
    const char* text;
  };
  const Case cases[] = {
      {"ISP instruction while a page write runs",
       [](Bench& b) {
         b.EnterIsp();
         b.Isp(0x4C, 0x00, 0x00, 0x00);
         b.Isp(0x20, 0x00, 0x00, 0x00);
       },
       "instruction 20 00 00 00 while the chip is busy with a page write"},
      {"Programming Enable right after power-up",
       [](Bench& b) {
         b.Control(0x04);
         b.Wait(0.020);
         b.Control(0x14);
         b.Wait(0.010);
         b.Isp(0xAC, 0x53, 0x00, 0x00);
       },
       "Programming Enable 10.0 ms after power-up; the chip needs 20 ms"},
      {"ISP high byte before the low byte",
       [](Bench& b) {
         b.EnterIsp();
         b.Isp(0x40, 0x00, 0x02, 0x11);
         b.Isp(0x48, 0x00, 0x03, 0x22);
       },
       "high byte of page word 3 loaded before its low byte"},
      {"power off during a chip erase",
       [](Bench& b) {
         b.EnterIsp();
         b.Isp(0xAC, 0x80, 0x00, 0x00);
         b.Wait(0.002);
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
         b.Control(0x14);
       },
       "12 V removed while the chip is busy with a fuse write"},
      {"frame while a high-voltage page write runs",
       [](Bench& b) {
         b.EnterHv();
         b.Frame(0x10, 0x4C, false);
         b.Frame(0x00, 0x64, false);
         b.Frame(0x00, 0x6C, false);
         b.Frame(0x02, 0x4C, false);
       },
       "frame 02/4c while the chip is busy with a page write"},
      {"high-voltage data high byte without its low byte",
       [](Bench& b) {
         b.EnterHv();
         b.Frame(0x10, 0x4C, false);
         b.Frame(0x00, 0x0C, false);
         b.Frame(0x12, 0x3C, false);
       },
       "data high byte 12 loaded without a data low byte since the last latch"},
      {"high-voltage frame with a stop bit set",
       [](Bench& b) {
         b.EnterHv();
         std::vector<uint8_t> bytes(20, 0x20);
         for (size_t i = 1; i < bytes.size(); i += 2) bytes[i] = 0x30;
         bytes.insert(bytes.end(), {0xA0, 0xB0});  // SDI 1 at the last edge
         b.Send(bytes);
       },
       "frame 00/00: start or stop bits not 0"},
  };
  for (const Case& c : cases) {
    Bench b(ChipKind::kTiny13);
    c.run(b);
    std::vector<std::string> violations = b.device.Violations();
    ASSERT_EQ(violations.size(), 1u) << c.what;
    EXPECT_EQ(violations[0], c.text) << c.what;
    EXPECT_EQ(b.Count(Event::Kind::kViolation), 1u) << c.what;
  }
}

// A server that reads the host's bytes late knows only that each came between the write and its
// read. A host that kept the data sheets' pauses is never blamed for a late read, whichever of
// its bytes came late; one that left a pause out still is.
TEST(DeviceViolation, LateReadsBlameOnlyAHostThatLeftAPauseOut) {
  struct Case {
    const char* what;
    void (*run)(Bench&);
    const char* text;  // nullptr: no violation
  };
  const Case cases[] = {
      {"power-up read late, Programming Enable 20 ms after it",
       [](Bench& b) {
         b.Control(0x04);
         b.Wait(0.020);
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
         b.Isp(0x4C, 0x00, 0x00, 0x00);
         b.Isp(0x20, 0x00, 0x00, 0x00);
       },
       "instruction 20 00 00 00 while the chip is busy with a page write"},
      {"chip erase read late, power removed after its 9 ms",
       [](Bench& b) {
         b.EnterIsp();
         b.ReadLate(0.005);
         b.Isp(0xAC, 0x80, 0x00, 0x00);
         b.ReadLate(0);
         b.Wait(0.010);
         b.Control(0x04);
       },
       nullptr},
      {"chip erase read late, power removed at once",
       [](Bench& b) {
         b.EnterIsp();
         b.ReadLate(0.005);
         b.Isp(0xAC, 0x80, 0x00, 0x00);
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
         b.Wait(0.005);
         b.Control(0x14);
       },
       nullptr},
      {"high-voltage page write read late, the next frame after its 4.5 ms",
       [](Bench& b) {
         b.EnterHv();
         b.Frame(0x10, 0x4C, false);
         b.ReadLate(0.004);
         b.Frame(0x00, 0x64, false);
         b.Frame(0x00, 0x6C, false);
         b.ReadLate(0);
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
         b.Frame(0x02, 0x4C, false);
       },
       "frame 02/4c while the chip is busy with a page write"},
  };
  for (const Case& c : cases) {
    Bench b(ChipKind::kTiny13);
    c.run(b);
    std::vector<std::string> violations = b.device.Violations();
    if (c.text == nullptr) {
      EXPECT_TRUE(violations.empty())
          << c.what << ": " << (violations.empty() ? "" : violations[0]);
    } else {
      ASSERT_EQ(violations.size(), 1u) << c.what;
      EXPECT_EQ(violations[0], c.text) << c.what;
    }
  }
}

// The chip reports ready only once the write has ended however late it began: a host that polls
// and goes on at the first ready answer is never blamed, however late its bytes were read.
TEST(DeviceViolation, APollingHostIsNotBlamedForLateReads) {
  Bench b(ChipKind::kTiny13);
  ASSERT_TRUE(b.EnterIsp());
  b.ReadLate(0.004);
  b.Isp(0xAC, 0x80, 0x00, 0x00);
  b.ReadLate(0);
  // Busy for the 9 ms of the erase from the latest the erase can have come: 13 ms.
  const int busy = b.PollUntilReady(0.0004);
  EXPECT_EQ(busy, 33);
  b.Isp(0x20, 0x00, 0x00, 0x00);
  EXPECT_TRUE(b.device.Violations().empty());
}

// ===================== configuration texts =====================

TEST(DeviceConfig, ParsesChipsTimingsAndFaults) {
  using tinysim::ParseChip;
  using tinysim::ParseFault;
  using tinysim::ParseTiming;
  EXPECT_EQ(ParseChip("t13"), ChipKind::kTiny13);
  EXPECT_EQ(ParseChip("t2313"), ChipKind::kTiny2313);
  EXPECT_FALSE(ParseChip("t85"));
  EXPECT_EQ(ParseTiming("instant"), tinysim::Timing::kInstant);
  EXPECT_EQ(ParseTiming("wire"), tinysim::Timing::kWire);
  EXPECT_FALSE(ParseTiming("fast"));

  struct Case {
    const char* text;
    std::optional<FaultKind> kind;
  };
  const Case cases[] = {
      {"silent", FaultKind::kSilent},
      {"echo", FaultKind::kEcho},
      {"double", FaultKind::kDoubleAnswer},
      {"split", FaultKind::kSplitAnswers},
      {"busy", FaultKind::kStaysBusy},
      {"notarget", FaultKind::kNoTarget},
      {"slow", FaultKind::kSlowLine},
      {"drop=0", FaultKind::kDropAfter},
      {"Echo", std::nullopt},
      {"drop=", std::nullopt},
      {"drop=12x", std::nullopt},
      {"drop=99999999999", std::nullopt},
      {"signature=1E,90", std::nullopt},
      {"signature=1E,90,07,00", std::nullopt},
      {"signature=1E,900,07", std::nullopt},
      {"signature=1E,,07", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<tinysim::Fault> fault = ParseFault(c.text);
    ASSERT_EQ(fault.has_value(), c.kind.has_value()) << c.text;
    if (fault) {
      EXPECT_EQ(fault->kind, *c.kind) << c.text;
    }
  }
  std::optional<tinysim::Fault> signature = ParseFault("signature=1e,91,A");
  ASSERT_TRUE(signature);
  EXPECT_EQ(signature->kind, FaultKind::kSignature);
  EXPECT_EQ(signature->signature, (std::array<uint8_t, 3>{0x1E, 0x91, 0x0A}));
  EXPECT_EQ(ParseFault("drop=150")->count, 150u);
}

}  // namespace tbtest
