// SPDX-License-Identifier: GPL-3.0-or-later
#include "link/pin_stream.h"

#include <array>
#include <cassert>

#include "link/serial_port.h"

namespace tinyburn {

namespace {

constexpr uint32_t kBitsPerByte = 8;

// ISP pin-state bytes: bit 7 data to the target, bit 6 held high (the answer line), bit 5
// clock, bit 0 reply request.
constexpr uint8_t kIspData = wire::kLine7;
constexpr uint8_t kIspIdle = wire::kLine6;
constexpr uint8_t kIspClock = wire::kLine5;
constexpr uint8_t kIspAnswerBit = wire::kLine6;

// High-voltage pin-state bytes: bit 7 SDI, bit 6 SII, bit 5 held high (SDO, the answer line),
// bit 4 clock (kHvClock), bit 0 reply request.
constexpr uint8_t kHvSdi = wire::kLine7;
constexpr uint8_t kHvSii = wire::kLine6;
constexpr uint8_t kHvIdle = wire::kLine5;
constexpr uint8_t kHvAnswerBit = wire::kLine5;

// A frame is a leading 0 bit, the eight bits, two trailing 0 bits: one answer per bit, and
// the SDO byte is answers 2 to 9.
constexpr uint32_t kHvLeadingBits = 1;
constexpr uint32_t kHvTrailingBits = 2;
static_assert(kHvFrameReplies == kHvLeadingBits + kBitsPerByte + kHvTrailingBits);
static_assert(kIspReceiveReplies == kBitsPerByte);

bool BitOf(uint8_t value, uint32_t position) { return ((value >> position) & 1U) != 0; }

}  // namespace

void PinStream::Append(uint8_t value) {
  assert(count < kPinStreamCapacity && "pin stream overflow");
  if (count < kPinStreamCapacity) bytes[count++] = value;
}

void AppendIspBit(PinStream& stream, bool bit) {
  const uint8_t low = bit ? kIspIdle | kIspData : kIspIdle;
  stream.Append(low);
  stream.Append(low | kIspClock);
}

PinStream IspSendStream(uint8_t value) {
  PinStream stream;
  for (uint32_t i = kBitsPerByte; i-- > 0;) AppendIspBit(stream, BitOf(value, i));
  return stream;
}

PinStream IspReceiveStream() {
  PinStream stream;
  for (uint32_t i = 0; i < kIspReceiveReplies; ++i) {
    stream.Append(kIspIdle);
    stream.Append(kIspIdle | kIspClock | kReplyRequest);
  }
  return stream;
}

uint8_t IspReplyValue(std::span<const uint8_t, kIspReceiveReplies> replies) {
  uint8_t value = 0;
  for (const uint8_t reply : replies) {
    value = static_cast<uint8_t>((value << 1) | ((reply & kIspAnswerBit) != 0 ? 1 : 0));
  }
  return value;
}

void IspSend(int32_t port, uint8_t value) { SendBytes(port, IspSendStream(value).Filled()); }

uint8_t IspReceive(int32_t port) {
  SendBytes(port, IspReceiveStream().Filled());
  // The last byte asks for the last answer.
  AwaitReplies(port, kIspReceiveReplies, 0);
  std::array<uint8_t, kIspReceiveReplies> replies;
  for (uint8_t& reply : replies) reply = ReceiveByte(port);
  return IspReplyValue(replies);
}

void AppendHvBit(PinStream& stream, bool sdiBit, bool siiBit, bool readBack) {
  const uint8_t lines =
      static_cast<uint8_t>(kHvIdle | (sdiBit ? kHvSdi : 0) | (siiBit ? kHvSii : 0));
  stream.Append(readBack ? lines | kReplyRequest : lines);
  stream.Append(lines | kHvClock);
}

PinStream HvFrameStream(uint8_t sdi, uint8_t sii, bool readBack) {
  PinStream stream;
  for (uint32_t i = 0; i < kHvLeadingBits; ++i) AppendHvBit(stream, false, false, readBack);
  for (uint32_t i = kBitsPerByte; i-- > 0;) {
    AppendHvBit(stream, BitOf(sdi, i), BitOf(sii, i), readBack);
  }
  for (uint32_t i = 0; i < kHvTrailingBits; ++i) AppendHvBit(stream, false, false, readBack);
  return stream;
}

uint8_t HvReplyValue(std::span<const uint8_t, kHvFrameReplies> replies) {
  // The answer to the leading bit is shifted out of the byte again by the eight that follow;
  // the trailing bits' answers are dropped.
  uint8_t sdo = 0;
  for (const uint8_t reply : replies.first<kHvLeadingBits + kBitsPerByte>()) {
    sdo = static_cast<uint8_t>((sdo << 1) | ((reply & kHvAnswerBit) != 0 ? 1 : 0));
  }
  return sdo;
}

uint8_t HvInstruction(int32_t port, uint8_t sdi, uint8_t sii, bool readBack) {
  SendBytes(port, HvFrameStream(sdi, sii, readBack).Filled());
  if (!readBack) return 0;
  // The last answer is asked for in the first byte of the last bit.
  AwaitReplies(port, kHvFrameReplies, 1);
  std::array<uint8_t, kHvFrameReplies> replies;
  for (uint8_t& reply : replies) reply = ReceiveByte(port);
  return HvReplyValue(replies);
}

PinStream HvSdoSampleStream(uint32_t count) {
  // The clock stays low, so the target takes no bit: SDO shows its ready level.
  PinStream stream;
  for (uint32_t i = 0; i < count; ++i) stream.Append(kHvIdle | kReplyRequest);
  return stream;
}

bool HvSdoHigh(uint8_t reply) { return (reply & kHvAnswerBit) != 0; }

}  // namespace tinyburn
