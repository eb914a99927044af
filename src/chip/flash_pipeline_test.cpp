// SPDX-License-Identifier: GPL-3.0-or-later
// A flash read hands the words ahead to the port while the answers of the words behind come
// in. What must not change with that: the bytes on the wire, the values read, and how a lost
// line ends the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/support/chip_test_fixture.h"
#include "chip/flash.h"
#include "chip/instruction.h"
#include "chip/progress.h"
#include "tests/support/link_test_support.h"

namespace tbtest {
namespace {

using tinysim::ChipKind;
using tinysim::FaultKind;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kUntouched = 0xC3;

// The read word by word, each instruction waiting for its answers before the next goes out,
// with the instruction bytes written out here rather than taken from the code under test.
Bytes ReadWordByWord(int32_t port, Protocol protocol, uint32_t firstWord, uint32_t lastWord) {
  Bytes values;
  if (protocol == Protocol::kHv) {
    const tinyburn::HvFrame command{0x02, 0x4C, false};
    tinyburn::SendHvFrames(port, {&command, 1});
  }
  for (uint32_t w = firstWord; w <= lastWord; ++w) {
    const auto low = static_cast<uint8_t>(w & 0xFF);
    const auto high = static_cast<uint8_t>(w >> 8);
    if (protocol == Protocol::kHv) {
      const tinyburn::HvFrame toLowByte[] = {{low, 0x0C, false},
                                             {high, 0x1C, false},
                                             {0x00, 0x68, false},
                                             {0x00, 0x68, false},
                                             {0x00, 0x6C, true}};
      const tinyburn::HvFrame toHighByte[] = {{0x00, 0x78, false}, {0x00, 0x7C, true}};
      values.push_back(tinyburn::SendHvFrames(port, toLowByte));
      values.push_back(tinyburn::SendHvFrames(port, toHighByte));
    } else {
      values.push_back(tinyburn::SendIsp(port, {{0x20, high, low, 0x00}, true}));
      values.push_back(tinyburn::SendIsp(port, {{0x28, high, low, 0x00}, true}));
    }
  }
  return values;
}

struct WireCase {
  const char* name;
  ChipKind chip;
  Protocol protocol;
  uint32_t firstWord;
  uint32_t lastWord;
};

void PrintTo(const WireCase& c, std::ostream* out) { *out << c.name; }

class FlashPipelineWire : public ::testing::TestWithParam<WireCase> {};

TEST_P(FlashPipelineWire, PutsTheSameBytesOnTheWireAsTheReadWordByWord) {
  const WireCase& c = GetParam();
  tinysim::Config config = ConfigFor(c.chip);
  config.flash = RandomImage(FlashSize(c.chip), 41);

  ChipSession pipelined(config, c.protocol);
  ASSERT_GE(pipelined.port(), 0);
  Bytes buffer(FlashSize(c.chip), kUntouched);
  tinyburn::ReadFlash(pipelined.port(), c.firstWord, c.lastWord, buffer);
  pipelined.Finish();

  ChipSession wordByWord(config, c.protocol);
  ASSERT_GE(wordByWord.port(), 0);
  const Bytes values = ReadWordByWord(wordByWord.port(), c.protocol, c.firstWord, c.lastWord);
  wordByWord.Finish();

  // The raw logs from the first byte of the mode entry to the last of the read.
  const Bytes wire = pipelined.sim().Snapshot().hostBytes;
  EXPECT_EQ(wire.size(), wordByWord.sim().Snapshot().hostBytes.size());
  EXPECT_TRUE(wire == wordByWord.sim().Snapshot().hostBytes);

  Bytes expected(buffer.size(), kUntouched);
  std::copy(config.flash.begin() + 2 * c.firstWord, config.flash.begin() + 2 * c.lastWord + 2,
            expected.begin() + 2 * c.firstWord);
  EXPECT_TRUE(buffer == expected);
  EXPECT_TRUE(std::equal(values.begin(), values.end(), expected.begin() + 2 * c.firstWord));
  EXPECT_TRUE(pipelined.sim().Snapshot().violations.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Reads, FlashPipelineWire,
    ::testing::Values(WireCase{"Tiny2313IspWholeFlash", ChipKind::kTiny2313, Protocol::kIsp, 0, 1023},
                      WireCase{"Tiny13HvWholeFlash", ChipKind::kTiny13, Protocol::kHv, 0, 511},
                      // From the middle of a page over a page boundary: words 21 to 40.
                      WireCase{"IspFromMidPage", ChipKind::kTiny2313, Protocol::kIsp, 21, 40},
                      WireCase{"HvFromMidPage", ChipKind::kTiny13, Protocol::kHv, 21, 40}),
    [](const auto& info) { return std::string(info.param.name); });

struct AnswerCase {
  const char* name;
  tinysim::Timing timing;
  uint32_t latencyMs;
  FaultKind fault;
  uint32_t words;  // read from word 3 on
};

void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }

class FlashPipelineAnswers : public ::testing::TestWithParam<std::tuple<AnswerCase, Protocol>> {};

TEST_P(FlashPipelineAnswers, ReadTheSameValuesHoweverTheAnswersArrive) {
  const auto& [c, protocol] = GetParam();
  tinysim::Config config = ConfigFor(ChipKind::kTiny13);
  config.timing = c.timing;
  config.latencyMs = c.latencyMs;
  config.fault.kind = c.fault;
  config.flash = RandomImage(FlashSize(ChipKind::kTiny13), 43);
  ChipSession session(config, protocol);
  ASSERT_GE(session.port(), 0);

  constexpr uint32_t kFirstWord = 3;
  Bytes buffer(FlashSize(ChipKind::kTiny13), kUntouched);
  tinyburn::ReadFlash(session.port(), kFirstWord, kFirstWord + c.words - 1, buffer);
  session.Finish();

  Bytes expected(buffer.size(), kUntouched);
  const auto from = config.flash.begin() + 2 * kFirstWord;
  std::copy(from, from + 2 * c.words, expected.begin() + 2 * kFirstWord);
  EXPECT_TRUE(buffer == expected);
  // Every answer that was asked for was taken, and none more.
  EXPECT_EQ(tinyburn::receivePosition, tinyburn::receiveCount);
  EXPECT_TRUE(session.sim().Snapshot().violations.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Arrivals, FlashPipelineAnswers,
    ::testing::Combine(
        ::testing::Values(
            // One byte at a time, a millisecond or more apart: few words, or it takes minutes.
            AnswerCase{"SingleBytes", tinysim::Timing::kInstant, 0, FaultKind::kSplitAnswers, 12},
            // A converter's timer: bursts every 16 ms, or of 62 bytes when a packet fills.
            AnswerCase{"Bursts", tinysim::Timing::kInstant, 16, FaultKind::kNone, 200},
            AnswerCase{"BurstsAtWireSpeed", tinysim::Timing::kWire, 16, FaultKind::kNone, 40}),
        ::testing::Values(Protocol::kIsp, Protocol::kHv)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + ProtocolName(std::get<1>(info.param));
    });

// What the chip layer reported, in order.
class ProgressLog final : public tinyburn::ProgressObserver {
 public:
  ProgressLog() { tinyburn::SetProgressObserver(this); }
  ~ProgressLog() override { tinyburn::SetProgressObserver(nullptr); }
  void Advance(uint32_t done, uint32_t total) override { calls.push_back({done, total}); }
  std::vector<std::pair<uint32_t, uint32_t>> calls;
};

// Bytes done of the bytes of the range, never going back, from 0 to all of them.
void ExpectSteadyProgress(const ProgressLog& log, uint32_t total) {
  ASSERT_FALSE(log.calls.empty());
  EXPECT_EQ(log.calls.front().first, 0u);
  EXPECT_EQ(log.calls.back().first, total);
  for (size_t i = 0; i < log.calls.size(); ++i) {
    EXPECT_EQ(log.calls[i].second, total);
    if (i > 0) {
      EXPECT_GE(log.calls[i].first, log.calls[i - 1].first);
    }
  }
}

TEST(FlashPipelineProgress, ReadAndWriteReportTheBytesDoneAsTheyGo) {
  ChipSession session(ConfigFor(ChipKind::kTiny13), Protocol::kIsp);
  ASSERT_GE(session.port(), 0);
  Bytes image(100, 0x5A);  // 100 bytes: a write of 50 words over four pages
  {
    ProgressLog log;
    tinyburn::WriteFlash(session.port(), HostRow(ChipKind::kTiny13), 1023, image);
    ExpectSteadyProgress(log, 100);
    EXPECT_GE(log.calls.size(), 4u);
  }
  Bytes buffer(1024);
  ProgressLog log;
  tinyburn::ReadFlash(session.port(), 10, 59, buffer);
  ExpectSteadyProgress(log, 100);
  EXPECT_GE(log.calls.size(), 4u);
  session.Finish();
}

// Answers of the adapter for the first words of a read, then nothing: the test plays the adapter.
Bytes AnswersForWords(Protocol protocol, uint32_t words) {
  const uint32_t perWord = protocol == Protocol::kHv ? 22 : 16;
  return Bytes(perWord * words, 0x7F);
}

class FlashPipelineSilenceDeathTest : public ::testing::TestWithParam<Protocol> {};

TEST_P(FlashPipelineSilenceDeathTest, AnAdapterFallingSilentMidReadEndsItWithTheTimeOut) {
  FakeLine line;
  line.Answer(AnswersForWords(GetParam(), 5));
  tinyburn::parallelMode = GetParam() == Protocol::kHv;
  Bytes buffer(1024, kUntouched);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        PrintToStderr();
        tinyburn::ReadFlash(line.port(), 0, 511, buffer);
      },
      ::testing::ExitedWithCode(9), "^Timeout waiting for Byte\n$");
  tinyburn::parallelMode = false;
  // The same half second of empty reads as without the words ahead.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::microseconds(1001 * 500));
  EXPECT_LT(elapsed, std::chrono::seconds(10));
}

INSTANTIATE_TEST_SUITE_P(Protocols, FlashPipelineSilenceDeathTest,
                         ::testing::Values(Protocol::kIsp, Protocol::kHv),
                         [](const auto& info) { return std::string(ProtocolName(info.param)); });

}  // namespace
}  // namespace tbtest
