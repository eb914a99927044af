// SPDX-License-Identifier: GPL-3.0-or-later
#include "link/engine_link.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "adapter/crc8.h"
#include "host/console.h"
#include "host/interrupt.h"
#include "link/link_messages.h"

namespace tinyburn {

namespace {

namespace msg = link_messages;

constexpr uint32_t kHeaderBytes = 4;  // start, length, sequence, code
constexpr uint32_t kIspBits = 32;
constexpr uint32_t kHvBits = 11;
constexpr uint32_t kInstructionBytes = 4;
constexpr uint32_t kHvRowBytes = 3;
constexpr uint32_t kIspRowBytes = 5;
// Per command, so that a whole command stays within a frame.
constexpr uint32_t kInstructionsPerCommand = wire::kMaxPayload / kInstructionBytes;
constexpr uint32_t kHvRowsPerCommand = (wire::kMaxPayload - 2) / kHvRowBytes;
// The firmware's entries run some 40 ms of pauses; a generous bound on them.
constexpr uint32_t kEntryUs = 100000;
// Well within the firmware's five seconds of silence before it gives up on the host.
constexpr std::chrono::milliseconds kKeepAlive{250};
constexpr uint8_t kKeepAliveByte = 0x00;
// A run ending after a signal waits no longer than this for the answers of what is in flight
// and of the release, well within the firmware's silence rule.
constexpr std::chrono::milliseconds kInterruptedRelease{2000};
// After the resynchronising zeros, the line quiet this long; waited for no longer than the limit.
constexpr std::chrono::milliseconds kResyncQuiet{20};
constexpr std::chrono::milliseconds kResyncQuietLimit{500};

void AppendU16(std::vector<uint8_t>& bytes, uint16_t value) {
  bytes.push_back(static_cast<uint8_t>(value & 0xFF));
  bytes.push_back(static_cast<uint8_t>(value >> 8));
}

uint16_t U16At(std::span<const uint8_t> bytes, size_t at) {
  return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

uint32_t CountFlag(std::span<const IspRow> rows, uint8_t flag) {
  uint32_t n = 0;
  for (const IspRow& row : rows) n += (row.flags & flag) != 0 ? 1 : 0;
  return n;
}
uint32_t CountFlag(std::span<const HvRow> rows, uint8_t flag) {
  uint32_t n = 0;
  for (const HvRow& row : rows) n += (row.flags & flag) != 0 ? 1 : 0;
  return n;
}

std::vector<uint8_t> StreamHeader(const StreamSpec& stream, size_t stepRows, size_t tailRows) {
  std::vector<uint8_t> payload;
  AppendU16(payload, stream.start);
  AppendU16(payload, stream.steps);
  AppendU16(payload, stream.waitLimit);
  payload.push_back(static_cast<uint8_t>(stepRows));
  payload.push_back(static_cast<uint8_t>(tailRows));
  return payload;
}

void AppendRows(std::vector<uint8_t>& payload, std::span<const IspRow> rows) {
  for (const IspRow& row : rows) {
    payload.push_back(row.flags);
    payload.insert(payload.end(), row.bytes.begin(), row.bytes.end());
  }
}
void AppendRows(std::vector<uint8_t>& payload, std::span<const HvRow> rows) {
  for (const HvRow& row : rows) {
    payload.insert(payload.end(), {row.flags, row.sdi, row.sii});
  }
}

template <typename Row>
std::vector<uint8_t> StreamPayload(const StreamSpec& stream, std::span<const Row> stepRows,
                                   std::span<const Row> tailRows, std::span<const uint8_t> data) {
  std::vector<uint8_t> payload = StreamHeader(stream, stepRows.size(), tailRows.size());
  AppendRows(payload, stepRows);
  AppendRows(payload, tailRows);
  payload.insert(payload.end(), data.begin(), data.end());
  return payload;
}

// The rows a stream clocks and the polls or samples its waits take, at most: a row clocked only
// when the high byte changes counts at every step.
struct StreamCounts {
  uint64_t rows = 0;
  uint64_t waits = 0;
};
template <typename Row>
StreamCounts CountStream(const StreamSpec& stream, std::span<const Row> stepRows,
                         std::span<const Row> tailRows) {
  return {uint64_t{stream.steps} * stepRows.size() + tailRows.size(),
          (uint64_t{stream.steps} * CountFlag(stepRows, wire::kRowWait) +
           CountFlag(tailRows, wire::kRowWait)) *
              stream.waitLimit};
}

}  // namespace

std::vector<uint8_t> EncodeFrame(uint8_t sequence, uint8_t code, std::span<const uint8_t> payload) {
  assert(payload.size() <= wire::kMaxPayload && "frame payload too long");
  std::vector<uint8_t> frame(payload.size() + wire::kFrameOverhead);
  frame[0] = wire::kFrameStart;
  frame[1] = static_cast<uint8_t>(payload.size());
  frame[2] = sequence;
  frame[3] = code;
  std::ranges::copy(payload, frame.begin() + kHeaderBytes);
  frame.back() = wire::Crc8(frame.data() + 1, frame.size() - 2);
  return frame;
}

FrameDecoder::Step FrameDecoder::Take(uint8_t byte) {
  if (filled_ == 0 && byte != wire::kFrameStart) return Step::kNotAFrame;
  bytes_[filled_++] = byte;
  if (filled_ == 2 && byte > wire::kMaxPayload) {
    filled_ = 0;
    return Step::kBadLength;
  }
  if (filled_ < kHeaderBytes + 1 || filled_ < uint32_t{bytes_[1]} + wire::kFrameOverhead) {
    return Step::kMore;
  }
  filled_ = 0;
  const uint32_t checked = kHeaderBytes - 1 + bytes_[1];
  return wire::Crc8(bytes_.data() + 1, checked) == bytes_[1 + checked] ? Step::kFrame
                                                                       : Step::kBadCrc;
}

uint8_t EngineLink::Post(uint8_t code, std::span<const uint8_t> payload, uint32_t clockedUs) {
  const std::vector<uint8_t> frame = EncodeFrame(nextSequence_, code, payload);
  const auto frameBytes = static_cast<uint32_t>(frame.size());
  // The firmware's receive ring holds only so much: a caller takes answers before it posts more.
  assert(Fits(payload.size()) && "command frames in flight beyond the firmware's room");
  line_.SendBytes(frame);
  lastSentAt_ = Clock::now();
  open_.push_back({nextSequence_, frameBytes, clockedUs});
  inFlightBytes_ += frameBytes;
  return nextSequence_++;
}

bool EngineLink::NextByte(Clock::time_point deadline, uint8_t& byte) {
  for (;;) {
    const Clock::time_point keepAliveAt = lastSentAt_ + kKeepAlive;
    if (line_.ReceiveByteBy(std::min(deadline, keepAliveAt), byte)) return true;
    if (Clock::now() >= deadline) return false;
    // Answers asked for earlier can take long to cross a slow line; the firmware must not take
    // that for a host gone silent. Between frames it drops the byte.
    line_.SendBytes(std::span(&kKeepAliveByte, 1));
    lastSentAt_ = Clock::now();
  }
}

bool EngineLink::Fits(size_t payloadBytes) const {
  return open_.empty() ||
         inFlightBytes_ + payloadBytes + wire::kFrameOverhead <= wire::kMaxInFlightBytes;
}

std::string_view EngineLink::TakeChecked(EngineAnswer& answer, Clock::time_point limit) {
  assert(!open_.empty() && "no command to take an answer of");
  const Open command = open_.front();
  const std::string_view problem = [&]() -> std::string_view {
    for (;;) {
      // Each byte may take the whole command's clocking: the firmware may clock it all before a
      // data frame fills up, and a slow line brings a long frame's bytes far apart.
      const auto patience = patience_ + std::chrono::microseconds(command.clockedUs);
      FrameDecoder::Step step = FrameDecoder::Step::kMore;
      while (step == FrameDecoder::Step::kMore) {
        uint8_t byte = 0;
        if (!NextByte(std::min(Clock::now() + patience, limit), byte)) return msg::kEngineNoAnswer;
        step = decoder_.Take(byte);
      }
      switch (step) {
        case FrameDecoder::Step::kNotAFrame:
          return msg::kEngineNotAFrame;
        case FrameDecoder::Step::kBadLength:
          return msg::kEngineMalformed;
        case FrameDecoder::Step::kBadCrc:
          return msg::kEngineBadCrc;
        case FrameDecoder::Step::kMore:
        case FrameDecoder::Step::kFrame:
          break;
      }
      if (decoder_.Sequence() != command.sequence) return msg::kEngineOutOfOrder;
      const uint8_t status = decoder_.Code();
      const std::span<const uint8_t> payload = decoder_.Payload();
      if (status == wire::kStatusMore) {
        answer.data.insert(answer.data.end(), payload.begin(), payload.end());
        continue;
      }
      if (status >= wire::kStatusBadCrc && status <= wire::kStatusBadPayload) {
        return msg::kEngineRefused;
      }
      if (status != wire::kStatusOk && status != wire::kStatusNotReady &&
          status != wire::kStatusUnpowered) {
        return msg::kEngineMalformed;
      }
      answer.status = status;
      answer.payload.assign(payload.begin(), payload.end());
      return {};
    }
  }();
  // What comes after a broken answer cannot be told apart from it any more.
  if (!problem.empty()) {
    broken_ = true;
    return problem;
  }
  open_.pop_front();
  inFlightBytes_ -= command.frameBytes;
  return {};
}

EngineAnswer EngineLink::Take() {
  EngineAnswer answer;
  std::string_view problem;
  {
    // A signal waits for the whole answer: the release it leads to must find frames whole.
    const InterruptHold hold;
    problem = TakeChecked(answer, Clock::time_point::max());
  }
  // Past the hold, a signal that came meanwhile still decides how the run ends.
  if (!problem.empty()) Fail(problem);
  return answer;
}

void EngineLink::ReleaseAfterInterrupt() {
  const Clock::time_point limit = Clock::now() + kInterruptedRelease;
  bool answering = !broken_;
  // Room for the release and the leave; the firmware runs what is in flight first in any case.
  while (answering && !open_.empty() &&
         inFlightBytes_ + 2 * wire::kFrameOverhead > wire::kMaxInFlightBytes) {
    EngineAnswer skipped;
    answering = TakeChecked(skipped, limit).empty();
  }
  if (answering) {
    const size_t before = open_.size();
    Post(wire::kCmdRelease, {});
    Post(wire::kCmdLeave, {});
    for (size_t i = 0; i < before && answering; ++i) {
      EngineAnswer skipped;
      answering = TakeChecked(skipped, limit).empty();
    }
    for (int closing = 0; closing < 2 && answering; ++closing) {
      EngineAnswer answer;
      answering = TakeChecked(answer, limit).empty() && answer.status == wire::kStatusOk;
    }
  }
  if (answering) return;
  // Zeros end any frame the firmware is in; between frames the probe's request then releases a
  // powered target and brings the plain mode back, which answers it.
  const std::vector<uint8_t> zeros(wire::kResyncBytes, 0x00);
  line_.SendBytes(zeros);
  AwaitQuiet(kResyncQuiet, kResyncQuietLimit);
  line_.SendBytes(std::array{wire::kProbeRequest});
  AwaitQuiet(kResyncQuiet, kResyncQuietLimit);
  broken_ = false;
  open_.clear();
  inFlightBytes_ = 0;
}

void EngineLink::AwaitQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
  const Clock::time_point end = Clock::now() + limit;
  uint8_t byte = 0;
  for (Clock::time_point now = Clock::now(); now < end; now = Clock::now()) {
    if (!line_.ReceiveByteBy(std::min(now + quiet, end), byte)) break;
  }
  line_.ForgetReplies();
}

void EngineLink::TakeOpen() {
  while (!open_.empty()) Take();
}

EngineAnswer EngineLink::Command(uint8_t code, std::span<const uint8_t> payload,
                                 uint32_t clockedUs) {
  Post(code, payload, clockedUs);
  return Take();
}

void EngineLink::Expect(const EngineAnswer& answer, uint8_t status, size_t payloadBytes) {
  if (answer.status != status || answer.payload.size() != payloadBytes || !answer.data.empty()) {
    Fail(msg::kEngineMalformed);
  }
}

ClockedAnswer EngineLink::Clocked(EngineAnswer answer) {
  ClockedAnswer clocked{std::move(answer.data), answer.status, 0};
  if (answer.status == wire::kStatusNotReady) {
    if (answer.payload.size() != 2) Fail(msg::kEngineMalformed);
    clocked.stepsDone = U16At(answer.payload, 0);
  } else if (!answer.payload.empty()) {
    Fail(msg::kEngineMalformed);
  }
  return clocked;
}

uint32_t EngineLink::ClockedUs(uint64_t bits, uint64_t waits) const {
  // Two half periods a bit; a wait polls with a whole instruction or samples 10 us apart.
  const uint64_t bitUs = 2 * uint64_t{halfPeriod_} / wire::kHalfPeriodUnitsPerUs + 1;
  const uint64_t waitUs = std::max<uint64_t>(kIspBits * bitUs, wire::kHvWaitSampleUs);
  const uint64_t us = bits * bitUs + waits * waitUs;
  return static_cast<uint32_t>(std::min<uint64_t>(us, UINT32_MAX));
}

EngineInfo EngineLink::Info() {
  const EngineAnswer answer = Command(wire::kCmdInfo, {});
  Expect(answer, wire::kStatusOk, 6);
  return {answer.payload[0], answer.payload[1], U16At(answer.payload, 2), U16At(answer.payload, 4)};
}

void EngineLink::Leave() { Expect(Command(wire::kCmdLeave, {}), wire::kStatusOk, 0); }

uint16_t EngineLink::SetClock(uint16_t halfPeriod) {
  std::vector<uint8_t> payload;
  AppendU16(payload, halfPeriod);
  const EngineAnswer answer = Command(wire::kCmdSetClock, payload);
  Expect(answer, wire::kStatusOk, 2);
  halfPeriod_ = U16At(answer.payload, 0);
  if (halfPeriod_ < halfPeriod) Fail(msg::kEngineMalformed);
  return halfPeriod_;
}

void EngineLink::Control(uint8_t value) {
  const std::array payload{value};
  Expect(Command(wire::kCmdControl, payload), wire::kStatusOk, 0);
}

uint8_t EngineLink::IspEnter() {
  const EngineAnswer answer = Command(wire::kCmdIspEnter, {}, kEntryUs + ClockedUs(kIspBits, 0));
  Expect(answer, wire::kStatusOk, 1);
  return answer.payload[0];
}

void EngineLink::HvEnter() { Expect(Command(wire::kCmdHvEnter, {}, kEntryUs), wire::kStatusOk, 0); }

void EngineLink::Release() { Expect(Command(wire::kCmdRelease, {}), wire::kStatusOk, 0); }

ClockedAnswer EngineLink::IspInstructions(std::span<const std::array<uint8_t, 4>> instructions) {
  ClockedAnswer all;
  for (size_t at = 0; at < instructions.size(); at += kInstructionsPerCommand) {
    const auto part = instructions.subspan(
        at, std::min<size_t>(kInstructionsPerCommand, instructions.size() - at));
    std::vector<uint8_t> payload;
    for (const auto& instruction : part) {
      payload.insert(payload.end(), instruction.begin(), instruction.end());
    }
    ClockedAnswer answer =
        Clocked(Command(wire::kCmdIsp, payload, ClockedUs(kIspBits * part.size(), 0)));
    all.data.insert(all.data.end(), answer.data.begin(), answer.data.end());
    if (answer.status != wire::kStatusOk) {
      all.status = answer.status;
      all.stepsDone = answer.stepsDone;
      return all;
    }
  }
  return all;
}

ClockedAnswer EngineLink::HvFrames(uint16_t waitLimit, std::span<const HvRow> rows) {
  ClockedAnswer all;
  for (size_t at = 0; at < rows.size(); at += kHvRowsPerCommand) {
    const auto part = rows.subspan(at, std::min<size_t>(kHvRowsPerCommand, rows.size() - at));
    std::vector<uint8_t> payload;
    AppendU16(payload, waitLimit);
    AppendRows(payload, part);
    const uint64_t waits = uint64_t{CountFlag(part, wire::kRowWait)} * waitLimit;
    ClockedAnswer answer =
        Clocked(Command(wire::kCmdHv, payload, ClockedUs(kHvBits * part.size(), waits)));
    all.data.insert(all.data.end(), answer.data.begin(), answer.data.end());
    if (answer.status != wire::kStatusOk) {
      all.status = answer.status;
      all.stepsDone = answer.stepsDone;
      return all;
    }
  }
  return all;
}

EngineLink::StreamCommand EngineLink::IspStreamCommand(const StreamSpec& stream,
                                                      std::span<const IspRow> stepRows,
                                                      std::span<const IspRow> tailRows,
                                                      std::span<const uint8_t> data) const {
  const StreamCounts counts = CountStream(stream, stepRows, tailRows);
  return {StreamPayload(stream, stepRows, tailRows, data),
          ClockedUs(kIspBits * counts.rows, counts.waits)};
}

EngineLink::StreamCommand EngineLink::HvStreamCommand(const StreamSpec& stream,
                                                     std::span<const HvRow> stepRows,
                                                     std::span<const HvRow> tailRows,
                                                     std::span<const uint8_t> data) const {
  const StreamCounts counts = CountStream(stream, stepRows, tailRows);
  return {StreamPayload(stream, stepRows, tailRows, data),
          ClockedUs(kHvBits * counts.rows, counts.waits)};
}

ClockedAnswer EngineLink::IspStream(const StreamSpec& stream, std::span<const IspRow> stepRows,
                                    std::span<const IspRow> tailRows,
                                    std::span<const uint8_t> data) {
  const StreamCommand command = IspStreamCommand(stream, stepRows, tailRows, data);
  return Clocked(Command(wire::kCmdIspStream, command.payload, command.clockedUs));
}

ClockedAnswer EngineLink::HvStream(const StreamSpec& stream, std::span<const HvRow> stepRows,
                                   std::span<const HvRow> tailRows, std::span<const uint8_t> data) {
  const StreamCommand command = HvStreamCommand(stream, stepRows, tailRows, data);
  return Clocked(Command(wire::kCmdHvStream, command.payload, command.clockedUs));
}

}  // namespace tinyburn
