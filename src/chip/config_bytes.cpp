// SPDX-License-Identifier: GPL-3.0-or-later
#include "chip/config_bytes.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>

#include "chip/chip_messages.h"
#include "chip/instruction.h"
#include "chip/progress.h"
#include "chip/protocol.h"
#include "host/console.h"
#include "host/interrupt.h"
#include "link/pin_stream.h"
#include "link/serial_port.h"
#include "link/transfer_queue.h"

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

// High-voltage frame rows, sent left to right; the SDO of the frame that reads is the result.
constexpr HvFrame kHvReadSignatureCommand{kHvCommandReadSignatureAndCalibration, kSiiLoadCommand,
                                          false};
// BS1 high selects the calibration byte instead of a signature byte.
constexpr std::array<HvFrame, 4> kHvReadCalibration{
    {{kHvCommandReadSignatureAndCalibration, kSiiLoadCommand, false},
     {0x00, kSiiLoadAddressLow, false},
     {0x00, kSiiReadHigh, false},
     {0x00, kSiiIdleHigh, true}}};
// The byte selected tells the lock byte (high), the low fuse (low) and the high fuse (second
// high) apart.
constexpr std::array<HvFrame, 3> kHvReadLockBits{
    {{kHvCommandReadFuseAndLock, kSiiLoadCommand, false},
     {0x00, kSiiReadHigh, false},
     {0x00, kSiiIdleHigh, true}}};
constexpr std::array<HvFrame, 3> kHvReadFuseLow{
    {{kHvCommandReadFuseAndLock, kSiiLoadCommand, false},
     {0x00, kSiiReadLow, false},
     {0x00, kSiiIdleLow, true}}};
constexpr std::array<HvFrame, 3> kHvReadFuseHigh{
    {{kHvCommandReadFuseAndLock, kSiiLoadCommand, false},
     {0x00, kSiiReadSecondHigh, false},
     {0x00, kSiiIdleSecondHigh, true}}};
constexpr std::array<HvFrame, 3> kHvReadFuseExtended{
    {{kHvCommandReadFuseAndLock, kSiiLoadCommand, false},
     {0x00, kSiiReadExtended, false},
     {0x00, kSiiIdleExtended, true}}};
// SDO is not polled after a fuse or lock write: the fixed pause covers the busy time.
constexpr std::array<HvFrame, 3> kHvChipErase{{{kHvCommandChipErase, kSiiLoadCommand, false},
                                               {0x00, kSiiWriteLow, false},
                                               {0x00, kSiiIdleLow, false}}};
// Frame 2 carries the value (kHvValueFrame).
constexpr std::array<HvFrame, 4> kHvWriteFuseLow{{{kHvCommandWriteFuse, kSiiLoadCommand, false},
                                                  {0x00, kSiiLoadDataLow, false},
                                                  {0x00, kSiiWriteLow, false},
                                                  {0x00, kSiiIdleLow, false}}};
constexpr std::array<HvFrame, 4> kHvWriteFuseHigh{{{kHvCommandWriteFuse, kSiiLoadCommand, false},
                                                   {0x00, kSiiLoadDataLow, false},
                                                   {0x00, kSiiWriteHigh, false},
                                                   {0x00, kSiiIdleHigh, false}}};
constexpr std::array<HvFrame, 4> kHvWriteFuseExtended{
    {{kHvCommandWriteFuse, kSiiLoadCommand, false},
     {0x00, kSiiLoadDataLow, false},
     {0x00, kSiiWriteExtended, false},
     {0x00, kSiiIdleExtended, false}}};
constexpr std::array<HvFrame, 4> kHvWriteLockBits{{{kHvCommandWriteLock, kSiiLoadCommand, false},
                                                   {0x00, kSiiLoadDataLow, false},
                                                   {0x00, kSiiWriteLow, false},
                                                   {0x00, kSiiIdleLow, false}}};
constexpr uint32_t kHvValueFrame = 1;
// Read Signature: the command once, then these three frames per byte with the index as SDI.
constexpr std::array<HvFrame, 3> kHvReadSignatureByte{
    {{0x00, kSiiLoadAddressLow, false}, {0x00, kSiiReadLow, false}, {0x00, kSiiIdleLow, true}}};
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
    const uint8_t value = parallelMode ? TakeHvAnswer(queue) : TakeIspAnswer(queue);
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

uint8_t ReadExtendedFuse(int32_t port) {
  return parallelMode ? SendHvFrames(port, kHvReadFuseExtended)
                      : SendIsp(port, kIspReadFuseExtended);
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

void WriteExtendedFuse(int32_t port, uint8_t value) {
  const InterruptHold hold;
  if (parallelMode) {
    WriteHv(port, kHvWriteFuseExtended, value);
  } else {
    WriteIsp(port, kIspWriteFuseExtended, value);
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
