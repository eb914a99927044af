#include "link/pin_stream.h"

#include <cassert>

#include "link/serial_port.h"

namespace tinyburn {

namespace {

constexpr uint32_t kBitsPerByte = 8;

// ISP pin-state bytes: bit 7 data to the target, bit 6 held high (the answer line), bit 5
// clock, bit 0 reply request.
constexpr uint8_t kIspData = 0x80;
constexpr uint8_t kIspIdle = 0x40;
constexpr uint8_t kIspClock = 0x20;
constexpr uint8_t kIspAnswerBit = 0x40;

// High-voltage pin-state bytes: bit 7 SDI, bit 6 SII, bit 5 held high (SDO, the answer line),
// bit 4 clock, bit 0 reply request.
constexpr uint8_t kHvSdi = 0x80;
constexpr uint8_t kHvSii = 0x40;
constexpr uint8_t kHvIdle = 0x20;
constexpr uint8_t kHvClock = 0x10;
constexpr uint8_t kHvAnswerBit = 0x20;

constexpr uint8_t kReplyRequest = 0x01;

// A frame is a leading 0 bit, the eight bits, two trailing 0 bits: one answer per bit, and
// the SDO byte is answers 2 to 9.
constexpr uint32_t kHvLeadingBits = 1;
constexpr uint32_t kHvTrailingBits = 2;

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

void IspSend(int32_t port, uint8_t value) {
  PinStream stream;
  for (uint32_t i = kBitsPerByte; i-- > 0;) AppendIspBit(stream, BitOf(value, i));
  SendBytes(port, stream.Filled());
}

uint8_t IspReceive(int32_t port) {
  PinStream stream;
  for (uint32_t i = 0; i < kBitsPerByte; ++i) {
    stream.Append(kIspIdle);
    stream.Append(kIspIdle | kIspClock | kReplyRequest);
  }
  SendBytes(port, stream.Filled());
  uint8_t value = 0;
  for (uint32_t i = 0; i < kBitsPerByte; ++i) {
    const bool bit = (ReceiveByte(port) & kIspAnswerBit) != 0;
    value = static_cast<uint8_t>((value << 1) | (bit ? 1 : 0));
  }
  return value;
}

void AppendHvBit(PinStream& stream, bool sdiBit, bool siiBit, bool readBack) {
  const uint8_t lines =
      static_cast<uint8_t>(kHvIdle | (sdiBit ? kHvSdi : 0) | (siiBit ? kHvSii : 0));
  stream.Append(readBack ? lines | kReplyRequest : lines);
  stream.Append(lines | kHvClock);
}

uint8_t HvInstruction(int32_t port, uint8_t sdi, uint8_t sii, bool readBack) {
  PinStream stream;
  for (uint32_t i = 0; i < kHvLeadingBits; ++i) AppendHvBit(stream, false, false, readBack);
  for (uint32_t i = kBitsPerByte; i-- > 0;) {
    AppendHvBit(stream, BitOf(sdi, i), BitOf(sii, i), readBack);
  }
  for (uint32_t i = 0; i < kHvTrailingBits; ++i) AppendHvBit(stream, false, false, readBack);
  SendBytes(port, stream.Filled());
  if (!readBack) return 0;

  // The answer to the leading bit is shifted out of the byte again by the eight that follow.
  uint8_t sdo = 0;
  for (uint32_t i = 0; i < kHvLeadingBits + kBitsPerByte; ++i) {
    const bool bit = (ReceiveByte(port) & kHvAnswerBit) != 0;
    sdo = static_cast<uint8_t>((sdo << 1) | (bit ? 1 : 0));
  }
  for (uint32_t i = 0; i < kHvTrailingBits; ++i) ReceiveByte(port);
  return sdo;
}

}  // namespace tinyburn
