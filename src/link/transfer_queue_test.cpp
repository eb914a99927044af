// SPDX-License-Identifier: GPL-3.0-or-later
#include "link/transfer_queue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/support/link_test_support.h"
#include "link/pin_stream.h"
#include "link/serial_port.h"
#include "sim/config.h"

namespace {

using tbtest::FakeLine;
using tbtest::SimLine;
using tinyburn::PinStream;
using tinyburn::TransferQueue;
using Bytes = std::vector<uint8_t>;

Bytes Join(const std::vector<PinStream>& streams) {
  Bytes bytes;
  for (const PinStream& stream : streams) {
    bytes.insert(bytes.end(), stream.Filled().begin(), stream.Filled().end());
  }
  return bytes;
}

TEST(TransferQueueOrder, SendsEveryTransferInOrderAndHandsOutTheAnswersInOrder) {
  FakeLine line;
  // Transfers with and without answers, ending with two that come after the last answer: they
  // fit in the window, so they go out with the others.
  const std::vector<PinStream> streams{tinyburn::IspSendStream(0x20),
                                       tinyburn::IspReceiveStream(),
                                       tinyburn::HvFrameStream(0x00, 0x6C, true),
                                       tinyburn::HvFrameStream(0x12, 0x0C, false),
                                       tinyburn::IspReceiveStream(),
                                       tinyburn::IspSendStream(0xAC),
                                       tinyburn::IspSendStream(0x53)};
  Bytes answers(8 + 11 + 8);
  for (size_t i = 0; i < answers.size(); ++i) answers[i] = static_cast<uint8_t>(i * 37 + 1);
  line.Answer(answers);

  TransferQueue queue(line.port());
  for (const PinStream& stream : streams) queue.Append(stream);
  const uint64_t writesBefore = tinyburn::writeCalls;
  Bytes received(answers.size());
  queue.TakeReplies(received);

  EXPECT_EQ(received, answers);
  EXPECT_EQ(tinyburn::writeCalls - writesBefore, 1u) << "all of them fit, so one write takes them";
  const Bytes wire = Join(streams);
  EXPECT_EQ(line.HostBytes(wire.size()), wire);
}

TEST(TransferQueueWindow, KeepsNoMoreAnswersOutstandingThanTheWindow) {
  FakeLine line;
  constexpr uint32_t kWindow = 16;
  TransferQueue queue(line.port(), kWindow);
  for (int i = 0; i < 4; ++i) queue.Append(tinyburn::IspReceiveStream());  // 8 answers each
  const size_t transfer = tinyburn::IspReceiveStream().count;

  line.Answer(Bytes(8, 0x40));
  queue.NextReply();
  // Two transfers fill the window; the third waits for all eight answers of the first.
  EXPECT_EQ(line.HostBytes(2 * transfer).size(), 2 * transfer);
  for (int i = 1; i < 8; ++i) queue.NextReply();
  EXPECT_TRUE(line.HostBytes(0).empty());

  line.Answer(Bytes(8, 0x40));
  queue.NextReply();
  EXPECT_EQ(line.HostBytes(transfer).size(), transfer);
}

TEST(TransferQueueWindow, ATransferWithMoreAnswersThanTheWindowStillGoesOut) {
  FakeLine line;
  TransferQueue queue(line.port(), 4);
  queue.Append(tinyburn::IspReceiveStream());
  queue.Append(tinyburn::IspReceiveStream());
  line.Answer(Bytes(16, 0x40));
  Bytes received(16);
  queue.TakeReplies(received);
  EXPECT_EQ(line.HostBytes(32).size(), 32u);
}

// An answer shows that its request has crossed the line, not the bytes queued behind it: a
// pause after the answers must not run while those are still on their way.
TEST(TransferQueuePause, APauseAfterTheAnswersCountsFromTheBytesBehindThem) {
  tinysim::Config config;
  config.timing = tinysim::Timing::kWire;
  SimLine line(config);
  TransferQueue queue(line.port());
  queue.Append(tinyburn::IspReceiveStream());
  constexpr size_t kBehind = 32;  // 512 bytes: 49 ms of line after the last answer's request
  for (size_t i = 0; i < kBehind; ++i) queue.Append(tinyburn::IspSendStream(0x00));
  Bytes received(8);
  queue.TakeReplies(received);
  // Shorter than the bytes behind take, so that a pause counted from the answer is none at all.
  constexpr uint32_t kPauseUs = 20000;
  tinyburn::PauseAfterSent(line.port(), kPauseUs);
  tinyburn::IspSend(line.port(), 0xFF);
  line.HostBytes();

  const size_t lastBehind = 16 + 16 * kBehind - 1;
  EXPECT_GE(tbtest::HostGap(line.sim().Snapshot().rawLog, lastBehind, lastBehind + 1),
            kPauseUs * 1e-6);
}

// The answers of a long read are taken when half the window can be in, long after the first of
// them came; a pause after the read still counts from the line's real end, not from the bytes
// that were behind those first answers when they came.
TEST(TransferQueuePause, APauseAfterALongReadIsNotLengthenedByAnswersTakenLate) {
  tinysim::Config config;
  config.timing = tinysim::Timing::kWire;
  SimLine line(config);
  TransferQueue queue(line.port());
  constexpr size_t kReads = 64;  // 4 KB, 512 answers: four windows
  for (size_t i = 0; i < kReads; ++i) {
    for (int k = 0; k < 3; ++k) queue.Append(tinyburn::IspSendStream(0x20));
    queue.Append(tinyburn::IspReceiveStream());
  }
  Bytes received(8 * kReads);
  queue.TakeReplies(received);
  constexpr uint32_t kPauseUs = 2000;
  tinyburn::PauseAfterSent(line.port(), kPauseUs);
  tinyburn::IspSend(line.port(), 0xFF);
  line.HostBytes();

  const size_t last = 64 * kReads - 1;
  const std::vector<tinysim::RawByte> log = line.sim().Snapshot().rawLog;
  EXPECT_GE(tbtest::HostGap(log, last, last + 1), kPauseUs * 1e-6);
  // Counted from the first answers of the last window, the pause would last some 50 ms more.
  EXPECT_LT(tbtest::ShortestHostGap(log, last, last + 1), 0.035);
}

}  // namespace
