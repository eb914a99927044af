// SPDX-License-Identifier: GPL-3.0-or-later
// Pin-state streams: ISP bytes and high-voltage instruction frames, built bit by bit.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "adapter/wire.h"

namespace tinyburn {

inline constexpr uint32_t kPinStreamCapacity = 256;

// Bit 0 of a pin-state byte, in both pin layouts: a byte with it set draws exactly one answer.
inline constexpr uint8_t kReplyRequest = wire::kReplyRequest;

// Bit 4 of a high-voltage pin-state byte: the clock line to the target, also for the pulses of
// the high-voltage entry.
inline constexpr uint8_t kHvClock = wire::kLine4;

// One transfer's pin-state bytes, written whole with one write call.
struct PinStream {
  std::array<uint8_t, kPinStreamCapacity> bytes{};
  uint32_t count = 0;

  // Appending past the capacity is a programming error (asserted in debug builds).
  void Append(uint8_t value);
  std::span<const uint8_t> Filled() const { return {bytes.data(), count}; }
};

void AppendIspBit(PinStream& stream, bool bit);
void IspSend(int32_t port, uint8_t value);
// Shifts 0x00 out and returns the byte the target shifted out meanwhile.
uint8_t IspReceive(int32_t port);

void AppendHvBit(PinStream& stream, bool sdiBit, bool siiBit, bool readBack);
// One 11-bit frame; returns the SDO byte when readBack is set, otherwise 0.
uint8_t HvInstruction(int32_t port, uint8_t sdi, uint8_t sii, bool readBack);

// The streams of the three transfers and the bytes their replies carry, for a caller that hands
// several transfers to the port at once (TransferQueue): the same bytes as the calls above.
inline constexpr uint32_t kIspReceiveReplies = 8;
inline constexpr uint32_t kHvFrameReplies = 11;
PinStream IspSendStream(uint8_t value);
PinStream IspReceiveStream();
PinStream HvFrameStream(uint8_t sdi, uint8_t sii, bool readBack);
uint8_t IspReplyValue(std::span<const uint8_t, kIspReceiveReplies> replies);
uint8_t HvReplyValue(std::span<const uint8_t, kHvFrameReplies> replies);
// Between high-voltage frames: `count` pin-state bytes that each ask for the lines without a
// clock edge, one answer each; and whether SDO is high in such an answer (after a write: the
// target is ready).
PinStream HvSdoSampleStream(uint32_t count);
bool HvSdoHigh(uint8_t reply);

}  // namespace tinyburn
