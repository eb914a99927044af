// SPDX-License-Identifier: GPL-3.0-or-later
#include "chip/instruction.h"

#include <array>
#include <span>

#include "link/pin_stream.h"
#include "link/serial_port.h"

namespace tinyburn {

namespace {

// Where the transfers of an instruction go. The encoders below decide which transfers an
// instruction is made of; a sink only decides when they go out and who takes the answers.

// Straight to the port, each answer taken before the next transfer goes out.
class PortSink {
 public:
  explicit PortSink(int32_t port) : port_(port) {}
  void Send(uint8_t byte) { IspSend(port_, byte); }
  uint8_t Receive() { return IspReceive(port_); }
  uint8_t Frame(const HvFrame& frame) {
    return HvInstruction(port_, frame.sdi, frame.sii, frame.readBack);
  }

 private:
  int32_t port_;
};

// Straight to the port, the answers left on their way for the caller.
class AheadSink {
 public:
  explicit AheadSink(int32_t port) : port_(port) {}
  uint8_t Frame(const HvFrame& frame) {
    SendBytes(port_, HvFrameStream(frame.sdi, frame.sii, frame.readBack).Filled());
    return 0;
  }

 private:
  int32_t port_;
};

// Into the queue, the answers taken from it later.
class QueueSink {
 public:
  explicit QueueSink(TransferQueue& queue) : queue_(queue) {}
  void Send(uint8_t byte) { queue_.Append(IspSendStream(byte)); }
  uint8_t Receive() {
    queue_.Append(IspReceiveStream());
    return 0;
  }
  uint8_t Frame(const HvFrame& frame) {
    queue_.Append(HvFrameStream(frame.sdi, frame.sii, frame.readBack));
    return 0;
  }

 private:
  TransferQueue& queue_;
};

template <typename Sink>
uint8_t EncodeIsp(Sink& sink, const IspInstruction& instruction) {
  // Bytes 1 to 3 always go out; byte 4 is sent or clocked in as the answer.
  const std::span<const uint8_t, 4> bytes(instruction.bytes);
  for (const uint8_t byte : bytes.first<3>()) sink.Send(byte);
  if (instruction.receives) return sink.Receive();
  sink.Send(bytes[3]);
  return 0;
}

template <typename Sink>
uint8_t EncodeHvFrames(Sink& sink, std::span<const HvFrame> frames) {
  uint8_t result = 0;
  for (const HvFrame& frame : frames) {
    const uint8_t sdo = sink.Frame(frame);
    if (frame.readBack) result = sdo;
  }
  return result;
}

}  // namespace

uint8_t SendIsp(int32_t port, const IspInstruction& instruction) {
  PortSink sink(port);
  return EncodeIsp(sink, instruction);
}

uint8_t SendHvFrames(int32_t port, std::span<const HvFrame> frames) {
  PortSink sink(port);
  return EncodeHvFrames(sink, frames);
}

void SendHvFramesAhead(int32_t port, std::span<const HvFrame> frames) {
  AheadSink sink(port);
  EncodeHvFrames(sink, frames);
}

void QueueIsp(TransferQueue& queue, const IspInstruction& instruction) {
  QueueSink sink(queue);
  EncodeIsp(sink, instruction);
}

void QueueHvFrames(TransferQueue& queue, std::span<const HvFrame> frames) {
  QueueSink sink(queue);
  EncodeHvFrames(sink, frames);
}

uint8_t TakeIspAnswer(TransferQueue& queue) {
  std::array<uint8_t, kIspReceiveReplies> replies;
  queue.TakeReplies(replies);
  return IspReplyValue(replies);
}

uint8_t TakeHvAnswer(TransferQueue& queue) {
  std::array<uint8_t, kHvFrameReplies> replies;
  queue.TakeReplies(replies);
  return HvReplyValue(replies);
}

}  // namespace tinyburn
