// SPDX-License-Identifier: GPL-3.0-or-later
// The host's link to the engine, against the adapter firmware on the simulated board: it knows
// the firmware by its marks, and every engine command does on the chips what it says.
#include "link/engine_link.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "adapter/wire.h"
#include "host/console.h"
#include "link/handshake.h"
#include "link/serial_port.h"
#include "sim/config.h"
#include "sim/simavr/avr_simulator.h"
#include "tests/support/chip_data.h"
#include "tests/support/sim_run.h"

namespace {

namespace wire = tinyburn::wire;
using tinyburn::ClockedAnswer;
using tinyburn::EngineLink;
using tinyburn::HvRow;
using tinyburn::IspRow;
using tinyburn::StreamSpec;
using tinysim::ChipKind;
using tinysim::Config;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kQuietMs = 200;
// 3 us: over two cycles of the factory clocks (1.2 and 1 MHz).
constexpr uint16_t kFactoryHalfPeriod = 3 * wire::kHalfPeriodUnitsPerUs;
constexpr uint16_t kWaitLimit = 2000;
constexpr uint16_t kPageWords = 16;

Config BoardConfig(ChipKind chip) {
  Config config;
  config.chip = chip;
  config.adapterElf = TINYBURN_ADAPTER_ELF;
  return config;
}

// The board with its tty opened and set up as the program does it.
class BoardLine {
 public:
  explicit BoardLine(const Config& config) : board_(config) {
    port_ = open(board_.SlavePath().c_str(), O_RDWR | O_NONBLOCK);
    EXPECT_GT(port_, 0);
    link().Configure();
    link().ForgetReplies();
  }
  ~BoardLine() {
    board_.Stop(kQuietMs);
    close(port_);
  }
  BoardLine(const BoardLine&) = delete;
  BoardLine& operator=(const BoardLine&) = delete;

  tinyburn::SerialLink& link() { return tinyburn::ProcessLink(port_); }
  tinysim::SimState Stop() {
    board_.Stop(kQuietMs);
    return board_.Snapshot();
  }

 private:
  tinysim::AvrSimulator board_;
  int32_t port_ = -1;
};

TEST(EngineLinkFirmware, TheFirmwareIsKnownAsOursAndAnswersInfo) {
  BoardLine line(BoardConfig(ChipKind::kTiny13));
  ASSERT_TRUE(line.link().Probe());
  ASSERT_TRUE(tinyburn::AdapterIsOurs(line.link()));
  EngineLink engine(line.link());
  const tinyburn::EngineInfo info = engine.Info();
  EXPECT_EQ(info.version, wire::kEngineVersion);
  EXPECT_EQ(info.maxPayload, wire::kMaxPayload);
  EXPECT_GT(info.ringBytes, wire::kMaxInFlightBytes);
  // A rate below the fastest is raised to it, never shortened.
  EXPECT_EQ(engine.SetClock(0), info.fastestHalfPeriod);
  // The firmware's steps may lengthen a half period a little, never shorten it.
  const uint16_t used = engine.SetClock(kFactoryHalfPeriod);
  EXPECT_GE(used, kFactoryHalfPeriod);
  EXPECT_LT(used, kFactoryHalfPeriod + wire::kHalfPeriodUnitsPerUs);
  engine.Leave();
  // Back in the plain mode: a probe as any adapter takes it.
  EXPECT_TRUE(line.link().Probe());
  EXPECT_EQ(line.link().ProbeAnswer() & wire::kMarkBits, wire::kMarks[0]);
}

// More instructions than one frame holds go out as several commands, answered in order; and
// commands posted ahead of their answers are answered each by its own frames.
TEST(EngineLinkFirmware, LongInstructionListsAndCommandsInFlightKeepTheirOrder) {
  BoardLine line(BoardConfig(ChipKind::kTiny2313));
  ASSERT_TRUE(line.link().Probe());
  ASSERT_TRUE(tinyburn::AdapterIsOurs(line.link()));
  EngineLink engine(line.link());
  engine.SetClock(kFactoryHalfPeriod);
  EXPECT_EQ(engine.IspEnter(), 0x53);
  std::vector<std::array<uint8_t, 4>> reads;
  Bytes expected;
  const std::array<uint8_t, 3> signature = {0x1E, 0x91, 0x0A};
  for (uint8_t i = 0; i < 100; ++i) {
    reads.push_back({0x30, 0x00, static_cast<uint8_t>(i % 3), 0x00});
    expected.push_back(signature[i % 3]);
  }
  const ClockedAnswer answer = engine.IspInstructions(reads);
  EXPECT_EQ(answer.status, wire::kStatusOk);
  EXPECT_EQ(answer.data, expected);

  for (uint8_t i = 0; i < 3; ++i) {
    const std::array<uint8_t, 4> read{0x30, 0x00, i, 0x00};
    ASSERT_TRUE(engine.Fits(read.size()));
    engine.Post(wire::kCmdIsp, read);
  }
  for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(engine.Take().data, Bytes{signature[i]});
  engine.Release();
}

struct ChipCase {
  const char* label;
  ChipKind chip;
  bool highVoltage;
  std::array<uint8_t, 3> signature;
};

void PrintTo(const ChipCase& c, std::ostream* os) { *os << c.label; }

Bytes Signature(EngineLink& engine, bool highVoltage) {
  if (!highVoltage) {
    const std::array<std::array<uint8_t, 4>, 3> reads{
        {{0x30, 0x00, 0x00, 0x00}, {0x30, 0x00, 0x01, 0x00}, {0x30, 0x00, 0x02, 0x00}}};
    return engine.IspInstructions(reads).data;
  }
  std::vector<HvRow> rows = {{0, 0x08, 0x4C}};
  for (uint8_t i = 0; i < 3; ++i) {
    rows.insert(rows.end(), {{0, i, 0x0C}, {0, 0, 0x68}, {wire::kRowRead, 0, 0x6C}});
  }
  return engine.HvFrames(1, rows).data;
}

Bytes ReadFlash(EngineLink& engine, bool highVoltage, uint16_t words) {
  const StreamSpec stream{0, words, 1};
  const uint8_t read = wire::kRowRead | wire::kRowAddress;
  if (!highVoltage) {
    const std::array<IspRow, 2> rows{
        {{read, {0x20, 0xFF, 0xFF, 0}}, {read, {0x28, 0xFF, 0xFF, 0}}}};
    return engine.IspStream(stream, rows, {}, {}).data;
  }
  const std::array<HvRow, 1> command{{{0, 0x02, 0x4C}}};
  EXPECT_EQ(engine.HvFrames(1, command).status, wire::kStatusOk);
  const std::array<HvRow, 6> rows{{{wire::kRowAddress, 0, 0x0C},
                                   {wire::kRowAddressHigh | wire::kRowNewHigh, 0, 0x1C},
                                   {0, 0, 0x68},
                                   {wire::kRowRead, 0, 0x6C},
                                   {0, 0, 0x78},
                                   {wire::kRowRead, 0, 0x7C}}};
  return engine.HvStream(stream, rows, {}, {}).data;
}

ClockedAnswer WritePage(EngineLink& engine, bool highVoltage, uint16_t word, const Bytes& data) {
  const StreamSpec stream{word, kPageWords, kWaitLimit};
  const uint8_t load = wire::kRowAddress | wire::kRowData;
  if (!highVoltage) {
    const std::array<IspRow, 2> rows{
        {{load, {0x40, 0x00, kPageWords - 1, 0}}, {load, {0x48, 0x00, kPageWords - 1, 0}}}};
    const std::array<IspRow, 1> tail{{{wire::kRowAddress | wire::kRowWait, {0x4C, 0xFF, 0xFF, 0}}}};
    return engine.IspStream(stream, rows, tail, data);
  }
  const std::array<HvRow, 1> command{{{0, 0x10, 0x4C}}};
  EXPECT_EQ(engine.HvFrames(1, command).status, wire::kStatusOk);
  const std::array<HvRow, 5> rows{{{wire::kRowAddress, 0, 0x0C},
                                   {wire::kRowData, 0, 0x2C},
                                   {wire::kRowData, 0, 0x3C},
                                   {0, 0, 0x7D},
                                   {0, 0, 0x7C}}};
  const std::array<HvRow, 3> tail{
      {{wire::kRowAddressHigh, 0, 0x1C}, {0, 0, 0x64}, {wire::kRowWait, 0, 0x6C}}};
  return engine.HvStream(stream, rows, tail, data);
}

class EngineLinkChipTest : public testing::TestWithParam<ChipCase> {};

TEST_P(EngineLinkChipTest, EveryCommandDoesOnTheChipWhatItSays) {
  const ChipCase& c = GetParam();
  const size_t size = tbtest::FlashSize(c.chip);
  Config config = BoardConfig(c.chip);
  // The last page erased, for the page written there.
  config.flash = tbtest::RandomImage(size - 2 * kPageWords, 61);
  BoardLine line(config);
  ASSERT_TRUE(line.link().Probe());
  ASSERT_TRUE(tinyburn::AdapterIsOurs(line.link()));
  EngineLink engine(line.link());
  engine.SetClock(kFactoryHalfPeriod);

  // Nothing is clocked into an unpowered chip.
  const std::array<std::array<uint8_t, 4>, 1> poll{{{0xF0, 0x00, 0x00, 0x00}}};
  EXPECT_EQ(engine.IspInstructions(poll).status, wire::kStatusUnpowered);
  if (c.highVoltage) {
    engine.HvEnter();
  } else {
    EXPECT_EQ(engine.IspEnter(), 0x53);
  }
  EXPECT_EQ(Signature(engine, c.highVoltage), Bytes(c.signature.begin(), c.signature.end()));
  EXPECT_EQ(ReadFlash(engine, c.highVoltage, static_cast<uint16_t>(size / 2)),
            tbtest::Whole(c.chip, config.flash));
  const Bytes page = tbtest::RandomImage(2 * kPageWords, 62);
  const auto lastPage = static_cast<uint16_t>(size / 2 - kPageWords);
  const ClockedAnswer written = WritePage(engine, c.highVoltage, lastPage, page);
  EXPECT_EQ(written.status, wire::kStatusOk);
  EXPECT_TRUE(written.data.empty());
  engine.Release();
  engine.Control(wire::kControlReleased);
  engine.Leave();

  const tinysim::SimState state = line.Stop();
  Bytes expected = config.flash;
  expected.insert(expected.end(), page.begin(), page.end());
  EXPECT_EQ(state.flash, expected);
  EXPECT_TRUE(state.violations.empty()) << state.violations.front();
  EXPECT_EQ(tbtest::ControlValues(state.events).back(), wire::kControlReleased);
}

INSTANTIATE_TEST_SUITE_P(
    Chips, EngineLinkChipTest,
    testing::Values(ChipCase{"Tiny13Isp", ChipKind::kTiny13, false, {0x1E, 0x90, 0x07}},
                    ChipCase{"Tiny2313Isp", ChipKind::kTiny2313, false, {0x1E, 0x91, 0x0A}},
                    ChipCase{"Tiny13Hv", ChipKind::kTiny13, true, {0x1E, 0x90, 0x07}}),
    [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------------
// Line faults in the middle of an engine run: the run ends with its line and status 9.

struct RunEnded {
  int status;
};

[[noreturn]] void EndByThrowing(int status) { throw RunEnded{status}; }

struct FaultCase {
  const char* label;
  tinysim::Fault fault;
  const char* line;  // a pattern of the run's last line
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.label; }

class EngineLinkFaultTest : public testing::TestWithParam<FaultCase> {};

// Probe and handshake take 6 host bytes and 5 answers; then come Info, the clock, the entry,
// and a flash read whose frames carry most of the answers.
TEST_P(EngineLinkFaultTest, EndsTheRunWithItsLineAndStatus9) {
  const FaultCase& c = GetParam();
  Config config = BoardConfig(ChipKind::kTiny2313);
  config.fault = c.fault;
  config.flash = tbtest::RandomImage(tbtest::FlashSize(config.chip), 63);
  BoardLine line(config);
  tinyburn::InitConsole();
  tinyburn::SetEndHandlerForTest(EndByThrowing);
  testing::internal::CaptureStdout();
  int status = 0;
  Bytes data;
  try {
    ASSERT_TRUE(line.link().Probe());
    ASSERT_TRUE(tinyburn::AdapterIsOurs(line.link()));
    EngineLink engine(line.link());
    engine.Info();
    engine.SetClock(kFactoryHalfPeriod);
    engine.IspEnter();
    data = ReadFlash(engine, false, static_cast<uint16_t>(tbtest::FlashSize(config.chip) / 2));
  } catch (const RunEnded& ended) {
    status = ended.status;
  }
  tinyburn::SetEndHandlerForTest(nullptr);
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, tinyburn::kFailureStatus) << output;
  EXPECT_TRUE(data.empty()) << "no data of a bad frame is handed out";
  EXPECT_TRUE(std::regex_search(output, std::regex(c.line))) << output;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, EngineLinkFaultTest,
    testing::Values(
        // the start byte of Info's answer
        FaultCase{
            "FlipInAFrameStart", {tinysim::FaultKind::kFlipAnswer, 6, {}}, "bytes outside a frame"},
        // the sequence byte of Info's answer: the CRC is checked first
        FaultCase{
            "FlipInASequence", {tinysim::FaultKind::kFlipAnswer, 8, {}}, "answer with a bad CRC"},
        FaultCase{
            "FlipInReadData", {tinysim::FaultKind::kFlipAnswer, 400, {}}, "answer with a bad CRC"},
        // inside the read's command frame: the board that reset takes the rest as plain bytes
        FaultCase{"ResetInACommand",
                  {tinysim::FaultKind::kResetAfter, 30, {}},
                  "was the adapter reset\\?"},
        // between two commands
        FaultCase{"ResetBetweenCommands",
                  {tinysim::FaultKind::kResetAfter, 18, {}},
                  "was the adapter reset\\?"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
