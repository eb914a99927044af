// SPDX-License-Identifier: GPL-3.0-or-later
#include "chip/pin_stream_link.h"

#include <algorithm>
#include <chrono>

#include "chip/chip_messages.h"
#include "chip/progress.h"
#include "host/console.h"
#include "link/pin_stream.h"
#include "link/serial_port.h"

namespace tinyburn {
namespace {

namespace msg = chip_messages;

constexpr uint32_t kUsPerMs = 1000;
constexpr uint32_t kReadyPollLimit = 1000;
constexpr uint8_t kBusyBit = 0x01;
// A high-voltage ready poll samples SDO this often back to back: 4.6 ms of line, about as long
// as a page write, and as long as an ISP poll takes before it asks the target.
constexpr uint32_t kHvSdoSamples = 48;

using Clock = std::chrono::steady_clock;

}  // namespace

PinStreamLink::PinStreamLink(int32_t port) : port_(port) {}
PinStreamLink::~PinStreamLink() = default;

uint8_t PinStreamLink::SendIsp(const IspInstruction& instruction) {
  return tinyburn::SendIsp(port_, instruction);
}

uint8_t PinStreamLink::SendHvFrames(std::span<const HvFrame> frames) {
  return tinyburn::SendHvFrames(port_, frames);
}

void PinStreamLink::SendHvFramesAhead(std::span<const HvFrame> frames) {
  tinyburn::SendHvFramesAhead(port_, frames);
  for (const HvFrame& frame : frames) {
    if (frame.readBack) repliesAhead_ += kHvFrameReplies;
  }
}

TransferQueue& PinStreamLink::Queue() {
  if (!queue_) queue_ = std::make_unique<TransferQueue>(port_);
  return *queue_;
}

void PinStreamLink::QueueIsp(const IspInstruction& instruction) {
  tinyburn::QueueIsp(Queue(), instruction);
  if (instruction.receives) ++queuedAnswers_;
}

void PinStreamLink::QueueHvFrames(std::span<const HvFrame> frames) {
  tinyburn::QueueHvFrames(Queue(), frames);
  for (const HvFrame& frame : frames) {
    if (frame.readBack) ++queuedAnswers_;
  }
}

void PinStreamLink::AnswerTaken() {
  if (queuedAnswers_ > 0 && --queuedAnswers_ == 0) queue_.reset();
}

uint8_t PinStreamLink::TakeIspAnswer() {
  const uint8_t answer = tinyburn::TakeIspAnswer(Queue());
  AnswerTaken();
  return answer;
}

uint8_t PinStreamLink::TakeHvAnswer() {
  const uint8_t answer = tinyburn::TakeHvAnswer(Queue());
  AnswerTaken();
  return answer;
}

// One ready poll. The answers of frames sent ahead are dropped, and the poll goes out behind
// those frames without waiting for them.
bool PinStreamLink::TargetReady(ReadySignal signal) {
  if (signal == ReadySignal::kIspPoll) {
    return (tinyburn::SendIsp(port_, kIspPollReady) & kBusyBit) == 0;
  }
  const uint32_t before = repliesAhead_;
  repliesAhead_ = 0;
  SendBytes(port_, HvSdoSampleStream(kHvSdoSamples).Filled());
  AwaitReplies(port_, before + kHvSdoSamples, 0);
  for (uint32_t i = 0; i < before; ++i) ReceiveByte(port_);
  // Once done the target stays ready, so the last sample tells.
  bool high = false;
  for (uint32_t i = 0; i < kHvSdoSamples; ++i) high = HvSdoHigh(ReceiveByte(port_));
  return high;
}

// Polls back to back. Only a poll that began after the limit can show that the target is still
// busy after it. With `showProgress` the milliseconds waited are reported against the limit,
// and at the end against themselves.
void PinStreamLink::AwaitReady(ReadySignal signal, uint32_t limitUs, bool showProgress) {
  const Clock::time_point start = SentDeadline(port_, 0);
  const Clock::time_point deadline = start + std::chrono::microseconds(limitUs);
  const uint32_t limitMs = limitUs / kUsPerMs;
  if (showProgress) ReportProgress(0, limitMs);
  for (;;) {
    const Clock::time_point pollStart = Clock::now();
    if (TargetReady(signal)) break;
    if (pollStart >= deadline) Fail(msg::kStaysBusy);
    if (showProgress) ReportProgress(std::min(MsSince(start), limitMs), limitMs);
  }
  if (showProgress) {
    const uint32_t waitedMs = std::clamp<uint32_t>(MsSince(start), 1, limitMs);
    ReportProgress(waitedMs, waitedMs);
  }
}

void PinStreamLink::WaitIspReady() {
  // No pause between polls: each waits for the adapter's answers before the next starts.
  for (uint32_t poll = 0; poll < kReadyPollLimit; ++poll) {
    if ((tinyburn::SendIsp(port_, kIspPollReady) & kBusyBit) == 0) return;
  }
  Fail(msg::kStaysBusy);
}

void PinStreamLink::PauseAfterSent(uint32_t pauseUs) { tinyburn::PauseAfterSent(port_, pauseUs); }

}  // namespace tinyburn
