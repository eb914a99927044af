// SPDX-License-Identifier: GPL-3.0-or-later
// An instruction sent at once, queued, or sent ahead of its answers: the same bytes on the wire
// and the same answers, whichever form a chip operation picks.
#include "chip/instruction.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/chip_test_fixture.h"
#include "link/pin_stream.h"
#include "link/serial_port.h"
#include "link/transfer_queue.h"

namespace tbtest {
namespace {

using tinysim::ChipKind;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kFlashSeed = 47;

// One ISP instruction or one row of high-voltage frames, and what it reads, when it reads.
struct Row {
  tinyburn::IspInstruction isp;
  std::vector<tinyburn::HvFrame> frames;
  std::optional<uint8_t> answer;
};

struct SequenceCase {
  const char* name;
  ChipKind chip;
  Protocol protocol;
  std::vector<Row> rows;
};

void PrintTo(const SequenceCase& c, std::ostream* out) { *out << c.name; }

Bytes Flash(ChipKind chip) { return RandomImage(FlashSize(chip), kFlashSeed); }

// The instruction bytes are written out here, not taken from the code under test; the rows that
// write only load the page buffer, so the answers of later rows do not depend on the form.
std::vector<SequenceCase> Cases() {
  const Bytes t13 = Flash(ChipKind::kTiny13);
  const Bytes t2313 = Flash(ChipKind::kTiny2313);
  return {
      {"Tiny2313Isp",
       ChipKind::kTiny2313,
       Protocol::kIsp,
       {
           {{{0x30, 0x00, 0x01, 0x00}, true}, {}, 0x91},  // signature byte 1
           {{{0x40, 0x00, 0x05, 0xA5}, false}, {}, {}},   // byte 4 sent: page buffer low byte
           {{{0x48, 0x00, 0x05, 0x5A}, false}, {}, {}},   // and high byte
           {{{0x20, 0x01, 0x05, 0x00}, true}, {}, t2313[2 * 0x105]},      // flash low byte
           {{{0x28, 0x01, 0x05, 0x00}, true}, {}, t2313[2 * 0x105 + 1]},  // and high byte
           {{{0x30, 0x00, 0x02, 0x00}, true}, {}, 0x0A},                  // signature byte 2
       }},
      {"Tiny13Hv",
       ChipKind::kTiny13,
       Protocol::kHv,
       {
           // Signature byte 1.
           {{},
            {{0x08, 0x4C, false}, {0x01, 0x0C, false}, {0x00, 0x68, false}, {0x00, 0x6C, true}},
            0x90},
           // A word into the page buffer: no frame reads back.
           {{},
            {{0x10, 0x4C, false},
             {0x05, 0x0C, false},
             {0xA5, 0x2C, false},
             {0x5A, 0x3C, false},
             {0x00, 0x7D, false},
             {0x00, 0x7C, false}},
            {}},
           // The low byte of flash word 0x105, then its high byte with the command still loaded.
           {{},
            {{0x02, 0x4C, false},
             {0x05, 0x0C, false},
             {0x01, 0x1C, false},
             {0x00, 0x68, false},
             {0x00, 0x6C, true}},
            t13[2 * 0x105]},
           {{}, {{0x00, 0x78, false}, {0x00, 0x7C, true}}, t13[2 * 0x105 + 1]},
       }},
  };
}

tinysim::Config ConfigWithFlash(ChipKind chip) {
  tinysim::Config config = ConfigFor(chip);
  config.flash = Flash(chip);
  return config;
}

// How the rows go to the port.
enum class Form { kSent, kQueued, kSentAhead };

struct Outcome {
  Bytes wire;
  std::vector<uint8_t> answers;  // of the rows that read, in order
  bool repliesLeft = false;      // answers arrived that nobody took
};

Outcome RunRows(const SequenceCase& c, Form form) {
  ChipSession session(ConfigWithFlash(c.chip), c.protocol);
  Outcome run;
  EXPECT_GE(session.port(), 0);
  if (session.port() < 0) return run;
  const int32_t port = session.port();
  const bool hv = c.protocol == Protocol::kHv;
  if (form == Form::kQueued) {
    tinyburn::TransferQueue queue(port);
    for (const Row& row : c.rows) {
      if (hv) {
        tinyburn::QueueHvFrames(queue, row.frames);
      } else {
        tinyburn::QueueIsp(queue, row.isp);
      }
    }
    for (const Row& row : c.rows) {
      if (row.answer)
        run.answers.push_back(hv ? tinyburn::TakeHvAnswer(queue) : tinyburn::TakeIspAnswer(queue));
    }
  } else {
    for (const Row& row : c.rows) {
      uint8_t answer = 0;
      if (!hv) {
        answer = tinyburn::SendIsp(port, row.isp);
      } else if (form == Form::kSent) {
        answer = tinyburn::SendHvFrames(port, row.frames);
      } else {
        tinyburn::SendHvFramesAhead(port, row.frames);
        // Each row here reads back in one frame at most, its last.
        if (row.answer) {
          std::array<uint8_t, tinyburn::kHvFrameReplies> replies;
          for (uint8_t& reply : replies) reply = tinyburn::ReceiveByte(port);
          answer = tinyburn::HvReplyValue(replies);
        }
      }
      if (row.answer) run.answers.push_back(answer);
    }
  }
  session.Finish();
  run.wire = session.sim().Snapshot().hostBytes;
  run.repliesLeft = tinyburn::receivePosition != tinyburn::receiveCount;
  EXPECT_TRUE(session.sim().Snapshot().violations.empty());
  return run;
}

class InstructionForms : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(InstructionForms, PutTheSameBytesOnTheWireAndReadTheSameAnswers) {
  const SequenceCase& c = GetParam();
  std::vector<uint8_t> expected;
  for (const Row& row : c.rows) {
    if (row.answer) expected.push_back(*row.answer);
  }

  const Outcome sent = RunRows(c, Form::kSent);
  EXPECT_EQ(sent.answers, expected);
  EXPECT_FALSE(sent.repliesLeft);

  std::vector<Form> others = {Form::kQueued};
  if (c.protocol == Protocol::kHv) others.push_back(Form::kSentAhead);
  for (const Form form : others) {
    SCOPED_TRACE(form == Form::kQueued ? "queued" : "sent ahead");
    const Outcome run = RunRows(c, form);
    EXPECT_EQ(run.wire.size(), sent.wire.size());
    EXPECT_TRUE(run.wire == sent.wire);
    EXPECT_EQ(run.answers, expected);
    EXPECT_FALSE(run.repliesLeft);
  }
}

INSTANTIATE_TEST_SUITE_P(Sequences, InstructionForms, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tbtest
