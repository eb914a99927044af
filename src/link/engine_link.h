// SPDX-License-Identifier: GPL-3.0-or-later
// The host's side of our adapter firmware's engine: commands in frames with a CRC-8, answers
// taken frame by frame and checked before any of their bytes counts, one call per command.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <span>
#include <string_view>
#include <vector>

#include "adapter/wire.h"
#include "link/serial_port.h"

namespace tinyburn {

// A frame as it goes over the wire: start, length, sequence, code (a command's) or status (an
// answer's), payload, CRC-8 of everything from the length on.
std::vector<uint8_t> EncodeFrame(uint8_t sequence, uint8_t code, std::span<const uint8_t> payload);

// Reads frames byte by byte. A frame is handed out only once its CRC has been checked.
class FrameDecoder {
 public:
  enum class Step { kMore, kFrame, kNotAFrame, kBadLength, kBadCrc };
  Step Take(uint8_t byte);
  // The frame the last kFrame step completed.
  uint8_t Sequence() const { return bytes_[2]; }
  uint8_t Code() const { return bytes_[3]; }
  std::span<const uint8_t> Payload() const { return {bytes_.data() + 4, bytes_[1]}; }

 private:
  std::array<uint8_t, wire::kMaxFrameBytes> bytes_{};
  uint32_t filled_ = 0;
};

// A command's answer: the data of its data frames, the final frame's status and payload.
struct EngineAnswer {
  std::vector<uint8_t> data;
  uint8_t status = wire::kStatusOk;
  std::vector<uint8_t> payload;
};

struct EngineInfo {
  uint8_t version = 0;
  uint8_t maxPayload = 0;
  uint16_t ringBytes = 0;
  uint16_t fastestHalfPeriod = 0;
};

// What an instruction, frame or stream command brought back. `status` is kStatusOk, or
// kStatusNotReady (a wait ran out after `stepsDone` steps; the data is filled up with 0xFF) or
// kStatusUnpowered (nothing was clocked): the caller decides what that means for its chip.
struct ClockedAnswer {
  std::vector<uint8_t> data;
  uint8_t status = wire::kStatusOk;
  uint16_t stepsDone = 0;
};

// A high-voltage row: flags (wire::kRow...), SDI, SII.
struct HvRow {
  uint8_t flags = 0;
  uint8_t sdi = 0;
  uint8_t sii = 0;
};
// An ISP row: flags and an instruction's four bytes.
struct IspRow {
  uint8_t flags = 0;
  std::array<uint8_t, 4> bytes{};
};

// A stream command's steps: `steps` times the step rows with the address `start` + i, then the
// tail rows once with `start`; data bytes in the order the rows take them.
struct StreamSpec {
  uint16_t start = 0;
  uint16_t steps = 1;
  uint16_t waitLimit = 1;
};

// Every check ends the run with its line and status 9: an answer frame with a bad CRC or
// length, bytes where a frame must start (a board reset takes our frames as plain bytes and
// answers them so), an answer to another command than the oldest open one, an answer that does
// not come, a command the adapter reports damaged or unknown.
class EngineLink {
 public:
  using Clock = SerialLink::Clock;

  explicit EngineLink(SerialLink& line) : line_(line) {}

  // Whether a command of that payload may be posted now: the command frames sent and not yet
  // answered stay within what the firmware takes in flight.
  bool Fits(size_t payloadBytes) const;
  // Sends a command frame, which must fit; its sequence number. `clockedUs`: how long the
  // firmware clocks the target for it at most, on top of the link's patience.
  uint8_t Post(uint8_t code, std::span<const uint8_t> payload, uint32_t clockedUs = 0);
  // The answer of the oldest command posted and not yet taken.
  EngineAnswer Take();
  EngineAnswer Command(uint8_t code, std::span<const uint8_t> payload, uint32_t clockedUs = 0);

  EngineInfo Info();
  void Leave();
  // The half period used, in 1/16 us; never shorter than asked.
  uint16_t SetClock(uint16_t halfPeriod);
  void Control(uint8_t value);
  // The byte the target sent during Programming Enable's third byte.
  uint8_t IspEnter();
  void HvEnter();
  void Release();
  // Whole instructions, four bytes each; byte 4 of each answer.
  ClockedAnswer IspInstructions(std::span<const std::array<uint8_t, 4>> instructions);
  ClockedAnswer HvFrames(uint16_t waitLimit, std::span<const HvRow> rows);
  ClockedAnswer IspStream(const StreamSpec& stream, std::span<const IspRow> stepRows,
                          std::span<const IspRow> tailRows, std::span<const uint8_t> data);
  ClockedAnswer HvStream(const StreamSpec& stream, std::span<const HvRow> stepRows,
                         std::span<const HvRow> tailRows, std::span<const uint8_t> data);
  // A stream command for a caller that posts it itself: its payload, and how long the firmware
  // clocks it at most.
  struct StreamCommand {
    std::vector<uint8_t> payload;
    uint32_t clockedUs = 0;
  };
  StreamCommand IspStreamCommand(const StreamSpec& stream, std::span<const IspRow> stepRows,
                                 std::span<const IspRow> tailRows,
                                 std::span<const uint8_t> data) const;
  StreamCommand HvStreamCommand(const StreamSpec& stream, std::span<const HvRow> stepRows,
                                std::span<const HvRow> tailRows,
                                std::span<const uint8_t> data) const;

  // How long an answer may take beyond the clocking a command asks for.
  void SetPatience(std::chrono::milliseconds patience) { patience_ = patience; }

  // For a caller that posts clocking commands itself: the answer checked as the calls above
  // check it, and how long `bits` SCK or SCI periods and `waits` waits take at the set rate.
  ClockedAnswer Clocked(EngineAnswer answer);
  uint32_t ClockedUs(uint64_t bits, uint64_t waits) const;
  uint16_t HalfPeriod() const { return halfPeriod_; }
  // Takes the answers of every command still open, for a caller that must send one of its own.
  void TakeOpen();
  // For a run that ends after a signal, which nothing else may end first: posts nothing new,
  // takes the answers of what is in flight, releases the target and leaves the engine, every
  // wait bounded. An engine that does not answer in time or answered wrongly is brought back
  // to the plain mode, its target released, by the resynchronising zeros and a 0x01.
  void ReleaseAfterInterrupt();

 private:
  struct Open {
    uint8_t sequence;
    uint32_t frameBytes;
    uint32_t clockedUs;
  };
  void Expect(const EngineAnswer& answer, uint8_t status, size_t payloadBytes);
  // False when no byte came by the deadline.
  bool NextByte(Clock::time_point deadline, uint8_t& byte);
  // The answer of the oldest open command, by `limit` at the latest; or why there is none.
  std::string_view TakeChecked(EngineAnswer& answer, Clock::time_point limit);
  // Drops what the line brings until it has been quiet for `quiet`, at most for `limit`.
  void AwaitQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit);

  SerialLink& line_;
  FrameDecoder decoder_;
  std::deque<Open> open_;
  uint32_t inFlightBytes_ = 0;
  uint8_t nextSequence_ = 0;
  // An answer failed its checks: nothing that follows on the line can be trusted as an answer.
  bool broken_ = false;
  uint16_t halfPeriod_ = wire::kDefaultHalfPeriod;
  std::chrono::milliseconds patience_{500};
  // When the last byte was handed to the line.
  Clock::time_point lastSentAt_{};
};

}  // namespace tinyburn
