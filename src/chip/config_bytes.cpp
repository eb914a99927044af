// SPDX-License-Identifier: GPL-3.0-or-later
#include "chip/config_bytes.h"

#include <algorithm>
#include <chrono>
#include <string_view>

#include "chip/chip_messages.h"
#include "chip/progress.h"
#include "chip/protocol.h"
#include "host/console.h"
#include "host/interrupt.h"
#include "link/pin_stream.h"
#include "link/serial_port.h"

namespace tinyburn {

namespace {

// The chips erase in 4 to 9 ms and say when they are done; a chip still busy this long after
// the erase instruction never will be.
constexpr uint32_t kEraseLimitUs = 500000;
constexpr uint32_t kUsPerMs = 1000;
constexpr uint32_t kConfigWritePauseUs = 10000;
constexpr uint32_t kReadyPollLimit = 1000;
constexpr uint8_t kBusyBit = 0x01;
// A high-voltage ready poll samples SDO this often back to back: 4.6 ms of line, about as long
// as a page write, and as long as an ISP poll takes before it asks the target.
constexpr uint32_t kHvSdoSamples = 48;
constexpr uint8_t kIspLockFillBits = 0xFC;

namespace msg = chip_messages;

// ISP instructions. Byte 4 of a reading instruction is a placeholder for the answer; the
// writing ones get the value put in.
constexpr IspInstruction kIspReadSignature{{0x30, 0x00, 0x00, 0x00}, true};  // byte 3: index
constexpr IspInstruction kIspReadCalibration{{0x38, 0x00, 0x00, 0x00}, true};
constexpr IspInstruction kIspReadLockBits{{0x58, 0x00, 0x00, 0x00}, true};
constexpr IspInstruction kIspReadFuseLow{{0x50, 0x00, 0x00, 0x00}, true};
constexpr IspInstruction kIspReadFuseHigh{{0x58, 0x08, 0x00, 0x00}, true};
constexpr IspInstruction kIspChipErase{{0xAC, 0x80, 0x00, 0x00}, false};
constexpr IspInstruction kIspWriteFuseLow{{0xAC, 0xA0, 0x00, 0x00}, false};
constexpr IspInstruction kIspWriteFuseHigh{{0xAC, 0xA8, 0x00, 0x00}, false};
// Byte 3 is 0xE0, not the data sheet's filler 0x00.
constexpr IspInstruction kIspWriteLockBits{{0xAC, 0xE0, 0xE0, 0x00}, false};
constexpr IspInstruction kIspPollReady{{0xF0, 0x00, 0x00, 0x00}, true};

// High-voltage frame rows, sent left to right; the SDO of the frame that reads is the result.
constexpr uint8_t kHvCommandSii = 0x4C;
constexpr HvFrame kHvReadSignatureCommand{0x08, kHvCommandSii, false};
constexpr std::array<HvFrame, 4> kHvReadCalibration{
    {{0x08, kHvCommandSii, false}, {0x00, 0x0C, false}, {0x00, 0x78, false}, {0x00, 0x7C, true}}};
constexpr std::array<HvFrame, 3> kHvReadLockBits{
    {{0x04, kHvCommandSii, false}, {0x00, 0x78, false}, {0x00, 0x7C, true}}};
constexpr std::array<HvFrame, 3> kHvReadFuseLow{
    {{0x04, kHvCommandSii, false}, {0x00, 0x68, false}, {0x00, 0x6C, true}}};
constexpr std::array<HvFrame, 3> kHvReadFuseHigh{
    {{0x04, kHvCommandSii, false}, {0x00, 0x7A, false}, {0x00, 0x7E, true}}};
// SDO is not polled after a fuse or lock write: the fixed pause covers the busy time.
constexpr std::array<HvFrame, 3> kHvChipErase{
    {{0x80, kHvCommandSii, false}, {0x00, 0x64, false}, {0x00, 0x6C, false}}};
// Frame 2 carries the value (kHvValueFrame).
constexpr std::array<HvFrame, 4> kHvWriteFuseLow{
    {{0x40, kHvCommandSii, false}, {0x00, 0x2C, false}, {0x00, 0x64, false}, {0x00, 0x6C, false}}};
constexpr std::array<HvFrame, 4> kHvWriteFuseHigh{
    {{0x40, kHvCommandSii, false}, {0x00, 0x2C, false}, {0x00, 0x74, false}, {0x00, 0x7C, false}}};
constexpr std::array<HvFrame, 4> kHvWriteLockBits{
    {{0x20, kHvCommandSii, false}, {0x00, 0x2C, false}, {0x00, 0x64, false}, {0x00, 0x6C, false}}};
constexpr uint32_t kHvValueFrame = 1;
// Read Signature: the command once, then these three frames per byte with the index as SDI.
constexpr std::array<HvFrame, 3> kHvReadSignatureByte{
    {{0x00, 0x0C, false}, {0x00, 0x68, false}, {0x00, 0x6C, true}}};
constexpr uint32_t kSignatureLength = 3;

void WriteIsp(int32_t port, IspInstruction instruction, uint8_t value) {
  instruction.bytes[3] = value;
  SendIsp(port, instruction);
}

void WriteHv(int32_t port, std::array<HvFrame, 4> frames, uint8_t value) {
  frames[kHvValueFrame].sdi = value;
  SendHvFrames(port, frames);
}

using Clock = std::chrono::steady_clock;

// One ready poll. `repliesBefore` answers of an earlier frame are still due; they are dropped,
// and the poll goes out behind that frame without waiting for them.
bool TargetReady(int32_t port, uint32_t repliesBefore) {
  if (!parallelMode) return (SendIsp(port, kIspPollReady) & kBusyBit) == 0;
  SendBytes(port, HvSdoSampleStream(kHvSdoSamples).Filled());
  AwaitReplies(port, repliesBefore + kHvSdoSamples, 0);
  for (uint32_t i = 0; i < repliesBefore; ++i) ReceiveByte(port);
  // Once done the target stays ready, so the last sample tells.
  bool high = false;
  for (uint32_t i = 0; i < kHvSdoSamples; ++i) high = HvSdoHigh(ReceiveByte(port));
  return high;
}

uint32_t MsSince(Clock::time_point start) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(Clock::now() - start).count();
  return static_cast<uint32_t>(std::max<int64_t>(ms, 0));
}

// Polls back to back, as WaitReady does. Only a poll that began after the limit can show that
// the target is still busy after it. With `showProgress` the milliseconds waited are reported
// against the limit, and at the end against themselves.
void AwaitReady(int32_t port, uint32_t limitUs, bool showProgress, uint32_t repliesBefore) {
  const Clock::time_point start = SentDeadline(port, 0);
  const Clock::time_point deadline = start + std::chrono::microseconds(limitUs);
  const uint32_t limitMs = limitUs / kUsPerMs;
  if (showProgress) ReportProgress(0, limitMs);
  for (;;) {
    const Clock::time_point pollStart = Clock::now();
    const bool ready = TargetReady(port, repliesBefore);
    repliesBefore = 0;
    if (ready) break;
    if (pollStart >= deadline) Fail(msg::kStaysBusy);
    if (showProgress) ReportProgress(std::min(MsSince(start), limitMs), limitMs);
  }
  if (showProgress) {
    const uint32_t waitedMs = std::clamp<uint32_t>(MsSince(start), 1, limitMs);
    ReportProgress(waitedMs, waitedMs);
  }
}

}  // namespace

uint8_t SendIsp(int32_t port, const IspInstruction& instruction) {
  IspSend(port, instruction.bytes[0]);
  IspSend(port, instruction.bytes[1]);
  IspSend(port, instruction.bytes[2]);
  if (instruction.receives) return IspReceive(port);
  IspSend(port, instruction.bytes[3]);
  return 0;
}

uint8_t SendHvFrames(int32_t port, std::span<const HvFrame> frames) {
  uint8_t result = 0;
  for (const HvFrame& frame : frames) {
    const uint8_t sdo = HvInstruction(port, frame.sdi, frame.sii, frame.readBack);
    if (frame.readBack) result = sdo;
  }
  return result;
}

void QueueIsp(TransferQueue& queue, const IspInstruction& instruction) {
  // Bytes 1 to 3 always go out; byte 4 is sent or clocked in as the answer.
  for (const uint8_t byte : std::span(instruction.bytes).first<3>()) {
    queue.Append(IspSendStream(byte));
  }
  queue.Append(instruction.receives ? IspReceiveStream() : IspSendStream(instruction.bytes[3]));
}

void QueueHvFrames(TransferQueue& queue, std::span<const HvFrame> frames) {
  for (const HvFrame& frame : frames) {
    queue.Append(HvFrameStream(frame.sdi, frame.sii, frame.readBack));
  }
}

void ReadSignature(int32_t port, std::span<uint8_t> signature) {
  // The three bytes go out together and their answers come back together: one round trip
  // through the adapter instead of three. In high voltage the command stays loaded for all
  // three.
  TransferQueue queue(port);
  if (parallelMode) QueueHvFrames(queue, {&kHvReadSignatureCommand, 1});
  for (uint32_t i = 0; i < kSignatureLength; ++i) {
    if (parallelMode) {
      std::array<HvFrame, 3> frames = kHvReadSignatureByte;
      frames[0].sdi = static_cast<uint8_t>(i);
      QueueHvFrames(queue, frames);
    } else {
      IspInstruction instruction = kIspReadSignature;
      instruction.bytes[2] = static_cast<uint8_t>(i);
      QueueIsp(queue, instruction);
    }
  }
  for (uint32_t i = 0; i < kSignatureLength; ++i) {
    uint8_t value = 0;
    if (parallelMode) {
      std::array<uint8_t, kHvFrameReplies> replies;
      queue.TakeReplies(replies);
      value = HvReplyValue(replies);
    } else {
      std::array<uint8_t, kIspReceiveReplies> replies;
      queue.TakeReplies(replies);
      value = IspReplyValue(replies);
    }
    if (i < signature.size()) signature[i] = value;
  }
}

uint8_t ReadCalibration(int32_t port) {
  return parallelMode ? SendHvFrames(port, kHvReadCalibration) : SendIsp(port, kIspReadCalibration);
}

uint8_t ReadLockBits(int32_t port) {
  return parallelMode ? SendHvFrames(port, kHvReadLockBits) : SendIsp(port, kIspReadLockBits);
}

uint8_t ReadFuseBits(int32_t port, bool high) {
  if (parallelMode) return SendHvFrames(port, high ? kHvReadFuseHigh : kHvReadFuseLow);
  return SendIsp(port, high ? kIspReadFuseHigh : kIspReadFuseLow);
}

void ChipErase(int32_t port) {
  // Power taken away halfway would leave the flash neither erased nor as it was.
  const InterruptHold hold;
  if (parallelMode) {
    SendHvFrames(port, kHvChipErase);
  } else {
    SendIsp(port, kIspChipErase);
  }
  AwaitReady(port, kEraseLimitUs, true, 0);
}

void WaitReadyWithin(int32_t port, uint32_t limitUs, uint32_t repliesBefore) {
  AwaitReady(port, limitUs, false, repliesBefore);
}

void WaitReady(int32_t port) {
  // No pause between polls: each waits for the adapter's answers before the next starts.
  for (uint32_t poll = 0; poll < kReadyPollLimit; ++poll) {
    if ((SendIsp(port, kIspPollReady) & kBusyBit) == 0) return;
  }
  Fail(msg::kStaysBusy);
}

void WriteFuseBits(int32_t port, uint8_t value, bool low) {
  // A fuse byte half written can leave the chip unreachable.
  const InterruptHold hold;
  if (parallelMode) {
    WriteHv(port, low ? kHvWriteFuseLow : kHvWriteFuseHigh, value);
  } else {
    WriteIsp(port, low ? kIspWriteFuseLow : kIspWriteFuseHigh, value);
  }
  PauseAfterSent(port, kConfigWritePauseUs);
}

void WriteLockBits(int32_t port, uint8_t value) {
  const InterruptHold hold;
  if (parallelMode) {
    WriteHv(port, kHvWriteLockBits, value & kLockBitsMask);
  } else {
    // The unused bits go out as 1, as the target expects them.
    WriteIsp(port, kIspWriteLockBits, value | kIspLockFillBits);
  }
  PauseAfterSent(port, kConfigWritePauseUs);
}

}  // namespace tinyburn
