// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/engine_frames.h"

#include "adapter/crc8.h"
#include "adapter/wire.h"

namespace tbtest {

namespace wire = tinyburn::wire;

// Turns commands into bytes and received bytes back into answers. DecodeAnswers cuts the bytes
// into checked frames, and TakeAnswer groups those into one command's answer. Neither keeps state
// between calls: a caller drops the `used` bytes before decoding again, or the same frames come
// out twice.
FrameBytes CommandFrame(uint8_t sequence, uint8_t code, const FrameBytes& payload) {
  FrameBytes frame;
  frame.reserve(payload.size() + wire::kFrameOverhead);
  frame.push_back(wire::kFrameStart);
  // The length travels in one byte, so a payload may hold at most 255 bytes.
  frame.push_back(static_cast<uint8_t>(payload.size()));
  frame.push_back(sequence);
  frame.push_back(code);
  for (const uint8_t byte : payload) frame.push_back(byte);
  frame.push_back(wire::Crc8(frame.data() + 1, frame.size() - 1));
  return frame;
}

void AppendU16(FrameBytes& bytes, uint16_t value) {
  bytes.push_back(static_cast<uint8_t>(value));
  bytes.push_back(static_cast<uint8_t>(value >> 8));
}

DecodedAnswers DecodeAnswers(const FrameBytes& bytes) {
  DecodedAnswers decoded;
  size_t at = 0;
  while (at < bytes.size()) {
    if (bytes[at] != wire::kFrameStart) {
      decoded.malformed = true;
      break;
    }
    // A cut frame is not malformed: `used` still marks its start, where decoding can resume once
    // more bytes come.
    if (at + 2 > bytes.size()) break;
    const size_t length = bytes[at + 1];
    // For a 2-byte payload at 0, the CRC covers bytes 1 to 5 and is itself byte 6, so `end` is 7.
    const size_t end = at + length + wire::kFrameOverhead;
    if (end > bytes.size()) break;
    if (wire::Crc8(bytes.data() + at + 1, length + 3) != bytes[end - 1]) {
      decoded.malformed = true;
      break;
    }
    AnswerFrame frame;
    frame.sequence = bytes[at + 2];
    frame.status = bytes[at + 3];
    frame.payload.assign(bytes.begin() + static_cast<long>(at) + 4,
                         bytes.begin() + static_cast<long>(end) - 1);
    decoded.frames.push_back(std::move(frame));
    at = end;
    decoded.used = at;
  }
  return decoded;
}

std::optional<CommandAnswer> TakeAnswer(std::vector<AnswerFrame>& frames) {
  for (size_t i = 0; i < frames.size(); ++i) {
    // The first status other than kStatusMore closes the answer; without one, `frames` stays
    // untouched.
    if (frames[i].status == wire::kStatusMore) continue;
    CommandAnswer answer;
    for (size_t j = 0; j < i; ++j) {
      answer.data.insert(answer.data.end(), frames[j].payload.begin(), frames[j].payload.end());
      answer.dataLengths.push_back(frames[j].payload.size());
    }
    answer.final = frames[i];
    frames.erase(frames.begin(), frames.begin() + static_cast<long>(i) + 1);
    return answer;
  }
  return std::nullopt;
}

}  // namespace tbtest
