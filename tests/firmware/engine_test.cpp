// SPDX-License-Identifier: GPL-3.0-or-later
// The adapter firmware's engine, through raw host bytes on the simulated board in front of the
// simulated chips: the marks that tell our firmware, the frames, and every command.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adapter/crc8.h"
#include "adapter/ring_sizes.h"
#include "adapter/wire.h"
#include "sim/config.h"
#include "sim/simavr/avr_simulator.h"
#include "tests/firmware/port_states.h"
#include "tests/support/chip_data.h"
#include "tests/support/engine_frames.h"
#include "tests/support/sim_run.h"

namespace {

namespace wire = tinyburn::wire;
using tbtest::AppendU16;
using tbtest::CommandAnswer;
using tbtest::CommandFrame;
using tbtest::ExpectSafeDrive;
using tinysim::AvrSimulator;
using tinysim::ChipKind;
using tinysim::Config;
using tinysim::Event;
using Bytes = std::vector<uint8_t>;

// A guard against a hang, never a measure.
constexpr auto kGuard = std::chrono::seconds(30);
constexpr uint32_t kQuietMs = 200;
// 3 us: over two cycles of the factory clocks (1.2 and 1 MHz).
constexpr uint16_t kFactoryHalfPeriod = 3 * wire::kHalfPeriodUnitsPerUs;
constexpr uint16_t kWaitLimit = 2000;

uint8_t ControlByte(uint8_t value) {
  return static_cast<uint8_t>((value ^ wire::kControlXor) | wire::kControlFlag);
}

Config BoardConfig(ChipKind chip) {
  Config config;
  config.chip = chip;
  config.adapterElf = TINYBURN_ADAPTER_ELF;
  return config;
}

// The board's terminal as a raw line, and the host's side of the engine.
class Board {
 public:
  explicit Board(const Config& config) : board_(config) {
    fd_ = open(board_.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    tcgetattr(fd_, &raw);
    cfmakeraw(&raw);
    tcsetattr(fd_, TCSANOW, &raw);
  }
  ~Board() {
    if (fd_ >= 0) close(fd_);
  }
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  void Write(const Bytes& bytes) {
    size_t written = 0;
    const auto guard = std::chrono::steady_clock::now() + kGuard;
    while (written < bytes.size() && std::chrono::steady_clock::now() < guard) {
      const ssize_t n = write(fd_, bytes.data() + written, bytes.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      ReadSome(n > 0 ? 0 : 1);
    }
    ASSERT_EQ(written, bytes.size());
  }

  // Waits until `count` bytes have come, and takes them.
  Bytes Read(size_t count) {
    const auto guard = std::chrono::steady_clock::now() + kGuard;
    while (got_.size() < count && std::chrono::steady_clock::now() < guard) ReadSome(10);
    const size_t n = std::min(count, got_.size());
    Bytes taken(got_.begin(), got_.begin() + static_cast<long>(n));
    got_.erase(got_.begin(), got_.begin() + static_cast<long>(n));
    return taken;
  }

  // The probe and the handshake; the marks in the answers.
  Bytes Handshake() {
    Write({0x00, wire::kProbeRequest});
    Write(Bytes(wire::kHandshake, wire::kHandshake + wire::kHandshakeLength));
    Bytes marks = Read(wire::kHandshakeLength + 1);
    for (uint8_t& answer : marks) answer &= wire::kMarkBits;
    return marks;
  }

  // The frames that answer the commands written so far, up to the final one of the next.
  CommandAnswer Answer() {
    const auto guard = std::chrono::steady_clock::now() + kGuard;
    for (;;) {
      tbtest::DecodedAnswers decoded = tbtest::DecodeAnswers(got_);
      EXPECT_FALSE(decoded.malformed);
      frames_.insert(frames_.end(), decoded.frames.begin(), decoded.frames.end());
      got_.erase(got_.begin(), got_.begin() + static_cast<long>(decoded.used));
      if (auto answer = tbtest::TakeAnswer(frames_)) return *answer;
      if (decoded.malformed || std::chrono::steady_clock::now() > guard) {
        ADD_FAILURE() << "no whole answer";
        return {};
      }
      ReadSome(10);
    }
  }

  CommandAnswer Do(uint8_t code, const Bytes& payload = {}) {
    const uint8_t sequence = sequence_++;
    Write(CommandFrame(sequence, code, payload));
    CommandAnswer answer = Answer();
    EXPECT_EQ(answer.final.sequence, sequence);
    return answer;
  }

  // Ends the board's run and what it did.
  tinysim::SimState Stop() {
    board_.Stop(kQuietMs);
    ReadSome(0);
    return board_.Snapshot();
  }
  tinysim::SimState Snapshot() const { return board_.Snapshot(); }
  std::vector<tinysim::PortWrite> PortWrites() const { return board_.PortWrites(); }
  const Bytes& Unread() const { return got_; }

 private:
  void ReadSome(int timeoutMs) {
    pollfd input{fd_, POLLIN, 0};
    if (poll(&input, 1, timeoutMs) <= 0) return;
    uint8_t buffer[4096];
    const ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n > 0) got_.insert(got_.end(), buffer, buffer + n);
  }

  AvrSimulator board_;
  int fd_ = -1;
  Bytes got_;
  std::vector<tbtest::AnswerFrame> frames_;
  uint8_t sequence_ = 0x40;
};

Bytes ExpectedMarks() { return Bytes(wire::kMarks, wire::kMarks + wire::kHandshakeLength + 1); }

Bytes U16(uint16_t value) {
  Bytes bytes;
  AppendU16(bytes, value);
  return bytes;
}

// A stream command's payload: header, rows, data.
Bytes Stream(uint16_t start, uint16_t steps, uint16_t waitLimit, const std::vector<Bytes>& rows,
             uint8_t tailRows, const Bytes& data = {}) {
  Bytes payload;
  AppendU16(payload, start);
  AppendU16(payload, steps);
  AppendU16(payload, waitLimit);
  payload.push_back(static_cast<uint8_t>(rows.size() - tailRows));
  payload.push_back(tailRows);
  for (const Bytes& row : rows) payload.insert(payload.end(), row.begin(), row.end());
  payload.insert(payload.end(), data.begin(), data.end());
  return payload;
}

std::vector<const Event*> Controls(const tinysim::SimState& state) {
  std::vector<const Event*> controls;
  for (const Event& event : state.events) {
    if (event.kind == Event::Kind::kControl) controls.push_back(&event);
  }
  return controls;
}

// ---------------------------------------------------------------------------------------------

TEST(EngineCrc, MatchesTheKnownVectors) {
  const struct {
    std::string text;
    uint8_t crc;
  } cases[] = {
      {"123456789", 0xF4},  // the check value of CRC-8 with polynomial 0x07
      {"", 0x00},           // nothing: the initial value
      {std::string(1, '\0'), 0x00},
      {"\x01", 0x07},  // one bit: the polynomial itself
      {"\xFF", 0xF3},
  };
  for (const auto& c : cases) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(c.text.data());
    EXPECT_EQ(wire::Crc8(bytes, c.text.size()), c.crc) << c.text;
    // Byte by byte as the firmware counts an answer.
    uint8_t crc = wire::kCrcInitial;
    for (size_t i = 0; i < c.text.size(); ++i) crc = wire::Crc8Step(crc, bytes[i]);
    EXPECT_EQ(crc, c.crc);
  }
}

struct MarkCase {
  const char* label;
  Bytes bytes;
  Bytes answers;
};

void PrintTo(const MarkCase& c, std::ostream* os) { *os << c.label; }

class EngineMarkTest : public testing::TestWithParam<MarkCase> {};

TEST_P(EngineMarkTest, AnswersCarryTheMarksAndTheLinesAsBefore) {
  const MarkCase& c = GetParam();
  Board board(BoardConfig(ChipKind::kTiny13));
  board.Write(c.bytes);
  EXPECT_EQ(board.Read(c.answers.size()), c.answers);
  board.Stop();
  EXPECT_TRUE(board.Unread().empty());
}

INSTANTIATE_TEST_SUITE_P(
    EngineMarks, EngineMarkTest,
    testing::Values(
        MarkCase{"Probe", {0x00, 0x01}, {0x06}},
        MarkCase{"Handshake", {0x00, 0x01, 0x09, 0x05, 0x0D, 0x09}, {0x06, 0x03, 0x0A, 0x05, 0x0C}},
        // Broken by a byte that is no part of it: the rest are plain answers, until a probe.
        MarkCase{"Broken", {0x01, 0x09, 0x00, 0x05, 0x0D, 0x01}, {0x06, 0x03, 0x00, 0x00, 0x06}},
        // Powered: bits 6 and 5 are the lines released as they are read today.
        MarkCase{"PoweredLines",
                 {ControlByte(wire::kLine4), 0x00, 0x61, 0xE1, 0x41, 0x01},
                 {0x60, 0xE0, 0x40, 0x06}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(EngineArming, AHostThatGoesOnWithThePlainStreamGetsThePlainMode) {
  Board board(BoardConfig(ChipKind::kTiny13));
  EXPECT_EQ(board.Handshake(), ExpectedMarks());
  board.Write({ControlByte(wire::kControlIsp), 0x00, 0x01});
  EXPECT_EQ(board.Read(1), Bytes{0x06});
  const tinysim::SimState state = board.Stop();
  EXPECT_EQ(tbtest::ControlValues(state.events), Bytes{wire::kControlIsp});
}

TEST(EngineInfo, TellsItsLimitsAndLeavesForThePlainMode) {
  Board board(BoardConfig(ChipKind::kTiny13));
  ASSERT_EQ(board.Handshake(), ExpectedMarks());
  const CommandAnswer info = board.Do(wire::kCmdInfo);
  EXPECT_EQ(info.final.status, wire::kStatusOk);
  ASSERT_EQ(info.final.payload.size(), 6u);
  EXPECT_EQ(info.final.payload[0], wire::kEngineVersion);
  EXPECT_EQ(info.final.payload[1], wire::kMaxPayload);
  EXPECT_EQ(info.final.payload[2] | (info.final.payload[3] << 8), TB_RX_RING_BYTES);
  const uint16_t fastest =
      static_cast<uint16_t>(info.final.payload[4] | (info.final.payload[5] << 8));
  EXPECT_LE(fastest, wire::kHalfPeriodUnitsPerUs * 9 / 8);  // about 1 us

  // The clock is never faster than asked.
  for (const uint16_t asked : {uint16_t{0}, uint16_t{33}, uint16_t{2001}}) {
    const CommandAnswer set = board.Do(wire::kCmdSetClock, U16(asked));
    ASSERT_EQ(set.final.payload.size(), 2u);
    const uint16_t used = static_cast<uint16_t>(set.final.payload[0] | (set.final.payload[1] << 8));
    EXPECT_GE(used, std::max(asked, fastest));
    EXPECT_LT(used, std::max(asked, fastest) + 4);
  }

  EXPECT_EQ(board.Do(wire::kCmdLeave).final.status, wire::kStatusOk);
  // Plain again: the probe gets its one answer, and a control message acts.
  board.Write({0x01, ControlByte(wire::kControlIsp), 0x00});
  EXPECT_EQ(board.Read(1), Bytes{0x06});
  const tinysim::SimState state = board.Stop();
  EXPECT_TRUE(board.Unread().empty());
  EXPECT_EQ(tbtest::ControlValues(state.events), Bytes{wire::kControlIsp});
}

struct ErrorCase {
  const char* label;
  Bytes frame;
  uint8_t status;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.label; }

Bytes WithBadCrc(Bytes frame) {
  frame.back() ^= 0x01;
  return frame;
}

class EngineErrorTest : public testing::TestWithParam<ErrorCase> {};

TEST_P(EngineErrorTest, IsAnsweredWithAnErrorFrameAndChangesNothing) {
  const ErrorCase& c = GetParam();
  Board board(BoardConfig(ChipKind::kTiny13));
  ASSERT_EQ(board.Handshake(), ExpectedMarks());
  board.Write(c.frame);
  EXPECT_EQ(board.Answer().final.status, c.status);
  // Still in step: the next command is answered as usual.
  EXPECT_EQ(board.Do(wire::kCmdInfo).final.status, wire::kStatusOk);
  const tinysim::SimState state = board.Stop();
  EXPECT_TRUE(tbtest::ControlValues(state.events).empty());
  EXPECT_TRUE(tbtest::Instructions(state.events).empty());
}

INSTANTIATE_TEST_SUITE_P(
    EngineErrors, EngineErrorTest,
    testing::Values(
        ErrorCase{"BadCrc", WithBadCrc(CommandFrame(1, wire::kCmdControl, {wire::kControlIsp})),
                  wire::kStatusBadCrc},
        ErrorCase{"BadLength", {wire::kFrameStart, wire::kMaxPayload + 1}, wire::kStatusBadLength},
        ErrorCase{"Unknown", CommandFrame(2, 0x7E, {}), wire::kStatusUnknown},
        ErrorCase{"NotFourBytes", CommandFrame(3, wire::kCmdIsp, {0x30, 0, 0}),
                  wire::kStatusBadPayload},
        ErrorCase{"DataMissing",
                  CommandFrame(4, wire::kCmdIspStream,
                               Stream(0, 2, 1, {{wire::kRowData, 0x40, 0, 0, 0}}, 0, {0x11})),
                  wire::kStatusBadPayload},
        // Clocking a chip without its supply would feed it through the lines.
        ErrorCase{"Unpowered", CommandFrame(5, wire::kCmdIsp, {0x30, 0, 0, 0}),
                  wire::kStatusUnpowered}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(EngineResync, ZerosEndAFrameCutShortAndAreDropped) {
  Board board(BoardConfig(ChipKind::kTiny13));
  ASSERT_EQ(board.Handshake(), ExpectedMarks());
  Bytes garbage = {wire::kFrameStart, 40, 7, wire::kCmdControl, 0x55};
  garbage.insert(garbage.end(), wire::kResyncBytes, 0x00);
  board.Write(garbage);
  const CommandAnswer cut = board.Answer();
  EXPECT_NE(cut.final.status, wire::kStatusOk);
  EXPECT_EQ(board.Do(wire::kCmdInfo).final.status, wire::kStatusOk);
  const tinysim::SimState state = board.Stop();
  EXPECT_TRUE(board.Unread().empty());
  EXPECT_TRUE(tbtest::ControlValues(state.events).empty());
}

// A host killed in the engine leaves the board there; the next run's probe (00 01, no frame
// start) must find the plain mode at once, with the target released, not after the silence.
TEST(EngineLeftByADeadHost, AnswersTheNextProbeInThePlainModeWithTheTargetReleased) {
  Board board(BoardConfig(ChipKind::kTiny13));
  ASSERT_EQ(board.Handshake(), ExpectedMarks());
  ASSERT_EQ(board.Do(wire::kCmdControl, {wire::kControlIsp}).final.status, wire::kStatusOk);
  board.Write({0x00, wire::kProbeRequest});
  EXPECT_EQ(board.Read(1), Bytes{wire::kMarks[0]});
  // The plain mode has the line again: a handshake enters the engine anew.
  EXPECT_EQ(board.Handshake(), ExpectedMarks());
  const tinysim::SimState state = board.Stop();
  EXPECT_EQ(tbtest::ControlValues(state.events),
            (Bytes{wire::kControlIsp, wire::kControlReleased}));
}

TEST(EngineSilence, ReleasesAPoweredTargetAndReturnsToThePlainModeAfterFiveSeconds) {
  Board board(BoardConfig(ChipKind::kTiny13));
  ASSERT_EQ(board.Handshake(), ExpectedMarks());
  ASSERT_EQ(board.Do(wire::kCmdControl, {wire::kControlIsp}).final.status, wire::kStatusOk);
  // The board's time runs free while it is idle: the silence passes in well under a second.
  const auto guard = std::chrono::steady_clock::now() + kGuard;
  std::vector<uint8_t> controls;
  while (std::chrono::steady_clock::now() < guard) {
    controls = tbtest::ControlValues(board.Snapshot().events);
    if (controls.size() > 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(controls, (Bytes{wire::kControlIsp, wire::kControlReleased}));
  board.Write({0x01});
  EXPECT_EQ(board.Read(1), Bytes{0x06});
  const tinysim::SimState state = board.Stop();
  // Not before 5 s after the last host byte, and not much after the last answer, on the
  // board's clock.
  const double release = Controls(state).back()->time;
  double lastHost = 0, lastAnswer = 0;
  for (const tinysim::RawByte& b : state.rawLog) {
    if (b.time >= release) continue;
    (b.fromHost ? lastHost : lastAnswer) = b.time;
  }
  EXPECT_GE(release - lastHost, wire::kSilenceMs / 1000.0);
  const double quietS = release - lastAnswer;
  EXPECT_LT(quietS, wire::kSilenceMs / 1000.0 + 1.0);
}

// ---------------------------------------------------------------------------------------------
// Every command against the chips.

struct ChipCase {
  const char* label;
  ChipKind chip;
  bool highVoltage;
  std::array<uint8_t, 3> signature;
};

void PrintTo(const ChipCase& c, std::ostream* os) { *os << c.label; }

constexpr uint16_t kPageWords = 16;

// Signature bytes 0..2, by instructions or frames.
Bytes ReadSignature(Board& board, bool highVoltage) {
  Bytes payload;
  uint8_t code = wire::kCmdIsp;
  if (highVoltage) {
    code = wire::kCmdHv;
    payload = U16(1);
    payload.insert(payload.end(), {0x00, 0x08, 0x4C});
  }
  for (uint8_t i = 0; i < 3; ++i) {
    const Bytes more = highVoltage
                           ? Bytes{0x00, i, 0x0C, 0x00, 0x00, 0x68, wire::kRowRead, 0x00, 0x6C}
                           : Bytes{0x30, 0x00, i, 0x00};
    payload.insert(payload.end(), more.begin(), more.end());
  }
  const CommandAnswer answer = board.Do(code, payload);
  EXPECT_EQ(answer.final.status, wire::kStatusOk);
  return answer.data;
}

Bytes ReadFlash(Board& board, bool highVoltage, uint16_t words) {
  const uint8_t read = wire::kRowRead | wire::kRowAddress;
  if (!highVoltage) {
    return board
        .Do(wire::kCmdIspStream,
            Stream(0, words, 1, {{read, 0x20, 0xFF, 0xFF, 0}, {read, 0x28, 0xFF, 0xFF, 0}}, 0))
        .data;
  }
  EXPECT_EQ(board.Do(wire::kCmdHv, {0x01, 0x00, 0x00, 0x02, 0x4C}).final.status, wire::kStatusOk);
  const uint8_t high = wire::kRowAddressHigh | wire::kRowNewHigh;
  return board
      .Do(wire::kCmdHvStream, Stream(0, words, 1,
                                     {{wire::kRowAddress, 0, 0x0C},
                                      {high, 0, 0x1C},
                                      {0, 0, 0x68},
                                      {wire::kRowRead, 0, 0x6C},
                                      {0, 0, 0x78},
                                      {wire::kRowRead, 0, 0x7C}},
                                     0))
      .data;
}

CommandAnswer WritePage(Board& board, bool highVoltage, uint16_t word, const Bytes& data) {
  const uint8_t load = wire::kRowAddress | wire::kRowData;
  if (!highVoltage) {
    return board.Do(wire::kCmdIspStream,
                    Stream(word, kPageWords, kWaitLimit,
                           {{load, 0x40, 0x00, kPageWords - 1, 0},
                            {load, 0x48, 0x00, kPageWords - 1, 0},
                            {wire::kRowAddress | wire::kRowWait, 0x4C, 0xFF, 0xFF, 0}},
                           1, data));
  }
  EXPECT_EQ(board.Do(wire::kCmdHv, {0x01, 0x00, 0x00, 0x10, 0x4C}).final.status, wire::kStatusOk);
  return board.Do(wire::kCmdHvStream, Stream(word, kPageWords, kWaitLimit,
                                             {{wire::kRowAddress, 0, 0x0C},
                                              {wire::kRowData, 0, 0x2C},
                                              {wire::kRowData, 0, 0x3C},
                                              {0, 0, 0x7D},
                                              {0, 0, 0x7C},
                                              {wire::kRowAddressHigh, 0, 0x1C},
                                              {0, 0, 0x64},
                                              {wire::kRowWait, 0, 0x6C}},
                                             3, data));
}

void Enter(Board& board, bool highVoltage) {
  ASSERT_EQ(board.Handshake(), ExpectedMarks());
  ASSERT_EQ(board.Do(wire::kCmdSetClock, U16(kFactoryHalfPeriod)).final.status, wire::kStatusOk);
  if (highVoltage) {
    EXPECT_EQ(board.Do(wire::kCmdHvEnter).final.status, wire::kStatusOk);
  } else {
    const CommandAnswer enable = board.Do(wire::kCmdIspEnter);
    EXPECT_EQ(enable.final.status, wire::kStatusOk);
    EXPECT_EQ(enable.final.payload, Bytes{0x53});
  }
}

class EngineChipTest : public testing::TestWithParam<ChipCase> {};

TEST_P(EngineChipTest, ReadsTheSignatureAndTheFlashAndWritesAPage) {
  const ChipCase& c = GetParam();
  const size_t size = tbtest::FlashSize(c.chip);
  Config config = BoardConfig(c.chip);
  // The last page erased, for the page written there.
  config.flash = tbtest::RandomImage(size - 2 * kPageWords, 51);
  Board board(config);
  Enter(board, c.highVoltage);
  EXPECT_EQ(ReadSignature(board, c.highVoltage), Bytes(c.signature.begin(), c.signature.end()));
  EXPECT_EQ(ReadFlash(board, c.highVoltage, static_cast<uint16_t>(size / 2)),
            tbtest::Whole(c.chip, config.flash));

  const Bytes page = tbtest::RandomImage(2 * kPageWords, 52);
  const auto lastPage = static_cast<uint16_t>(size / 2 - kPageWords);
  EXPECT_EQ(WritePage(board, c.highVoltage, lastPage, page).final.status, wire::kStatusOk);
  EXPECT_EQ(board.Do(wire::kCmdRelease).final.status, wire::kStatusOk);
  EXPECT_EQ(board.Do(wire::kCmdLeave).final.status, wire::kStatusOk);

  const tinysim::SimState state = board.Stop();
  Bytes expected = config.flash;
  expected.insert(expected.end(), page.begin(), page.end());
  EXPECT_EQ(state.flash, expected);
  EXPECT_TRUE(state.violations.empty()) << state.violations.front();
  EXPECT_EQ(tbtest::ControlValues(state.events).back(), wire::kControlReleased);
}

INSTANTIATE_TEST_SUITE_P(
    EngineChips, EngineChipTest,
    testing::Values(ChipCase{"Tiny13Isp", ChipKind::kTiny13, false, {0x1E, 0x90, 0x07}},
                    ChipCase{"Tiny2313Isp", ChipKind::kTiny2313, false, {0x1E, 0x91, 0x0A}},
                    ChipCase{"Tiny13Hv", ChipKind::kTiny13, true, {0x1E, 0x90, 0x07}}),
    [](const auto& info) { return std::string(info.param.label); });

struct StreamCase {
  const char* label;
  uint16_t asked;  // half period
  std::vector<uint8_t> reads;  // B1 of each reading row of a step: 0x20 low byte, 0x28 high
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.label; }

class EngineStreamTest : public testing::TestWithParam<StreamCase> {};

// Answers faster than the line takes them fill the answer ring; steps whose reads do not
// divide a data frame end one in the middle of a step.
TEST_P(EngineStreamTest, AnswersEveryReadInFullFramesWhateverTheRowsAndRate) {
  const StreamCase& c = GetParam();
  constexpr uint16_t kWords = 400;
  Config config = BoardConfig(ChipKind::kTiny13);
  config.lowFuse = 0x7A;  // 9.6 MHz without the divider: fast enough for the fastest rate
  config.flash = tbtest::RandomImage(tbtest::FlashSize(ChipKind::kTiny13), 63);
  Board board(config);
  ASSERT_EQ(board.Handshake(), ExpectedMarks());
  ASSERT_EQ(board.Do(wire::kCmdSetClock, U16(c.asked)).final.status, wire::kStatusOk);
  ASSERT_EQ(board.Do(wire::kCmdIspEnter).final.payload, Bytes{0x53});
  std::vector<Bytes> rows;
  Bytes expected;
  for (const uint8_t b1 : c.reads) {
    rows.push_back({wire::kRowRead | wire::kRowAddress, b1, 0xFF, 0xFF, 0});
  }
  for (uint16_t a = 0; a < kWords; ++a) {
    for (const uint8_t b1 : c.reads) expected.push_back(config.flash[2 * a + (b1 == 0x28)]);
  }
  const CommandAnswer read = board.Do(wire::kCmdIspStream, Stream(0, kWords, 1, rows, 0));
  EXPECT_EQ(read.final.status, wire::kStatusOk);
  EXPECT_EQ(read.data, expected);
  ASSERT_FALSE(read.dataLengths.empty());
  for (size_t i = 0; i + 1 < read.dataLengths.size(); ++i) {
    EXPECT_EQ(read.dataLengths[i], wire::kMaxPayload) << "frame " << i;
  }
  EXPECT_EQ(board.Do(wire::kCmdRelease).final.status, wire::kStatusOk);
  const tinysim::SimState state = board.Stop();
  EXPECT_TRUE(state.violations.empty()) << state.violations.front();
}

INSTANTIATE_TEST_SUITE_P(
    EngineStream, EngineStreamTest,
    testing::Values(StreamCase{"OneRowFastest", 0, {0x20}},
                    StreamCase{"TwoRowsFastest", 0, {0x20, 0x28}},
                    StreamCase{"ThreeRowsFastest", 0, {0x20, 0x28, 0x20}},
                    StreamCase{"ThreeRows33", 33, {0x28, 0x20, 0x28}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(EngineHvEntry, CatchesAChipWhoseResetIsAnIoPinSoonAfterItsSupply) {
  Config config = BoardConfig(ChipKind::kTiny13);
  config.highFuse = 0xFE;  // RSTDISBL programmed
  Board board(config);
  Enter(board, true);
  EXPECT_EQ(ReadSignature(board, true), (Bytes{0x1E, 0x90, 0x07}));
  const tinysim::SimState state = board.Stop();
  EXPECT_TRUE(state.violations.empty()) << state.violations.front();
  // The supply, then 12 V between 20 and 60 us later on the board's clock.
  const std::vector<const Event*> controls = Controls(state);
  ASSERT_GE(controls.size(), 2u);
  const Event& supply = *controls[controls.size() - 2];
  const Event& high = *controls.back();
  EXPECT_EQ(supply.bytes[0], wire::kControlIsp);
  EXPECT_EQ(high.bytes[0], wire::kControlHighVoltage);
  EXPECT_GE(high.time - supply.time, 20e-6);
  EXPECT_LE(high.time - supply.time, 60e-6);
}

// ---------------------------------------------------------------------------------------------
// The clock on the pins, from every write of the firmware to the line port, in board cycles
// (one cycle of the 16 MHz board = one unit of the half period).

// A phase and whether it lies within one ISP byte or one high-voltage frame, where its length
// is exact; phases between bytes and between frames may be longer.
struct Phase {
  uint64_t cycles;
  bool within;
};

struct Clocked {
  std::vector<Phase> phases;
  size_t bits = 0;
  uint64_t span = 0;  // from the first clock edge to the last
};

// SCK (open-drain): low from the DDR write that drives it to the one that releases it, high
// from the PORT write of its pull-up to the DDR write that drives it again.
Clocked IspPhases(const std::vector<tinysim::PortWrite>& writes, size_t from) {
  Clocked clocked;
  uint8_t ddr = 0, port = 0;
  std::optional<uint64_t> lowAt, highAt;
  uint64_t first = 0, last = 0;
  for (size_t i = 0; i < writes.size(); ++i) {
    const tinysim::PortWrite& w = writes[i];
    const uint8_t was = w.address == TB_LINE_DDR_ADDR ? ddr : port;
    if (w.address == TB_LINE_DDR_ADDR) ddr = w.value;
    if (w.address == TB_LINE_PORT_ADDR) port = w.value;
    if (i < from || (w.address != TB_LINE_DDR_ADDR && w.address != TB_LINE_PORT_ADDR)) continue;
    const bool rose = !(was & wire::kLine5) && (w.value & wire::kLine5);
    const bool fell = (was & wire::kLine5) && !(w.value & wire::kLine5);
    if (w.address == TB_LINE_DDR_ADDR && rose) {  // driven low
      if (highAt) {
        clocked.phases.push_back({w.cycle - *highAt, true});
        ++clocked.bits;
        last = w.cycle;
      }
      lowAt = w.cycle;
      highAt.reset();
    } else if (w.address == TB_LINE_DDR_ADDR && fell) {  // released
      if (lowAt) {
        clocked.phases.push_back({w.cycle - *lowAt, clocked.bits % 8 != 0});
      } else {
        first = w.cycle;
      }
    } else if (w.address == TB_LINE_PORT_ADDR && rose && !(ddr & wire::kLine5)) {
      highAt = w.cycle;
    }
  }
  clocked.span = last - first;
  return clocked;
}

// SCI (push-pull): its PORT writes are its edges.
Clocked HvPhases(const std::vector<tinysim::PortWrite>& writes, size_t from) {
  Clocked clocked;
  uint8_t port = 0;
  std::optional<uint64_t> fellAt, roseAt;
  uint64_t first = 0, last = 0;
  for (size_t i = 0; i < writes.size(); ++i) {
    const tinysim::PortWrite& w = writes[i];
    if (w.address != TB_LINE_PORT_ADDR) continue;
    const uint8_t was = port;
    port = w.value;
    if (i < from) continue;
    if (!(was & wire::kLine4) && (w.value & wire::kLine4)) {
      if (fellAt) clocked.phases.push_back({w.cycle - *fellAt, clocked.bits % 11 != 0});
      // The stream's own frames: the one of Read Flash before it came in a command of its own.
      if (clocked.bits == 11) first = w.cycle;
      roseAt = w.cycle;
    } else if ((was & wire::kLine4) && !(w.value & wire::kLine4) && roseAt) {
      clocked.phases.push_back({w.cycle - *roseAt, true});
      ++clocked.bits;
      fellAt = last = w.cycle;
    }
  }
  clocked.span = last - first;
  return clocked;
}

struct ClockCase {
  const char* label;
  bool highVoltage;
  uint16_t asked;
  uint16_t steps;
};

void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.label; }

// The data sheets' least SCI phase, 110 ns.
constexpr uint64_t kSciLeastCycles = 2;
// A high-voltage frame at the fastest rate.
constexpr uint64_t kHvFrameMostCycles = 15 * wire::kHalfPeriodUnitsPerUs;
// What an ISP step of two reading rows and a high-voltage row may cost beyond their clocked
// phases: about 265 and 145 cycles today, with a little room. Of the ISP step's, 128 are the
// two cycles of each bit between SCK's release and its pull-up.
constexpr uint64_t kStepOverheadCycles = 300;
constexpr uint64_t kHvRowOverheadCycles = 180;

class EngineClockTest : public testing::TestWithParam<ClockCase> {};

TEST_P(EngineClockTest, ClocksEveryPhaseAtTheHalfPeriodAndAReadWithLittleMore) {
  const ClockCase& c = GetParam();
  Config config = BoardConfig(ChipKind::kTiny13);
  config.lowFuse = 0x7A;  // 9.6 MHz without the divider: fast enough for the fastest rate
  config.flash = tbtest::RandomImage(tbtest::FlashSize(ChipKind::kTiny13), 61);
  Board board(config);
  ASSERT_EQ(board.Handshake(), ExpectedMarks());
  const CommandAnswer set = board.Do(wire::kCmdSetClock, U16(c.asked));
  ASSERT_EQ(set.final.payload.size(), 2u);
  const uint16_t reported = static_cast<uint16_t>(set.final.payload[0] | (set.final.payload[1] << 8));
  if (c.highVoltage) {
    ASSERT_EQ(board.Do(wire::kCmdHvEnter).final.status, wire::kStatusOk);
  } else {
    ASSERT_EQ(board.Do(wire::kCmdIspEnter).final.payload, Bytes{0x53});
  }
  const size_t from = board.PortWrites().size();
  const Bytes read = ReadFlash(board, c.highVoltage, c.steps);
  const tinysim::SimState state = board.Stop();
  EXPECT_EQ(read, Bytes(config.flash.begin(), config.flash.begin() + 2 * c.steps));
  EXPECT_TRUE(state.violations.empty()) << state.violations.front();
  const std::vector<tinysim::PortWrite> writes = board.PortWrites();
  ExpectSafeDrive(writes);

  const Clocked clocked = c.highVoltage ? HvPhases(writes, from) : IspPhases(writes, from);
  // Two ISP instructions a step; six frames at the first step, five after it (address high only
  // when it changes), and the frame of Read Flash before the stream.
  const size_t bits = c.highVoltage ? 11u * (1 + 6 + 5 * (c.steps - 1)) : 64u * c.steps;
  ASSERT_EQ(clocked.bits, bits);
  uint64_t half = reported;
  if (c.highVoltage && c.asked < reported) {
    // Below the ISP's fastest, frames go at their own fastest: the same for every phase of a
    // frame, and no longer than the ISP's.
    half = std::min_element(clocked.phases.begin(), clocked.phases.end(), [](auto& a, auto& b) {
             return a.cycles < b.cycles;
           })->cycles;
    EXPECT_GE(half, kSciLeastCycles);
    EXPECT_LE(half, reported);
    EXPECT_LE(22 * half + 2, kHvFrameMostCycles);
  } else {
    EXPECT_GE(reported, c.asked);
  }
  for (size_t i = 0; i < clocked.phases.size(); ++i) {
    const Phase& phase = clocked.phases[i];
    ASSERT_GE(phase.cycles, half) << "phase " << i;
    if (phase.within) {
      ASSERT_LE(phase.cycles, half + 2) << "phase " << i;
    }
  }
  // The whole read: the clocked bits and a little per step, on the board's clock.
  const uint64_t most =
      c.highVoltage
          ? (bits / 11 - 1) * (22 * half + kHvRowOverheadCycles)
          : c.steps * (2 * 64 * half + kStepOverheadCycles);
  EXPECT_LE(clocked.span, most) << "cycles " << clocked.span << " for " << c.steps << " steps";
}

INSTANTIATE_TEST_SUITE_P(
    EngineClock, EngineClockTest,
    testing::Values(ClockCase{"IspFastest", false, 0, 8}, ClockCase{"Isp33", false, 33, 8},
                    ClockCase{"IspSlowDefault", false, wire::kDefaultHalfPeriod, 2},
                    ClockCase{"HvFastest", true, 1, 8}, ClockCase{"Hv33", true, 33, 8},
                    ClockCase{"HvSlowDefault", true, wire::kDefaultHalfPeriod, 2}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
