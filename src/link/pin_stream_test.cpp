// SPDX-License-Identifier: GPL-3.0-or-later
#include "link/pin_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "tests/support/link_test_support.h"
#include "link/program_mode.h"
#include "link/serial_port.h"
#include "sim/config.h"

namespace {

using tbtest::FakeLine;
using tbtest::SimLine;
using tinysim::Timing;
using Bytes = std::vector<uint8_t>;

Bytes Repeat(const Bytes& pattern, size_t times) {
  Bytes bytes;
  for (size_t i = 0; i < times; ++i) bytes.insert(bytes.end(), pattern.begin(), pattern.end());
  return bytes;
}

// --- ISP ---

struct IspSendCase {
  uint8_t value;
  Bytes wire;
};

void PrintTo(const IspSendCase& c, std::ostream* os) { *os << "value " << int{c.value}; }

class PinStreamIspSend : public ::testing::TestWithParam<IspSendCase> {};

TEST_P(PinStreamIspSend, ShiftsTheByteOutMostSignificantBitFirstAsOneWrite) {
  SimLine line(tinysim::Config{});
  const uint64_t writesBefore = tinyburn::writeCalls;
  tinyburn::IspSend(line.port(), GetParam().value);
  EXPECT_EQ(tinyburn::writeCalls - writesBefore, 1u);
  EXPECT_EQ(line.HostBytes(), GetParam().wire);
  // Nothing was asked back, so nothing was read.
  EXPECT_EQ(tinyburn::receiveCount, 0u);
}

INSTANTIATE_TEST_SUITE_P(Bytes, PinStreamIspSend,
                         ::testing::Values(
                             // 1 0 1 0 1 1 0 0
                             IspSendCase{0xAC,
                                         {0xC0, 0xE0, 0x40, 0x60, 0xC0, 0xE0, 0x40, 0x60,  //
                                          0xC0, 0xE0, 0xC0, 0xE0, 0x40, 0x60, 0x40, 0x60}},
                             IspSendCase{0x00, Repeat({0x40, 0x60}, 8)},
                             IspSendCase{0xFF, Repeat({0xC0, 0xE0}, 8)}),
                         [](const auto& info) {
                           static const char* const kDigits = "0123456789ABCDEF";
                           return std::string("Value") + kDigits[info.param.value >> 4] +
                                  kDigits[info.param.value & 15];
                         });

TEST(PinStreamIspReceive, ShiftsOutZerosAndAsksForOneAnswerPerBit) {
  SimLine line(tinysim::Config{});
  const uint64_t writesBefore = tinyburn::writeCalls;
  tinyburn::IspReceive(line.port());
  EXPECT_EQ(tinyburn::writeCalls - writesBefore, 1u) << "a transfer goes out as one write";
  EXPECT_EQ(line.HostBytes(), Repeat({0x40, 0x61}, 8));
  // Every answer it asked for was consumed.
  EXPECT_EQ(tinyburn::receivePosition, tinyburn::receiveCount);
}

struct AnswerCase {
  const char* name;
  Bytes answers;
  uint8_t expected;
};

class PinStreamIspAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(PinStreamIspAnswer, ReadsBit6OfEachAnswerAndNothingElse) {
  FakeLine line;
  line.Answer(GetParam().answers);
  EXPECT_EQ(tinyburn::IspReceive(line.port()), GetParam().expected);
  EXPECT_EQ(line.HostBytes(16), Repeat({0x40, 0x61}, 8));
}

INSTANTIATE_TEST_SUITE_P(Answers, PinStreamIspAnswer,
                         ::testing::Values(
                             // only bit 6 set in every answer
                             AnswerCase{"OnlyBit6", Bytes(8, 0x40), 0xFF},
                             // every bit but 6 set in every answer
                             AnswerCase{"AllButBit6", Bytes(8, 0xBF), 0x00},
                             // the first answer is the most significant bit: 1010 0101, under noise
                             AnswerCase{"FirstIsMostSignificant",
                                        {0x7F, 0x9A, 0x41, 0x3F, 0x00, 0xC2, 0xB7, 0xFF},
                                        0xA5}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- high voltage ---

TEST(PinStreamHvInstruction, FrameWithoutReadBackAsksForNothing) {
  FakeLine line;
  // An answer that is not the frame's: it must still be there afterwards.
  line.Answer({0x5A});
  EXPECT_EQ(tinyburn::HvInstruction(line.port(), 0x08, 0x4C, false), 0);
  EXPECT_EQ(line.HostBytes(22),
            (Bytes{0x20, 0x30,                                      // leading 0 bit
                   0x20, 0x30, 0x60, 0x70, 0x20, 0x30, 0x20, 0x30,  // SDI 0000, SII 0100
                   0xE0, 0xF0, 0x60, 0x70, 0x20, 0x30, 0x20, 0x30,  // SDI 1000, SII 1100
                   0x20, 0x30, 0x20, 0x30}));                       // two trailing 0 bits
  EXPECT_EQ(tinyburn::ReceiveByte(line.port()), 0x5A);
}

TEST(PinStreamHvInstruction, FrameWithReadBackAsksForElevenAnswersAndTakesThemAll) {
  SimLine line(tinysim::Config{});
  const uint64_t writesBefore = tinyburn::writeCalls;
  tinyburn::HvInstruction(line.port(), 0x08, 0x4C, true);
  EXPECT_EQ(tinyburn::writeCalls - writesBefore, 1u) << "a transfer goes out as one write";
  EXPECT_EQ(line.HostBytes(),
            (Bytes{0x21, 0x30,                                      // leading 0 bit
                   0x21, 0x30, 0x61, 0x70, 0x21, 0x30, 0x21, 0x30,  // SDI 0000, SII 0100
                   0xE1, 0xF0, 0x61, 0x70, 0x21, 0x30, 0x21, 0x30,  // SDI 1000, SII 1100
                   0x21, 0x30, 0x21, 0x30}));                       // two trailing 0 bits
  EXPECT_EQ(tinyburn::receivePosition, tinyburn::receiveCount);
}

// The ready samples between frames: the clock left low so the target takes no bit, and bit 5 of
// each answer alone decides.
TEST(PinStreamHvSdo, SamplesAskForTheLinesWithoutAClockEdge) {
  const tinyburn::PinStream samples = tinyburn::HvSdoSampleStream(3);
  EXPECT_EQ(Bytes(samples.Filled().begin(), samples.Filled().end()), (Bytes{0x21, 0x21, 0x21}));
  EXPECT_TRUE(tinyburn::HvSdoHigh(0x20));
  EXPECT_FALSE(tinyburn::HvSdoHigh(0xDF));
}

struct SdoCase {
  size_t setAnswer;  // which of the 11 answers has bit 5 set, counted from 1
  uint8_t expected;
};

class PinStreamHvAnswer : public ::testing::TestWithParam<SdoCase> {};

TEST_P(PinStreamHvAnswer, SdoIsBit5OfTheSecondToNinthAnswers) {
  FakeLine line;
  // Every other bit set, so only bit 5 can make the difference.
  Bytes answers(11, 0xDF);
  answers[GetParam().setAnswer - 1] = 0x20;
  line.Answer(answers);
  EXPECT_EQ(tinyburn::HvInstruction(line.port(), 0x00, 0x00, true), GetParam().expected);
  // All eleven were consumed: the next byte comes from the line again.
  EXPECT_EQ(tinyburn::receivePosition, tinyburn::receiveCount);
  EXPECT_EQ(tinyburn::receiveCount, 11u);
}

INSTANTIATE_TEST_SUITE_P(OneAnswerSet, PinStreamHvAnswer,
                         ::testing::Values(SdoCase{1, 0x00},  // shifted out again
                                           SdoCase{2, 0x80}, SdoCase{9, 0x01},
                                           SdoCase{10, 0x00},  // trailing answers are dropped
                                           SdoCase{11, 0x00}),
                         [](const auto& info) {
                           return "Answer" + std::to_string(info.param.setAnswer);
                         });

// --- answers that come in pieces ---

struct SplitCase {
  const char* name;
  tinysim::FaultKind fault;
  uint32_t latencyMs;
  Timing timing;
};

class PinStreamSplitAnswers : public ::testing::TestWithParam<SplitCase> {};

// The signature read in both protocols (ISP from an ATtiny2313, high voltage from an ATtiny13,
// the chip with that interface), however the answers arrive.
TEST_P(PinStreamSplitAnswers, GiveTheSameBytesAsAnswersInOneRead) {
  tinysim::Config config;
  config.timing = GetParam().timing;
  config.latencyMs = GetParam().latencyMs;
  config.fault.kind = GetParam().fault;
  {
    config.chip = tinysim::ChipKind::kTiny2313;
    SimLine line(config);
    tinyburn::EnterIspMode(line.port());
    Bytes signature;
    for (uint8_t i = 0; i < 3; ++i) {
      tinyburn::IspSend(line.port(), 0x30);
      tinyburn::IspSend(line.port(), 0x00);
      tinyburn::IspSend(line.port(), i);
      signature.push_back(tinyburn::IspReceive(line.port()));
    }
    EXPECT_EQ(signature, (Bytes{0x1E, 0x91, 0x0A})) << "ISP";
  }
  {
    config.chip = tinysim::ChipKind::kTiny13;
    SimLine line(config);
    tinyburn::EnterHvMode(line.port());
    tinyburn::HvInstruction(line.port(), 0x08, 0x4C, false);
    Bytes signature;
    for (uint8_t i = 0; i < 3; ++i) {
      tinyburn::HvInstruction(line.port(), i, 0x0C, false);
      tinyburn::HvInstruction(line.port(), 0x00, 0x68, false);
      signature.push_back(tinyburn::HvInstruction(line.port(), 0x00, 0x6C, true));
    }
    EXPECT_EQ(signature, (Bytes{0x1E, 0x90, 0x07})) << "high voltage";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, PinStreamSplitAnswers,
    ::testing::Values(SplitCase{"AllAtOnce", tinysim::FaultKind::kNone, 0, Timing::kInstant},
                      SplitCase{"AtWireSpeed", tinysim::FaultKind::kNone, 0, Timing::kWire},
                      SplitCase{"OneByOne", tinysim::FaultKind::kSplitAnswers, 0, Timing::kWire},
                      // a USB converter's latency timer releases them in batches
                      SplitCase{"Batched", tinysim::FaultKind::kNone, 16, Timing::kWire}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the stream itself ---

TEST(PinStreamBuffer, HoldsItsCapacity) {
  tinyburn::PinStream stream;
  for (uint32_t i = 0; i < tinyburn::kPinStreamCapacity; ++i) {
    stream.Append(static_cast<uint8_t>(i));
  }
  ASSERT_EQ(stream.Filled().size(), tinyburn::kPinStreamCapacity);
  EXPECT_EQ(stream.Filled().back(), 0xFF);
}

#ifndef NDEBUG
TEST(PinStreamBufferDeathTest, AppendingPastTheCapacityIsCaught) {
  tinyburn::PinStream stream;
  for (uint32_t i = 0; i < tinyburn::kPinStreamCapacity; ++i) stream.Append(0x40);
  EXPECT_DEATH(stream.Append(0x40), "pin stream overflow");
}
#endif

}  // namespace
