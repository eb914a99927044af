// SPDX-License-Identifier: GPL-3.0-or-later
#include "link/engine_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "adapter/wire.h"
#include "host/console.h"
#include "tests/support/link_test_support.h"

namespace {

namespace wire = tinyburn::wire;
using tbtest::FakeLine;
using tinyburn::EncodeFrame;
using tinyburn::EngineLink;
using tinyburn::FrameDecoder;
using Bytes = std::vector<uint8_t>;

struct FrameCase {
  const char* name;
  uint8_t sequence;
  uint8_t code;
  Bytes payload;
  Bytes frame;
};

void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class EngineFrameBytes : public ::testing::TestWithParam<FrameCase> {};

TEST_P(EngineFrameBytes, EncodeAsTheWireWantsAndDecodeBack) {
  const FrameCase& c = GetParam();
  EXPECT_EQ(EncodeFrame(c.sequence, c.code, c.payload), c.frame);
  FrameDecoder decoder;
  for (size_t i = 0; i + 1 < c.frame.size(); ++i) {
    ASSERT_EQ(decoder.Take(c.frame[i]), FrameDecoder::Step::kMore) << "byte " << i;
  }
  ASSERT_EQ(decoder.Take(c.frame.back()), FrameDecoder::Step::kFrame);
  EXPECT_EQ(decoder.Sequence(), c.sequence);
  EXPECT_EQ(decoder.Code(), c.code);
  EXPECT_EQ(Bytes(decoder.Payload().begin(), decoder.Payload().end()), c.payload);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, EngineFrameBytes,
    ::testing::Values(
        FrameCase{"Empty", 0x00, 0x01, {}, {0xA5, 0x00, 0x00, 0x01, 0x07}},
        FrameCase{"OneByte", 0x05, 0x04, {0x14}, {0xA5, 0x01, 0x05, 0x04, 0x14, 0xEE}},
        FrameCase{"Data",
                  0x00,
                  0x01,
                  {0x11, 0x22, 0x33},
                  {0xA5, 0x03, 0x00, 0x01, 0x11, 0x22, 0x33, 0xB9}},
        // a payload byte that is the frame start is no start inside a frame
        FrameCase{"StartInside", 0x01, 0x00, {0xA5}, {0xA5, 0x01, 0x01, 0x00, 0xA5, 0x0F}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EngineFrameDecoder, TellsEveryWayAFrameIsBroken) {
  const Bytes good = EncodeFrame(3, wire::kStatusMore, Bytes{1, 2, 3});
  for (size_t at = 1; at < good.size(); ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes bad = good;
      bad[at] ^= static_cast<uint8_t>(1 << bit);
      FrameDecoder decoder;
      FrameDecoder::Step step = FrameDecoder::Step::kMore;
      for (size_t i = 0; i < bad.size() && step == FrameDecoder::Step::kMore; ++i) {
        step = decoder.Take(bad[i]);
      }
      // A longer length leaves the frame unfinished, which the caller's time-out catches.
      EXPECT_NE(step, FrameDecoder::Step::kFrame) << "byte " << at << " bit " << bit;
    }
  }
  FrameDecoder decoder;
  EXPECT_EQ(decoder.Take(0x60), FrameDecoder::Step::kNotAFrame);
  EXPECT_EQ(decoder.Take(wire::kFrameStart), FrameDecoder::Step::kMore);
  EXPECT_EQ(decoder.Take(wire::kMaxPayload + 1), FrameDecoder::Step::kBadLength);
}

// Answers written ahead on a fake line, then one command.
struct PeerRun {
  Bytes answers;
  tinyburn::ClockedAnswer answer;
  Bytes sent;
};

PeerRun RunIspCommand(const Bytes& answers) {
  FakeLine line;
  PeerRun run;
  line.Answer(answers);
  EngineLink engine(tinyburn::ProcessLink(line.port()));
  engine.SetPatience(std::chrono::milliseconds(100));
  const std::array<std::array<uint8_t, 4>, 2> instructions{
      {{0x30, 0x00, 0x00, 0x00}, {0x30, 0x00, 0x01, 0x00}}};
  run.answer = engine.IspInstructions(instructions);
  run.sent = line.HostBytes(1);
  return run;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(EngineLinkAnswers, DataFramesJoinedThenTheFinalOne) {
  const PeerRun run = RunIspCommand(
      Join({EncodeFrame(0, wire::kStatusMore, Bytes{0x1E}),
            EncodeFrame(0, wire::kStatusMore, Bytes{0x91}), EncodeFrame(0, wire::kStatusOk, {})}));
  EXPECT_EQ(run.answer.data, (Bytes{0x1E, 0x91}));
  EXPECT_EQ(run.answer.status, wire::kStatusOk);
  EXPECT_EQ(run.sent, EncodeFrame(0, wire::kCmdIsp, Bytes{0x30, 0, 0, 0, 0x30, 0, 1, 0}));
}

TEST(EngineLinkAnswers, AnUnpoweredTargetIsTheCallersToJudge) {
  const PeerRun run = RunIspCommand(EncodeFrame(0, wire::kStatusUnpowered, {}));
  EXPECT_TRUE(run.answer.data.empty());
  EXPECT_EQ(run.answer.status, wire::kStatusUnpowered);
}

struct BrokenCase {
  const char* name;
  Bytes answers;
  std::string_view line;
};

void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }

Bytes WithBadCrc(Bytes frame) {
  frame.back() ^= 0x01;
  return frame;
}

class EngineLinkBrokenDeathTest : public ::testing::TestWithParam<BrokenCase> {};

// The data of a bad frame is never handed out: the run ends before the command returns.
TEST_P(EngineLinkBrokenDeathTest, EndsTheRunWithItsLineAndStatus9) {
  const BrokenCase& c = GetParam();
  EXPECT_EXIT(
      {
        tbtest::PrintToStderr();
        RunIspCommand(c.answers);
        tinyburn::EndProcess(0);
      },
      ::testing::ExitedWithCode(tinyburn::kFailureStatus), std::string(c.line));
}

const Bytes kData = EncodeFrame(0, wire::kStatusMore, Bytes{0x1E, 0x91});
const Bytes kDone = EncodeFrame(0, wire::kStatusOk, {});

INSTANTIATE_TEST_SUITE_P(
    Answers, EngineLinkBrokenDeathTest,
    ::testing::Values(
        BrokenCase{"BadCrcOfData", Join({WithBadCrc(kData), kDone}), "answer with a bad CRC"},
        BrokenCase{"BadCrcOfFinal", Join({kData, WithBadCrc(kDone)}), "answer with a bad CRC"},
        BrokenCase{"OutOfOrder", EncodeFrame(1, wire::kStatusOk, {}), "answer out of order"},
        // the final frame never comes
        BrokenCase{"LostFrame", kData, "no answer \\(was the adapter reset\\?\\)"},
        BrokenCase{"CutShort", Bytes(kData.begin(), kData.end() - 2), "no answer"},
        // a board that reset answers the frame's request bytes as plain pin-state bytes
        BrokenCase{"ResetBoard", {0x60, 0x60, 0x60}, "bytes outside a frame"},
        BrokenCase{"BadLength", {0xA5, 0xFB, 0x00, 0x00}, "malformed answer"},
        BrokenCase{"UnknownStatus", EncodeFrame(0, 0x42, {}), "malformed answer"},
        BrokenCase{"PayloadWhereNoneBelongs", EncodeFrame(0, wire::kStatusOk, Bytes{0}),
                   "malformed answer"},
        BrokenCase{"CommandSeenDamaged", EncodeFrame(0, wire::kStatusBadCrc, {}),
                   "command refused"},
        BrokenCase{"CommandUnknown", EncodeFrame(0, wire::kStatusUnknown, {}), "command refused"}),
    [](const auto& info) { return std::string(info.param.name); });

struct InterruptedCase {
  const char* name;
  Bytes answers;  // what the adapter answers, written ahead
  bool fallsBack;  // the zeros and the 0x01 follow the release and the leave
};

void PrintTo(const InterruptedCase& c, std::ostream* os) { *os << c.name; }

class EngineLinkInterrupted : public ::testing::TestWithParam<InterruptedCase> {};

// A run that ends after a signal with a command in flight: nothing new but the release and the
// leave, and an adapter that does not answer them is brought back all the same.
TEST_P(EngineLinkInterrupted, ReleasesAndLeavesOrBringsThePlainModeBack) {
  const InterruptedCase& c = GetParam();
  FakeLine line;
  EngineLink engine(tinyburn::ProcessLink(line.port()));
  engine.SetPatience(std::chrono::milliseconds(50));
  const Bytes read = {0x20, 0x00, 0x00, 0x00};
  engine.Post(wire::kCmdIsp, read);
  if (!c.answers.empty()) line.Answer(c.answers);
  engine.ReleaseAfterInterrupt();

  const Bytes sent = line.HostBytes(1);
  const Bytes commands = Join({EncodeFrame(0, wire::kCmdIsp, read),
                               EncodeFrame(1, wire::kCmdRelease, {}),
                               EncodeFrame(2, wire::kCmdLeave, {})});
  ASSERT_GE(sent.size(), commands.size());
  EXPECT_EQ(Bytes(sent.begin(), sent.begin() + static_cast<ptrdiff_t>(commands.size())), commands);
  // Keep-alive zeros may come while the answers are waited for; nothing else does.
  const Bytes rest(sent.begin() + static_cast<ptrdiff_t>(commands.size()), sent.end());
  if (!c.fallsBack) {
    EXPECT_TRUE(std::ranges::all_of(rest, [](uint8_t b) { return b == 0x00; }));
    return;
  }
  ASSERT_GT(rest.size(), size_t{wire::kResyncBytes});
  EXPECT_EQ(rest.back(), wire::kProbeRequest);
  EXPECT_TRUE(std::all_of(rest.begin(), rest.end() - 1, [](uint8_t b) { return b == 0x00; }));
}

INSTANTIATE_TEST_SUITE_P(
    Release, EngineLinkInterrupted,
    ::testing::Values(
        InterruptedCase{"Answered",
                        Join({EncodeFrame(0, wire::kStatusMore, Bytes{0x0C}),
                              EncodeFrame(0, wire::kStatusOk, {}),
                              EncodeFrame(1, wire::kStatusOk, {}),
                              EncodeFrame(2, wire::kStatusOk, {})}),
                        false},
        InterruptedCase{"Silent", {}, true},
        // The command in flight answered, the release not.
        InterruptedCase{"ReleaseUnanswered", EncodeFrame(0, wire::kStatusOk, {}), true},
        InterruptedCase{"BadCrc", WithBadCrc(EncodeFrame(0, wire::kStatusOk, {})), true},
        // A board that reset answers the frames' request bytes as plain pin-state bytes.
        InterruptedCase{"ResetBoard", {0x60, 0x60}, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
