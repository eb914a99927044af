// SPDX-License-Identifier: GPL-3.0-or-later
// The adapter's side of the device: host bytes, answers, noise, and the faults of its answers.
#include "sim/device.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sim/device_test_bench.h"

namespace tbtest {
namespace {

TEST(DeviceAdapter, ControlBytesCarryTheirValueAndDrawNoAnswer) {
  Bench b;
  // Each control byte is its value XOR 0x18 with bit 1 set: 0x1E ^ 0x18 = 0x06, and clearing bit 1
  // leaves 0x04. The 0x00 bytes between them are pin bytes with bit 0 clear, so they ask for no
  // reply either.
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
  // 0xFD has bit 1 clear, so it is still a pin byte although all its other bits are set.
  EXPECT_EQ(b.Send({0x01, 0x61, 0xFD}).size(), 3u);
}

TEST(DeviceAdapter, NoiseStaysOutOfBits6And5AndFillsTheOthers) {
  Bench b;
  b.Control(0x10);  // powered and running: neither output is driven
  // With this many answers, every noise bit is expected to be set at least once.
  std::vector<uint8_t> answers = b.Send(std::vector<uint8_t>(512, 0x01));
  uint8_t seen = 0;
  for (uint8_t a : answers) {
    EXPECT_EQ(a & 0x60, 0);
    seen |= a;
  }
  // 0x9F is every bit except 6 and 5.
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

TEST(DeviceFault, SilentAnswersNothing) {
  Config config;
  config.fault.kind = FaultKind::kSilent;
  Bench b(config);
  // The first two bytes have bit 0 set and would each draw an answer without the fault.
  EXPECT_TRUE(b.Send({0x01, 0x61, 0x1E, 0x00}).empty());
}

TEST(DeviceFault, EchoSendsEveryHostByteBeforeItsAnswer) {
  Config config;
  config.fault.kind = FaultKind::kEcho;
  Bench b(config);
  // Three echoes and one answer: only 0x01 requests a reply, and its echo comes first.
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
  b.PowerUpInReset();
  // The return value of IspByte is of no use here: it takes the first eight answers as eight bits,
  // but this fault sends two for each bit. The third byte is therefore clocked by hand below.
  b.IspByte(0xAC);
  b.IspByte(0x53);
  // Byte 3 carries the 0x53 echo: every bit arrives twice.
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 8; ++i) bytes.insert(bytes.end(), {0x40, 0x61});
  std::vector<uint8_t> answers = b.Send(bytes);
  ASSERT_EQ(answers.size(), 16u);
  uint8_t value = 0;
  for (size_t i = 0; i < 16; i += 2) {
    // Each answer draws its own noise, so only the two line bits can be compared.
    EXPECT_EQ(answers[i] & 0x60, answers[i + 1] & 0x60);
    // One answer of each pair is enough; bit 6 carries the chip's ISP output, most significant bit
    // first.
    value = static_cast<uint8_t>((value << 1) | ((answers[i] & 0x40) ? 1 : 0));
  }
  EXPECT_EQ(value, 0x53);
}

}  // namespace
}  // namespace tbtest
