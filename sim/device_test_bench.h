// SPDX-License-Identifier: GPL-3.0-or-later
// A Device driven the way the host's streams drive it, with a clock the test moves by hand, and
// the host's operations in both protocols: what the tests of the simulated adapter and chips
// share.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "adapter/wire.h"
#include "sim/control_bits.h"
#include "sim/device.h"

namespace tbtest {

using tinysim::ChipKind;
using tinysim::Config;
using tinysim::Device;
using tinysim::Event;
using tinysim::FaultKind;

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

  void Control(uint8_t value) {
    namespace wire = tinyburn::wire;
    Send({static_cast<uint8_t>((value ^ wire::kControlXor) | wire::kControlFlag),
          wire::kControlTrailer});
  }

  // The start of the host's ISP entry: RESET low, then power, then `settleS` (the 20 ms the
  // chip needs unless a test means to cut it short).
  void PowerUpInReset(double settleS = 0.020) {
    Control(tinysim::kControlResetLow);
    Wait(0.020);
    Control(tinysim::kControlPower | tinysim::kControlResetLow);
    Wait(settleS);
  }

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
    PowerUpInReset();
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

inline uint8_t HvReadSignature(Bench& b, uint8_t index) {
  b.Frame(0x08, 0x4C);
  b.Frame(index, 0x0C);
  b.Frame(0x00, 0x68);
  return b.Frame(0x00, 0x6C);
}
inline uint8_t HvReadCalibration(Bench& b) {
  b.Frame(0x08, 0x4C);
  b.Frame(0x00, 0x0C);
  b.Frame(0x00, 0x78);
  return b.Frame(0x00, 0x7C);
}
inline uint8_t HvReadLock(Bench& b) {
  b.Frame(0x04, 0x4C);
  b.Frame(0x00, 0x78);
  return b.Frame(0x00, 0x7C);
}
inline uint8_t HvReadFuse(Bench& b, bool high) {
  b.Frame(0x04, 0x4C);
  b.Frame(0x00, high ? 0x7A : 0x68);
  return b.Frame(0x00, high ? 0x7E : 0x6C);
}
inline void HvWriteConfig(Bench& b, uint8_t command, uint8_t value, uint8_t strobe) {
  b.Frame(command, 0x4C, false);
  b.Frame(value, 0x2C, false);
  b.Frame(0x00, strobe, false);
  b.Frame(0x00, strobe | 0x08, false);
  b.Wait(0.010);
}
inline void HvErase(Bench& b) {
  b.Frame(0x80, 0x4C, false);
  b.Frame(0x00, 0x64, false);
  b.Frame(0x00, 0x6C, false);
  b.Wait(0.500);
}
inline void HvWriteFlash(Bench& b, const std::vector<uint8_t>& image) {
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
inline std::vector<uint8_t> HvReadFlash(Bench& b, uint32_t words) {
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

inline void IspWriteFlash(Bench& b, const std::vector<uint8_t>& image) {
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
inline std::vector<uint8_t> IspReadFlash(Bench& b, uint32_t words) {
  std::vector<uint8_t> data;
  for (uint32_t w = 0; w < words; ++w) {
    data.push_back(b.IspRead(0x20, static_cast<uint8_t>(w >> 8), w & 0xFF));
    data.push_back(b.IspRead(0x28, static_cast<uint8_t>(w >> 8), w & 0xFF));
  }
  return data;
}

inline std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + 7 * i);
  return bytes;
}

// What a host did, and the one violation it should leave in the trace (nullptr: none).
struct HostMoves {
  const char* what;
  void (*run)(Bench&);
  const char* violation;
};

// Plays each case on a fresh ATtiny13.
inline void ExpectViolations(std::span<const HostMoves> cases) {
  for (const HostMoves& c : cases) {
    Bench b(ChipKind::kTiny13);
    c.run(b);
    std::vector<std::string> violations = b.device.Violations();
    if (c.violation == nullptr) {
      EXPECT_TRUE(violations.empty())
          << c.what << ": " << (violations.empty() ? "" : violations[0]);
    } else {
      ASSERT_EQ(violations.size(), 1u) << c.what;
      EXPECT_EQ(violations[0], c.violation) << c.what;
      EXPECT_EQ(b.Count(Event::Kind::kViolation), 1u) << c.what;
    }
  }
}

}  // namespace tbtest
