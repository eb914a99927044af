// SPDX-License-Identifier: GPL-3.0-or-later
// The memory loop over the engine: each page goes as one stream command whose rows clock what the
// plain stream sends for the page, a read steps through the addresses, and a page whose wait
// runs out never passes for written. The adapter's side is played on a bare pseudo-terminal.
#include "chip/engine_chip_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "adapter/wire.h"
#include "chip/chip_operations.h"
#include "chip/memory.h"
#include "host/console.h"
#include "tests/support/engine_frames.h"
#include "tests/support/link_test_support.h"

namespace {

namespace wire = tinyburn::wire;
using tbtest::AnswerFrame;
using tbtest::FakeLine;
using tinyburn::HvPageLoad;
using tinyburn::Memory;
using tinyburn::MemoryKind;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t kSlowHalfPeriod = wire::kDefaultHalfPeriod;
// What the firmware answers to the rate a 1 MHz chip allows.
constexpr uint16_t kFastHalfPeriod = 33;
// The data sheets' longest page write.
constexpr uint32_t kPageWriteUs = 4500;

Bytes Frame(uint8_t sequence, uint8_t status, const Bytes& payload = {}) {
  return tinyburn::EncodeFrame(sequence, status, payload);
}

Bytes U16(uint16_t value) {
  Bytes bytes;
  tbtest::AppendU16(bytes, value);
  return bytes;
}

void Append(Bytes& to, const Bytes& bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

// A run of the memory loop with the adapter's answers written ahead; the command frames the
// host sent.
struct LinkRun {
  bool highVoltage = false;
  // Set clock first, with the rate the firmware answers; 0: none.
  uint32_t targetHz = 0;
  uint16_t halfPeriodUsed = 0;
  Bytes answers;
};

class EngineOnFakeLine {
 public:
  explicit EngineOnFakeLine(const LinkRun& run)
      : engine_(tinyburn::ProcessLink(line_.port())) {
    line_.Answer(run.answers);
    engine_.SetPatience(std::chrono::milliseconds(100));
    // High voltage sets its rate as the link is made.
    link_.emplace(engine_, tinyburn::ProcessLink(line_.port()), run.highVoltage);
    if (run.targetHz != 0) link_->UseTargetClock(run.targetHz);
    ops_ = tinyburn::MakeChipOperations(run.highVoltage, *link_);
  }
  tinyburn::ChipOperations& ops() { return *ops_; }
  std::vector<AnswerFrame> Sent() {
    const tbtest::DecodedAnswers decoded = tbtest::DecodeAnswers(line_.HostBytes(1));
    EXPECT_FALSE(decoded.malformed);
    return decoded.frames;
  }

 private:
  FakeLine line_;
  tinyburn::EngineLink engine_;
  std::optional<tinyburn::EngineChipLink> link_;
  std::unique_ptr<tinyburn::ChipOperations> ops_;
};

// A stream command's payload taken apart.
struct Stream {
  uint16_t start = 0;
  uint16_t steps = 0;
  uint16_t waitLimit = 0;
  std::vector<Bytes> stepRows;
  std::vector<Bytes> tailRows;
  Bytes data;
};

Stream Parse(const AnswerFrame& frame) {
  const Bytes& p = frame.payload;
  Stream stream;
  if (p.size() < 8) {
    ADD_FAILURE() << "stream payload of " << p.size() << " bytes";
    return stream;
  }
  stream.start = static_cast<uint16_t>(p[0] | p[1] << 8);
  stream.steps = static_cast<uint16_t>(p[2] | p[3] << 8);
  stream.waitLimit = static_cast<uint16_t>(p[4] | p[5] << 8);
  const size_t rowBytes = frame.status == wire::kCmdIspStream ? 5 : 3;
  size_t at = 8;
  for (size_t i = 0; i < p[6] + p[7] && at + rowBytes <= p.size(); ++i, at += rowBytes) {
    (i < p[6] ? stream.stepRows : stream.tailRows).emplace_back(p.begin() + at, p.begin() + at + rowBytes);
  }
  stream.data.assign(p.begin() + static_cast<long>(at), p.end());
  return stream;
}

Bytes Pattern(size_t size) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  return bytes;
}

struct PageCase {
  const char* name;
  bool highVoltage;
  Memory memory;
  std::vector<Bytes> stepRows;
  // With the last unit's address put in by the case.
  std::vector<Bytes> tailRows;
};

void PrintTo(const PageCase& c, std::ostream* os) { *os << c.name; }

constexpr uint8_t kLoad = wire::kRowAddress | wire::kRowData;
// Stand for the address bytes of the page's last unit and of its first byte.
constexpr uint8_t kLastHigh = 0xE1;
constexpr uint8_t kLastLow = 0xE2;
constexpr uint8_t kPageLow = 0xE3;

// Three pages; the middle one already holds its bytes and the last is cut short by the image.
const std::vector<PageCase> kPageCases = {
    {"IspFlash",
     false,
     {MemoryKind::kFlash, 96, 32, 2, true, HvPageLoad::kFiveFrames},
     // byte 3 a mask that lets the whole low address byte through, as the plain stream sends it
     {{kLoad, 0x40, 0x00, 0xFF, 0x00}, {kLoad, 0x48, 0x00, 0xFF, 0x00}},
     {{wire::kRowWait, 0x4C, kLastHigh, kLastLow, 0x00}}},
    {"IspEeprom",
     false,
     {MemoryKind::kEeprom, 12, 4, 1, false, HvPageLoad::kFiveFrames},
     // the byte's place in the page alone
     {{kLoad, 0xC1, 0x00, 0x03, 0x00}},
     {{wire::kRowWait, 0xC2, kLastHigh, kPageLow, 0x00}}},
    {"HvFlashFiveFrames",
     true,
     {MemoryKind::kFlash, 96, 32, 2, true, HvPageLoad::kFiveFrames},
     {{wire::kRowAddress, 0x00, 0x0C},
      {wire::kRowData, 0x00, 0x2C},
      {wire::kRowData, 0x00, 0x3C},
      {0x00, 0x00, 0x7D},
      {0x00, 0x00, 0x7C}},
     {{0x00, kLastHigh, 0x1C}, {0x00, 0x00, 0x64}, {wire::kRowWait, 0x00, 0x6C}}},
    {"HvFlashSevenFrames",
     true,
     {MemoryKind::kFlash, 96, 32, 2, true, HvPageLoad::kSevenFrames},
     {{wire::kRowAddress, 0x00, 0x0C},
      {wire::kRowData, 0x00, 0x2C},
      {0x00, 0x00, 0x6D},
      {0x00, 0x00, 0x6C},
      {wire::kRowData, 0x00, 0x3C},
      {0x00, 0x00, 0x7D},
      {0x00, 0x00, 0x7C}},
     {{0x00, kLastHigh, 0x1C}, {0x00, 0x00, 0x64}, {wire::kRowWait, 0x00, 0x6C}}},
    {"HvEeprom",
     true,
     {MemoryKind::kEeprom, 12, 4, 1, false, HvPageLoad::kFiveFrames},
     {{wire::kRowAddress, 0x00, 0x0C},
      {wire::kRowData, 0x00, 0x2C},
      {0x00, 0x00, 0x6D},
      {0x00, 0x00, 0x6C}},
     {{0x00, kLastHigh, 0x1C}, {0x00, 0x00, 0x64}, {wire::kRowWait, 0x00, 0x6C}}},
};

class EngineChipLinkPages : public ::testing::TestWithParam<PageCase> {};

TEST_P(EngineChipLinkPages, EachPageIsOneStreamOfThePlainStreamsInstructions) {
  const PageCase& c = GetParam();
  const Memory& memory = c.memory;
  const uint32_t length = 2 * memory.pageBytes + memory.pageBytes / 2;
  const Bytes image = Pattern(length);
  Bytes known(memory.bytes, 0x00);
  std::copy(image.begin() + memory.pageBytes, image.begin() + 2 * memory.pageBytes,
            known.begin() + memory.pageBytes);

  LinkRun run{c.highVoltage, c.highVoltage ? 0u : 1000000u, kFastHalfPeriod, {}};
  uint8_t sequence = 0;
  if (c.highVoltage) {
    // The fastest rate, then the write command.
    Append(run.answers, Frame(sequence++, wire::kStatusOk, U16(16)));
    Append(run.answers, Frame(sequence++, wire::kStatusOk));
  } else {
    Append(run.answers, Frame(sequence++, wire::kStatusOk, U16(run.halfPeriodUsed)));
  }
  for (int page = 0; page < 2; ++page) Append(run.answers, Frame(sequence++, wire::kStatusOk));
  EngineOnFakeLine engine(run);
  engine.ops().WriteMemory(memory, memory.bytes - 1, image, known);
  std::vector<AnswerFrame> sent = engine.Sent();

  const uint8_t streamCode = c.highVoltage ? wire::kCmdHvStream : wire::kCmdIspStream;
  if (c.highVoltage) {
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0].status, wire::kCmdSetClock);
    const uint8_t command = memory.kind == MemoryKind::kFlash ? 0x10 : 0x11;
    EXPECT_EQ(sent[1].status, wire::kCmdHv);
    EXPECT_EQ(sent[1].payload, (Bytes{0x01, 0x00, 0x00, command, 0x4C}));
  } else {
    ASSERT_GE(sent.size(), 1u);
    EXPECT_EQ(sent[0].status, wire::kCmdSetClock);
  }
  sent.erase(sent.begin(), sent.begin() + (c.highVoltage ? 2 : 1));
  ASSERT_EQ(sent.size(), 2u) << "one command per page written";

  const uint32_t pages[] = {0, 2 * memory.pageBytes};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].status, streamCode);
    const Stream stream = Parse(sent[i]);
    const uint32_t firstByte = pages[i];
    const uint32_t endByte = std::min(firstByte + memory.pageBytes, length);
    const uint32_t first = firstByte / memory.unitBytes;
    const uint32_t last = (endByte - 1) / memory.unitBytes;
    EXPECT_EQ(stream.start, first);
    EXPECT_EQ(stream.steps, last - first + 1);
    EXPECT_EQ(stream.stepRows, c.stepRows);
    std::vector<Bytes> tail = c.tailRows;
    const uint32_t pageStart = last & ~(memory.pageBytes - 1);
    for (Bytes& row : tail) {
      for (uint8_t& byte : row) {
        if (byte == kLastHigh) byte = static_cast<uint8_t>(last >> 8);
        if (byte == kLastLow) byte = static_cast<uint8_t>(last & 0xFF);
        if (byte == kPageLow) byte = static_cast<uint8_t>(pageStart & 0xFF);
      }
    }
    EXPECT_EQ(stream.tailRows, tail);
    // Low byte, high byte, word after word: the image as it is.
    EXPECT_EQ(stream.data, Bytes(image.begin() + firstByte, image.begin() + endByte));
    // Polls or samples that last the page write and more, and not far more.
    const double waitUs = c.highVoltage
                              ? stream.waitLimit * double{wire::kHvWaitSampleUs}
                              : stream.waitLimit * 64.0 * run.halfPeriodUsed /
                                    wire::kHalfPeriodUnitsPerUs;
    EXPECT_GE(waitUs, kPageWriteUs);
    EXPECT_LE(waitUs, 5 * kPageWriteUs);
  }
}

INSTANTIATE_TEST_SUITE_P(Memories, EngineChipLinkPages, ::testing::ValuesIn(kPageCases),
                         [](const auto& info) { return std::string(info.param.name); });

// At the slow rate of the start a single poll outlasts the page write; the wait still gets one
// to spare.
TEST(EngineChipLinkPageWait, AtTheSlowRateAFewPollsLastThePageWrite) {
  LinkRun run;
  Append(run.answers, Frame(0, wire::kStatusOk));
  EngineOnFakeLine engine(run);
  const Memory memory{MemoryKind::kFlash, 32, 32, 2, true, HvPageLoad::kFiveFrames};
  engine.ops().WriteMemory(memory, memory.bytes - 1, Pattern(32));
  const std::vector<AnswerFrame> sent = engine.Sent();
  ASSERT_EQ(sent.size(), 1u);
  const Stream stream = Parse(sent[0]);
  const double pollUs = 64.0 * kSlowHalfPeriod / wire::kHalfPeriodUnitsPerUs;
  EXPECT_GE(stream.waitLimit * pollUs, 2 * kPageWriteUs);
  EXPECT_LE(stream.waitLimit, 3);
}

// The high address byte is loaded at the first word of each piece and where it changes; the
// doubled read of the low byte stays. A read goes as pieces that join up without a gap.
TEST(EngineChipLinkReads, HighVoltageFlashReadLoadsTheHighByteOnlyWhenItChanges) {
  LinkRun run{true, 0, 0, {}};
  const uint32_t words = 300;
  const uint32_t firstPiece = 256;
  const Bytes flash = Pattern(2 * words);
  Append(run.answers, Frame(0, wire::kStatusOk, U16(16)));
  Append(run.answers, Frame(1, wire::kStatusOk));
  const auto answerPiece = [&](uint8_t sequence, size_t from, size_t to) {
    for (size_t at = from; at < to; at += wire::kMaxPayload) {
      const size_t end = std::min<size_t>(at + wire::kMaxPayload, to);
      Append(run.answers,
             Frame(sequence, wire::kStatusMore, Bytes(flash.begin() + at, flash.begin() + end)));
    }
    Append(run.answers, Frame(sequence, wire::kStatusOk));
  };
  answerPiece(2, 0, 2 * firstPiece);
  answerPiece(3, 2 * firstPiece, flash.size());
  EngineOnFakeLine engine(run);
  const Memory memory{MemoryKind::kFlash, 2 * words, 32, 2, true, HvPageLoad::kFiveFrames};
  Bytes read(flash.size(), 0x00);
  engine.ops().ReadMemory(memory, 0, words - 1, read);
  EXPECT_EQ(read, flash);

  const std::vector<AnswerFrame> sent = engine.Sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1].payload, (Bytes{0x01, 0x00, 0x00, 0x02, 0x4C}));
  const std::vector<Bytes> rows = {{wire::kRowAddress, 0x00, 0x0C},
                                   {wire::kRowAddressHigh | wire::kRowNewHigh, 0x00, 0x1C},
                                   {0x00, 0x00, 0x68},
                                   {0x00, 0x00, 0x68},
                                   {wire::kRowRead, 0x00, 0x6C},
                                   {0x00, 0x00, 0x78},
                                   {wire::kRowRead, 0x00, 0x7C}};
  const std::pair<uint32_t, uint32_t> pieces[] = {{0, firstPiece}, {firstPiece, words - firstPiece}};
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_EQ(sent[2 + i].status, wire::kCmdHvStream);
    const Stream stream = Parse(sent[2 + i]);
    EXPECT_EQ(stream.start, pieces[i].first);
    EXPECT_EQ(stream.steps, pieces[i].second);
    EXPECT_EQ(stream.stepRows, rows);
    EXPECT_TRUE(stream.tailRows.empty());
  }
}

struct StopCase {
  const char* name;
  bool highVoltage;
  // The final frame of the first page's command.
  uint8_t status;
  Bytes payload;
  const char* line;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class EngineChipLinkStopDeathTest : public ::testing::TestWithParam<StopCase> {};

// Two pages posted, the first answered as the case says.
void WriteTwoPages(const StopCase& c) {
  LinkRun run;
  run.highVoltage = c.highVoltage;
  uint8_t sequence = 0;
  if (c.highVoltage) {
    Append(run.answers, Frame(sequence++, wire::kStatusOk, U16(16)));
    Append(run.answers, Frame(sequence++, wire::kStatusOk));
  }
  Append(run.answers, Frame(sequence, c.status, c.payload));
  Append(run.answers, Frame(static_cast<uint8_t>(sequence + 1), wire::kStatusOk));
  EngineOnFakeLine engine(run);
  const Memory memory{MemoryKind::kFlash, 64, 32, 2, true, HvPageLoad::kFiveFrames};
  engine.ops().WriteMemory(memory, memory.bytes - 1, Pattern(64));
}

// The answer of a page comes while the next page is already on its way: whatever stopped the
// page, the run ends there with status 9 instead of going on as if it were written.
TEST_P(EngineChipLinkStopDeathTest, EndsTheRunWithItsLineAndStatus9) {
  const StopCase& c = GetParam();
  EXPECT_EXIT(
      {
        tbtest::PrintToStderr();
        WriteTwoPages(c);
        tinyburn::EndProcess(0);
      },
      ::testing::ExitedWithCode(tinyburn::kFailureStatus), c.line);
}

const char* const kStaysBusyLine = "waiting forever for flash write ready signal.... aborted";

INSTANTIATE_TEST_SUITE_P(
    Answers, EngineChipLinkStopDeathTest,
    ::testing::Values(
        StopCase{"IspWaitRanOut", false, wire::kStatusNotReady, U16(16), kStaysBusyLine},
        StopCase{"HvWaitRanOut", true, wire::kStatusNotReady, U16(16), kStaysBusyLine},
        // a stop before the page's last load is no more a success
        StopCase{"IspStoppedMidPage", false, wire::kStatusNotReady, U16(5), kStaysBusyLine},
        StopCase{"HvUnpowered", true, wire::kStatusUnpowered, {},
                 "Adapter engine: the target's supply is off"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
