// SPDX-License-Identifier: GPL-3.0-or-later
// The engine's frames as a test host builds and reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tbtest {

using FrameBytes = std::vector<uint8_t>;

// A command frame: start, length, sequence, code, payload, CRC.
FrameBytes CommandFrame(uint8_t sequence, uint8_t code, const FrameBytes& payload);

// Little-endian, as the frames carry 16-bit numbers.
void AppendU16(FrameBytes& bytes, uint16_t value);

struct AnswerFrame {
  uint8_t sequence = 0;
  uint8_t status = 0;
  FrameBytes payload;
};

// Frames taken whole from the front of `bytes`; `used` is how many bytes they took. A frame
// that is cut short is left; one that is malformed (no start, bad CRC) stops the reading and
// sets `malformed`.
struct DecodedAnswers {
  std::vector<AnswerFrame> frames;
  size_t used = 0;
  bool malformed = false;
};
DecodedAnswers DecodeAnswers(const FrameBytes& bytes);

// One command's answer: its data frames' payloads joined, their lengths, and the final frame.
struct CommandAnswer {
  FrameBytes data;
  std::vector<size_t> dataLengths;
  AnswerFrame final;
};
// The answer at the front of `frames` once its final frame is there; nullopt before that.
// `frames` loses the frames it took.
std::optional<CommandAnswer> TakeAnswer(std::vector<AnswerFrame>& frames);

}  // namespace tbtest
