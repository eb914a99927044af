// SPDX-License-Identifier: GPL-3.0-or-later
// tinyburn, and raw host bytes, through the adapter firmware running on a simulated
// ATmega328P in front of the simulated chips.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "adapter/pin_map.h"
#include "adapter/wire.h"
#include "sim/chip_facts.h"
#include "sim/config.h"
#include "sim/control_bits.h"
#include "sim/simavr/avr_simulator.h"
#include "tests/firmware/port_states.h"
#include "tests/support/run_program.h"
#include "tests/support/sim_run.h"

namespace {

using tbtest::ExpectCleanRun;
using tbtest::FactoryIdentification;
using tbtest::FixturePath;
using tbtest::FlashSize;
using tbtest::Identification;
using tbtest::IdentificationLine;
using tbtest::Listing;
using tbtest::RandomImage;
using tbtest::RunOnSimulator;
using tbtest::SimRun;
using tbtest::Whole;
using tinysim::AvrSimulator;
using tinysim::ChipKind;
using tinysim::Config;
using tinysim::Event;
using tinysim::PortWrite;
using tbtest::ExpectSafeDrive;
using tbtest::Ports;
using tbtest::PortStates;
using tinysim::RawByte;
using Bytes = std::vector<uint8_t>;
namespace wire = tinyburn::wire;
using Strings = std::vector<std::string>;

// Host bytes: the control byte of a value, and what a pin-state byte with bit 0 asks for.
using wire::kControlFlag;
using wire::kControlXor;
using wire::kLineBits;
using wire::kReplyRequest;
// A guard against a hang, never a measure: a healthy exchange takes a fraction of it.
constexpr auto kExchangeGuard = std::chrono::seconds(20);
constexpr uint32_t kQuietMs = 200;

uint8_t ControlByte(uint8_t value) {
  return static_cast<uint8_t>((value ^ kControlXor) | kControlFlag);
}

Config Board(ChipKind chip) {
  Config config;
  config.chip = chip;
  config.adapterElf = TINYBURN_ADAPTER_ELF;
  return config;
}

Config Board(ChipKind chip, Bytes flash) {
  Config config = Board(chip);
  config.flash = std::move(flash);
  return config;
}

struct ChipCase {
  const char* label;
  ChipKind chip;
  Strings protocol;  // "-p" for high-voltage mode
};

void PrintTo(const ChipCase& c, std::ostream* os) { *os << c.label; }

Strings With(Strings args, const ChipCase& c) {
  args.insert(args.end(), c.protocol.begin(), c.protocol.end());
  return args;
}

std::string Line(ChipKind chip) { return IdentificationLine(FactoryIdentification(chip)); }

// The ATtiny2313 has no high-voltage serial interface. A whole flash through the firmware
// runs in real time, so the newer chips have a shorter case of their own below. Each runs
// through the engine and, with -b, on the plain byte stream.
const auto kChipCases = testing::Values(ChipCase{"Tiny13Isp", ChipKind::kTiny13, {}},
                                        ChipCase{"Tiny2313Isp", ChipKind::kTiny2313, {}},
                                        ChipCase{"Tiny13Hv", ChipKind::kTiny13, {"-p"}},
                                        ChipCase{"Tiny13IspPlain", ChipKind::kTiny13, {"-b"}},
                                        ChipCase{"Tiny2313IspPlain", ChipKind::kTiny2313, {"-b"}},
                                        ChipCase{"Tiny13HvPlain", ChipKind::kTiny13, {"-p", "-b"}});

const auto kChipCaseName = [](const testing::TestParamInfo<ChipCase>& info) {
  return std::string(info.param.label);
};

// ---------------------------------------------------------------------------------------------
// tinyburn's operations.

class FirmwareRunTest : public testing::TestWithParam<ChipCase> {};

TEST_P(FirmwareRunTest, IdentifiesTheChip) {
  const ChipCase& c = GetParam();
  const SimRun run = RunOnSimulator(Board(c.chip), With({}, c));
  ExpectCleanRun(run);
  EXPECT_EQ(run.program.out, Line(c.chip));
}

TEST_P(FirmwareRunTest, ReadsListsTestsAndVerifies) {
  const ChipCase& c = GetParam();
  const Bytes flash = RandomImage(FlashSize(c.chip), 31);
  tbtest::TempDir dir;

  const SimRun read = RunOnSimulator(Board(c.chip, flash), With({"-r", dir.File("r.bin")}, c));
  ExpectCleanRun(read);
  EXPECT_EQ(read.program.out, Line(c.chip) + Listing(flash));
  EXPECT_EQ(tbtest::ReadFileBytes(dir.File("r.bin")), flash);

  const SimRun listed = RunOnSimulator(Board(c.chip, flash), With({"-l"}, c));
  ExpectCleanRun(listed);
  EXPECT_EQ(listed.program.out, Line(c.chip) + Listing(flash));

  Bytes other = flash;
  other[other.size() - 1] ^= 0x10;
  tbtest::WriteFileBytes(dir.File("other.bin"), other);
  const SimRun verified =
      RunOnSimulator(Board(c.chip, flash), With({"-v", dir.File("other.bin")}, c));
  ExpectCleanRun(verified, 1);  // a verify that found differences
  const size_t last = other.size() - 1;
  EXPECT_EQ(verified.program.out,
            Line(c.chip) + "1 byte different\nfirst difference at 0x" +
                tbtest::Hex(static_cast<uint8_t>(last >> 8)).substr(1) +
                tbtest::Hex(static_cast<uint8_t>(last)).substr(1) + ": file" +
                tbtest::Hex(other[last]) + ", flash" + tbtest::Hex(flash[last]) + "\n");

  // A flash that is not erased ends the run with 1.
  for (const auto& [onChip, verdict, status] : {std::tuple{Whole(c.chip, {}), "empty", 0},
                                                std::tuple{Whole(c.chip, {0xFE}), "not empty", 1}}) {
    const SimRun tested = RunOnSimulator(Board(c.chip, onChip), With({"-t"}, c));
    ExpectCleanRun(tested, status);
    EXPECT_EQ(tested.program.out, Line(c.chip) + verdict + "\n");
  }
}

TEST_P(FirmwareRunTest, ErasesAndBurnsTheRawAndTheHexFixture) {
  const ChipCase& c = GetParam();
  const Bytes blink = tbtest::ReadFileBytes(FixturePath("blink.bin"));
  for (const char* fixture : {"blink.bin", "blink.hex"}) {
    SCOPED_TRACE(fixture);
    const SimRun run = RunOnSimulator(Board(c.chip, RandomImage(FlashSize(c.chip), 32)),
                                      With({"-e", "-w", FixturePath(fixture)}, c));
    ExpectCleanRun(run);
    EXPECT_EQ(run.program.out, Line(c.chip));
    EXPECT_EQ(run.flash, Whole(c.chip, blink));
  }
}

TEST_P(FirmwareRunTest, BurnsAWholeFlash) {
  const ChipCase& c = GetParam();
  const Bytes image = RandomImage(FlashSize(c.chip), 33);
  tbtest::TempDir dir;
  tbtest::WriteFileBytes(dir.File("image.bin"), image);
  const SimRun run = RunOnSimulator(Board(c.chip), With({"-e", "-w", dir.File("image.bin")}, c));
  ExpectCleanRun(run);
  EXPECT_EQ(run.flash, image);
}

// The EEPROM written over other data and verified, through the firmware's line.
TEST_P(FirmwareRunTest, WritesAndVerifiesTheEeprom) {
  const ChipCase& c = GetParam();
  const size_t bytes = tinysim::FactsOf(c.chip).eepromBytes;
  const Bytes image = RandomImage(bytes, 34);
  tbtest::TempDir dir;
  tbtest::WriteFileBytes(dir.File("data.bin"), image);
  Config config = Board(c.chip);
  config.eeprom = RandomImage(bytes, 35);
  const SimRun burn = RunOnSimulator(config, With({"-e", "-E", "-w", dir.File("data.bin")}, c));
  ExpectCleanRun(burn);
  EXPECT_EQ(burn.program.out, Line(c.chip));
  EXPECT_EQ(burn.eeprom, image);

  config.eeprom = image;
  const SimRun verify = RunOnSimulator(config, With({"-E", "-v", dir.File("data.bin")}, c));
  ExpectCleanRun(verify);
  EXPECT_EQ(verify.program.out, Line(c.chip));
}

INSTANTIATE_TEST_SUITE_P(FirmwareRun, FirmwareRunTest, kChipCases, kChipCaseName);

// The 8-, 14- and 20-pin chips beyond the first two, one of each page-load form: identified,
// erased and burned, and the extended fuse written after the high fuse.
class FirmwareNewChipTest : public testing::TestWithParam<ChipCase> {};

TEST_P(FirmwareNewChipTest, BurnsAndWritesTheExtendedFuse) {
  const ChipCase& c = GetParam();
  const Bytes blink = tbtest::ReadFileBytes(FixturePath("blink.bin"));
  const SimRun run =
      RunOnSimulator(Board(c.chip, RandomImage(FlashSize(c.chip), 35)),
                     With({"-e", "-w", FixturePath("blink.hex"), "-X", "11111110"}, c));
  ExpectCleanRun(run);
  EXPECT_EQ(run.program.out, Line(c.chip));
  EXPECT_EQ(run.flash, Whole(c.chip, blink));
  EXPECT_EQ(run.extendedFuse, 0xFE);
}

INSTANTIATE_TEST_SUITE_P(FirmwareNewChips, FirmwareNewChipTest,
                         testing::Values(ChipCase{"Tiny85Isp", ChipKind::kTiny85, {}},
                                         ChipCase{"Tiny85Hv", ChipKind::kTiny85, {"-p"}},
                                         ChipCase{"Tiny85IspPlain", ChipKind::kTiny85, {"-b"}},
                                         ChipCase{"Tiny84Hv", ChipKind::kTiny84, {"-p"}},
                                         ChipCase{"Tiny4313Isp", ChipKind::kTiny4313, {}}),
                         kChipCaseName);

struct FuseCase {
  ChipCase chip;
  Strings args;
  uint8_t lowFuse, highFuse, lockBits;  // lock: the two lock bits
};

void PrintTo(const FuseCase& c, std::ostream* os) { *os << c.chip.label; }

class FirmwareFuseTest : public testing::TestWithParam<FuseCase> {};

TEST_P(FirmwareFuseTest, WritesFusesAndLockBits) {
  const FuseCase& c = GetParam();
  const SimRun run = RunOnSimulator(Board(c.chip.chip), With(c.args, c.chip));
  ExpectCleanRun(run);
  EXPECT_EQ(run.program.out, Line(c.chip.chip));
  EXPECT_EQ(run.lowFuse, c.lowFuse);
  EXPECT_EQ(run.highFuse, c.highFuse);
  EXPECT_EQ(run.lockBits & 0x03, c.lockBits);
}

INSTANTIATE_TEST_SUITE_P(
    FirmwareFuses, FirmwareFuseTest,
    testing::Values(FuseCase{{"Tiny13Isp", ChipKind::kTiny13, {}},
                             {"-f", "01101010", "-F", "11111011", "-L", "11111110"},
                             0x6A,
                             0xFB,
                             0x02},
                    // Not 0x66: the 128 kHz oscillator divided by 8 is refused.
                    FuseCase{{"Tiny2313Isp", ChipKind::kTiny2313, {}},
                             {"-f", "01010100", "-F", "11011101", "-L", "11111100"},
                             0x54,
                             0xDD,
                             0x00},
                    FuseCase{{"Tiny13Hv", ChipKind::kTiny13, {"-p"}},
                             {"-f", "01100110", "-F", "11111010", "-L", "11111100"},
                             0x66,
                             0xFA,
                             0x00}),
    [](const testing::TestParamInfo<FuseCase>& info) {
      return std::string(info.param.chip.label);
    });

TEST(FirmwareWireTiming, ReadsTheWholeFlashInRealTime) {
  Config config = Board(ChipKind::kTiny2313, RandomImage(2048, 34));
  config.timing = tinysim::Timing::kWire;
  const SimRun run = RunOnSimulator(config, {"-l"});
  ExpectCleanRun(run);
  EXPECT_EQ(run.program.out, Line(ChipKind::kTiny2313) + Listing(config.flash));
}

// ---------------------------------------------------------------------------------------------
// Raw host bytes.

struct Exchange {
  Bytes answers;
  std::vector<Event> events;
  std::vector<RawByte> rawLog;
  std::vector<std::string> violations;
  std::vector<PortWrite> writes;
};

// The board's terminal, opened as a raw line; -1 when it cannot be opened.
int OpenRaw(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fd;
  termios raw{};
  tcgetattr(fd, &raw);
  cfmakeraw(&raw);
  tcsetattr(fd, TCSANOW, &raw);
  return fd;
}

// Host bytes written in one go, after a pause on the wall clock.
struct Chunk {
  Bytes bytes;
  uint32_t pauseMs = 0;
};

// Writes each chunk to the board and collects every answer until `expected` have come, then
// waits until `done` holds for what the board saw, and takes whatever follows until the line
// has been quiet for a while.
Exchange SendChunks(const std::vector<Chunk>& chunks, size_t expected,
                    ChipKind chip = ChipKind::kTiny13,
                    const std::function<bool(const tinysim::SimState&)>& done = nullptr) {
  AvrSimulator board(Board(chip));
  Exchange exchange;
  const int fd = OpenRaw(board.SlavePath());
  EXPECT_GE(fd, 0);
  if (fd < 0) return exchange;

  const auto guard = std::chrono::steady_clock::now() + kExchangeGuard;
  uint8_t buffer[4096];
  const auto readSome = [&](int timeoutMs) {
    pollfd input{fd, POLLIN, 0};
    if (poll(&input, 1, timeoutMs) <= 0) return;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) exchange.answers.insert(exchange.answers.end(), buffer, buffer + n);
  };
  for (const Chunk& chunk : chunks) {
    std::this_thread::sleep_for(std::chrono::milliseconds(chunk.pauseMs));
    size_t written = 0;
    while (written < chunk.bytes.size() && std::chrono::steady_clock::now() < guard) {
      const ssize_t n = write(fd, chunk.bytes.data() + written, chunk.bytes.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      readSome(0);
    }
  }
  while (exchange.answers.size() < expected && std::chrono::steady_clock::now() < guard) {
    readSome(10);
  }
  while (done && !done(board.Snapshot()) && std::chrono::steady_clock::now() < guard) {
    readSome(10);
  }
  board.Stop(kQuietMs);
  for (;;) {
    const size_t before = exchange.answers.size();
    readSome(0);
    if (exchange.answers.size() == before) break;
  }
  close(fd);
  tinysim::SimState state = board.Snapshot();
  exchange.events = std::move(state.events);
  exchange.rawLog = std::move(state.rawLog);
  exchange.violations = std::move(state.violations);
  exchange.writes = board.PortWrites();
  return exchange;
}

Exchange Send(const Bytes& bytes, size_t expected, ChipKind chip = ChipKind::kTiny13) {
  return SendChunks({Chunk{bytes}}, expected, chip);
}

std::vector<RawByte> HostBytes(std::vector<RawByte> log) {
  std::erase_if(log, [](const RawByte& b) { return !b.fromHost; });
  return log;
}

// A host that finds only part of the answers it waits for sleeps until the wire can have brought
// the rest: a free-running board that let them out one by one would run at the wire's pace.
// A board program whose stack grows into its variables is called out while it still runs,
// before it overwrites them.
TEST(FirmwareStack, AStackThatReachesTheVariablesIsAViolation) {
  Config config = Board(ChipKind::kTiny13);
  config.adapterElf = tbtest::FixturePath("deep-stack-m328p.elf");
  AvrSimulator board(config);
  const auto guard = std::chrono::steady_clock::now() + kExchangeGuard;
  while (board.Snapshot().violations.empty() && std::chrono::steady_clock::now() < guard) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  board.Stop(kQuietMs);
  const std::vector<std::string> violations = board.Snapshot().violations;
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_NE(violations[0].find("the adapter firmware's stack came within"), std::string::npos)
      << violations[0];
}

TEST(FirmwareFreeRun, AnswersWhatTheHostWroteInOneGoTogether) {
  const Exchange exchange = Send(Bytes(64, kReplyRequest), 64);
  ASSERT_EQ(exchange.answers.size(), 64u);
  std::vector<double> left;
  for (const RawByte& b : exchange.rawLog) {
    if (!b.fromHost) left.push_back(b.time);
  }
  ASSERT_EQ(left.size(), 64u);
  EXPECT_EQ(left.front(), left.back()) << "the answers left the board one by one";
}

TEST(FirmwareProbe, ZeroDrawsNothingAndOneDrawsExactlyOneByte) {
  EXPECT_TRUE(Send({0x00}, 0).answers.empty());

  const Exchange probe = Send({0x00, 0x01}, 1);
  EXPECT_EQ(probe.answers.size(), 1u);
  // The answer left only after the 0x01 had arrived.
  const auto one = std::find_if(probe.rawLog.begin(), probe.rawLog.end(),
                                [](const RawByte& b) { return b.fromHost && b.value == 0x01; });
  const auto answer = std::find_if(probe.rawLog.begin(), probe.rawLog.end(),
                                   [](const RawByte& b) { return !b.fromHost; });
  ASSERT_NE(one, probe.rawLog.end());
  ASSERT_NE(answer, probe.rawLog.end());
  EXPECT_GE(answer->time, one->time);
}

// A host byte carries the span in which the host can have written it. The bridge looks at an
// idle terminal often enough that a byte written after a pause is known to have come after the
// bytes before it, which keeps the power-up check close without blaming a host read late.
TEST(FirmwareStamps, AByteWrittenAfterAPauseIsKnownToComeAfterTheOnesBeforeIt) {
  // On the wall clock: a free-running board's time outruns the host's pauses anyway.
  Config config = Board(ChipKind::kTiny13);
  config.timing = tinysim::Timing::kWire;
  AvrSimulator board(config);
  const int fd = OpenRaw(board.SlavePath());
  ASSERT_GE(fd, 0);
  const uint8_t noReply = 0x00;
  for (int write = 0; write < 2; ++write) {
    if (write > 0) std::this_thread::sleep_for(std::chrono::milliseconds(80));
    ASSERT_EQ(::write(fd, &noReply, 1), 1);
  }
  board.Stop(kQuietMs);
  close(fd);
  std::vector<RawByte> host = board.Snapshot().rawLog;
  std::erase_if(host, [](const RawByte& b) { return !b.fromHost; });
  ASSERT_EQ(host.size(), 2u);
  for (const RawByte& b : host) EXPECT_LE(b.earliest, b.time);
  EXPECT_GE(host[1].earliest, host[0].time) << "the bridge did not look during the pause";
}

struct TrailerCase {
  const char* label;
  Bytes bytes;
  std::vector<uint8_t> controls;  // the control values the board switched to
  size_t answers;
};

void PrintTo(const TrailerCase& c, std::ostream* os) { *os << c.label; }

class FirmwareTrailerTest : public testing::TestWithParam<TrailerCase> {};

TEST_P(FirmwareTrailerTest, AControlByteActsOnlyWithItsTrailer) {
  const TrailerCase& c = GetParam();
  const Exchange exchange = Send(c.bytes, c.answers);
  EXPECT_EQ(tbtest::ControlValues(exchange.events), c.controls);
  EXPECT_EQ(exchange.answers.size(), c.answers);
}

const uint8_t kPowerOn = tinysim::kControlPower | tinysim::kControlResetLow;

INSTANTIATE_TEST_SUITE_P(
    FirmwareTrailer, FirmwareTrailerTest,
    testing::Values(TrailerCase{"WithTrailer", {ControlByte(kPowerOn), 0x00}, {kPowerOn}, 0},
                    // The byte after a lone control byte counts as what it is.
                    TrailerCase{"FollowedByARequest", {ControlByte(kPowerOn), 0x01}, {}, 1},
                    TrailerCase{"FollowedByLines", {ControlByte(kPowerOn), 0xE1, 0x00}, {}, 1},
                    TrailerCase{"LastByteOfTheStream", {0x01, ControlByte(kPowerOn)}, {}, 1},
                    // Of two control bytes in a row only the second has its trailer.
                    TrailerCase{"SecondOfTwo",
                                {ControlByte(tinysim::kControlPower), ControlByte(kPowerOn), 0x00},
                                {kPowerOn},
                                0}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(FirmwareInterlock, TwelveVoltsAndResetLowAreNeverOnTogether) {
  // Every pair of control values in turn, each with random bits beside the three that count,
  // then a random stream with control bytes, trailers and lines mixed.
  std::mt19937 random(41);
  Bytes bytes;
  for (uint8_t from = 0; from < 8; ++from) {
    for (uint8_t to = 0; to < 8; ++to) {
      for (uint8_t value : {from, to}) {
        const auto noise = static_cast<uint8_t>(random() & 0xE1);
        bytes.push_back(ControlByte(static_cast<uint8_t>((value << 2) | noise)));
        bytes.push_back(0x00);
      }
    }
  }
  for (int i = 0; i < 4096; ++i) {
    const auto byte = static_cast<uint8_t>(random());
    bytes.push_back((byte & 0x0F) == 0x0F ? 0x00 : byte);  // trailers more often than by chance
  }
  const Exchange exchange = Send(bytes, 0);
  const std::vector<uint8_t> values = tbtest::ControlValues(exchange.events);
  for (uint8_t value : values) {
    EXPECT_FALSE((value & tinysim::kControlHighVoltage) && (value & tinysim::kControlResetLow))
        << "control value " << static_cast<int>(value);
  }
  EXPECT_TRUE(exchange.violations.empty()) << exchange.violations.front();
  ExpectSafeDrive(exchange.writes);
  // Asked for both, the board switches 12 V on and lets RESET go.
  const uint8_t both = tinysim::kControlPower | tinysim::kControlHighVoltage;
  EXPECT_NE(std::find(values.begin(), values.end(), both), values.end())
      << testing::PrintToString(values);
}

TEST(FirmwareBurst, TakesFourKilobytesOfPinStatesAndAnswersEachInOrder) {
  // With the target powered but neither held in reset nor in high-voltage mode, it drives no
  // line: an answer shows the lines as its request set them, the open-drain lines released
  // reading high by their pull-ups.
  std::mt19937 random(42);
  // A request with every line low may be the probe or a byte of the handshake, and carries
  // its mark.
  Bytes bytes = {ControlByte(tinysim::kControlPower), 0x00};
  Bytes expected;
  uint8_t handshake = 0;
  for (int i = 0; i < 4096; ++i) {
    const auto byte = static_cast<uint8_t>(random() & ~kControlFlag);
    bytes.push_back(byte);
    uint8_t mark = 0;
    if (byte == wire::kProbeRequest) {
      handshake = 1;
      mark = wire::kMarks[0];
    } else if (handshake >= 1 && handshake <= wire::kHandshakeLength &&
               byte == wire::kHandshake[handshake - 1]) {
      mark = wire::kMarks[handshake++];
    } else {
      handshake = 0;
    }
    if (byte & kReplyRequest) expected.push_back((byte & kLineBits) | mark);
  }
  const Exchange exchange = Send(bytes, expected.size());
  EXPECT_EQ(exchange.answers, expected);
  EXPECT_EQ(exchange.rawLog.size(), bytes.size() + expected.size());
  ExpectSafeDrive(exchange.writes);
}

struct LineCase {
  const char* label;
  Bytes bytes;
  uint8_t linesUp;  // the lines the adapter holds up at the end
  Bytes answers;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.label; }

class FirmwareLineTest : public testing::TestWithParam<LineCase> {};

TEST_P(FirmwareLineTest, DrivesNoLineIntoAnUnpoweredTargetAndLowersEveryLineAtATrailer) {
  const LineCase& c = GetParam();
  const Exchange exchange = Send(c.bytes, c.answers.size());
  EXPECT_EQ(exchange.answers, c.answers);
  const std::vector<Ports> states = PortStates(exchange.writes);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back().LinesUp(), c.linesUp);
  // Every line not up is driven low.
  EXPECT_EQ(states.back().lineDdr & ~states.back().linePort & kLineBits, kLineBits & ~c.linesUp);
  ExpectSafeDrive(exchange.writes);
}

const uint8_t kSupply = ControlByte(tinysim::kControlPower);
const uint8_t kRelease = ControlByte(tinysim::kControlResetLow);

INSTANTIATE_TEST_SUITE_P(
    FirmwareLines, FirmwareLineTest,
    testing::Values(
        LineCase{"PoweredLinesFollowTheHost", {kSupply, 0x00, 0xB1}, 0xB0, {0xB0}},
        LineCase{"TrailerSetsEveryLineLow", {kSupply, 0x00, 0xF0, kSupply, 0x00}, 0, {}},
        LineCase{"ReleaseSetsEveryLineLow", {kSupply, 0x00, 0xF0, kRelease, 0x00}, 0, {}},
        LineCase{"UnpoweredLinesStayLow",
                 {0xF1, kRelease, 0x00, 0xB1, ControlByte(0), 0x00, 0x91},
                 0,
                 {0x00, 0x00, 0x00}},
        // A supply asked for without its trailer does not come on.
        LineCase{"LinesStayLowAfterALoneControlByte", {kSupply, 0xF1}, 0, {0x00}}),
    [](const auto& info) { return std::string(info.param.label); });

class FirmwareTwelveVoltsTest : public testing::TestWithParam<TrailerCase> {};

TEST_P(FirmwareTwelveVoltsTest, SwitchesTwelveVoltsOnlyWithTheSupply) {
  const TrailerCase& c = GetParam();
  const Exchange exchange = Send(c.bytes, c.answers);
  EXPECT_EQ(tbtest::ControlValues(exchange.events), c.controls);
}

INSTANTIATE_TEST_SUITE_P(
    FirmwareTwelveVolts, FirmwareTwelveVoltsTest,
    testing::Values(
        TrailerCase{"Alone", {ControlByte(tinysim::kControlHighVoltage), 0x00}, {}, 0},
        TrailerCase{"WithResetLow",
                    {ControlByte(tinysim::kControlHighVoltage | tinysim::kControlResetLow), 0x00},
                    {tinysim::kControlResetLow},
                    0},
        TrailerCase{"WithTheSupply",
                    {ControlByte(tinysim::kControlHighVoltage | tinysim::kControlPower), 0x00},
                    {tinysim::kControlHighVoltage | tinysim::kControlPower},
                    0},
        TrailerCase{"OffWithTheSupply",
                    {ControlByte(tinysim::kControlHighVoltage | tinysim::kControlPower), 0x00,
                     ControlByte(tinysim::kControlHighVoltage), 0x00},
                    {tinysim::kControlHighVoltage | tinysim::kControlPower, 0},
                    0}),
    [](const auto& info) { return std::string(info.param.label); });

// Host bytes as the board took them, to tell how long a pause was for the board.
double GapBefore(const std::vector<RawByte>& host, size_t index) {
  return host.at(index).time - host.at(index - 1).time;
}

struct LateTrailerCase {
  const char* label;
  Bytes before;    // ends in a control byte
  size_t answers;  // with the probe's
};

void PrintTo(const LateTrailerCase& c, std::ostream* os) { *os << c.label; }

class FirmwareLateTrailerTest : public testing::TestWithParam<LateTrailerCase> {};

TEST_P(FirmwareLateTrailerTest, DropsAControlByteWhoseTrailerComesLate) {
  const LateTrailerCase& c = GetParam();
  // tinyburn's probe after a pause: its 0x00 is no trailer of what came before.
  const Exchange exchange = SendChunks({Chunk{c.before}, Chunk{{0x00, 0x01}, 20}}, c.answers);
  const std::vector<RawByte> host = HostBytes(exchange.rawLog);
  ASSERT_EQ(host.size(), c.before.size() + 2);
  ASSERT_GT(GapBefore(host, c.before.size()), 1e-3) << "the pause did not reach the board";
  EXPECT_EQ(tbtest::ControlValues(exchange.events), std::vector<uint8_t>{});
  EXPECT_EQ(exchange.answers.size(), c.answers);
  ExpectSafeDrive(exchange.writes);
}

INSTANTIATE_TEST_SUITE_P(FirmwareLateTrailer, FirmwareLateTrailerTest,
                         testing::Values(LateTrailerCase{"ControlByte", {ControlByte(kPowerOn)}, 1},
                                         // "S" and "7" have bit 1 set, and "7" asks for RESET low
                                         // and 12 V; "A" asks for an answer.
                                         LateTrailerCase{"ModemProbe", {'A', 'T', 'S', '7'}, 2}),
                         [](const auto& info) { return std::string(info.param.label); });

constexpr double kReleaseAfterS = 5.0;

bool Released(const tinysim::SimState& state) {
  const std::vector<uint8_t> values = tbtest::ControlValues(state.events);
  return values.size() > 1 && values.back() == tinysim::kControlResetLow;
}

struct SilenceCase {
  const char* label;
  Bytes bytes;                    // leave the target powered
  std::vector<uint8_t> controls;  // with the release
};

void PrintTo(const SilenceCase& c, std::ostream* os) { *os << c.label; }

class FirmwareSilenceTest : public testing::TestWithParam<SilenceCase> {};

TEST_P(FirmwareSilenceTest, ReleasesAPoweredTargetFiveSecondsAfterTheLastHostByte) {
  const SilenceCase& c = GetParam();
  const Exchange exchange = SendChunks({Chunk{c.bytes}}, 0, ChipKind::kTiny13, Released);
  ASSERT_EQ(tbtest::ControlValues(exchange.events), c.controls);
  const auto release = std::find_if(exchange.events.rbegin(), exchange.events.rend(),
                                    [](const Event& e) { return e.kind == Event::Kind::kControl; });
  const double quietS = release->time - HostBytes(exchange.rawLog).back().time;
  EXPECT_GE(quietS, kReleaseAfterS);
  EXPECT_LT(quietS, kReleaseAfterS + 1.0);
  const std::vector<Ports> states = PortStates(exchange.writes);
  EXPECT_TRUE(states.back().AllLinesLow());
  ExpectSafeDrive(exchange.writes);
}

Bytes HighVoltageEntry() {
  Bytes bytes = {ControlByte(0), 0x00, ControlByte(kPowerOn), 0x00};
  for (int pulse = 0; pulse < 6; ++pulse) bytes.insert(bytes.end(), {0x10, 0x00});
  bytes.insert(bytes.end(),
               {ControlByte(tinysim::kControlPower | tinysim::kControlHighVoltage), 0x00, 0x20});
  return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    FirmwareSilence, FirmwareSilenceTest,
    testing::Values(SilenceCase{"Isp",
                                {kRelease, 0x00, ControlByte(kPowerOn), 0x00, 0xB0},
                                {tinysim::kControlResetLow, kPowerOn, tinysim::kControlResetLow}},
                    SilenceCase{"HighVoltage",
                                HighVoltageEntry(),
                                {kPowerOn, tinysim::kControlPower | tinysim::kControlHighVoltage,
                                 tinysim::kControlResetLow}},
                    SilenceCase{"SupplyOnly",
                                {kSupply, 0x00, 0xF0},
                                {tinysim::kControlPower, tinysim::kControlResetLow}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(FirmwareSilence, KeepsTheTargetWhileTheHostTalksLongerThanTheSilenceItWaitsFor) {
  std::vector<Chunk> chunks = {Chunk{{ControlByte(kPowerOn), 0x00}}};
  for (int i = 0; i < 60; ++i) chunks.push_back(Chunk{{0xB0}, 20});
  const Exchange exchange = SendChunks(chunks, 0);
  const std::vector<RawByte> host = HostBytes(exchange.rawLog);
  ASSERT_EQ(host.size(), 62u);
  ASSERT_GT(host.back().time - host.front().time, kReleaseAfterS) << "too short to tell";
  bool quietLongEnough = false;
  for (size_t i = 1; i < host.size(); ++i) quietLongEnough |= GapBefore(host, i) >= kReleaseAfterS;
  if (quietLongEnough) GTEST_SKIP() << "the host was held up longer than the silence allowed";
  EXPECT_EQ(tbtest::ControlValues(exchange.events), std::vector<uint8_t>{kPowerOn});
}

TEST(FirmwareUart, IsSetUpFor115200Baud8N2WithDoubleSpeed) {
  AvrSimulator board(Board(ChipKind::kTiny13));
  board.Stop(kQuietMs);  // the firmware has long set up its UART by then
  const AvrSimulator::UartSetup uart = board.Uart();
  // ATmega328P data sheet, USART0: U2X0 is bit 1 of UCSR0A; RXCIE0, RXEN0 and TXEN0 bits 7, 4
  // and 3 of UCSR0B; USBS0 bit 3 and UCSZ01..0 bits 2..1 of UCSR0C (UMSEL and UPM zero:
  // asynchronous, no parity).
  EXPECT_EQ(uart.ucsra & 0x03, 0x02);  // U2X0 on, MPCM0 off
  EXPECT_EQ(uart.ucsrb & 0xFC, 0x98);  // interrupt-driven receive, no UCSZ02: 8 bits
  EXPECT_EQ(uart.ucsrc, 0x0E);
  const unsigned ubrr = (uart.ubrrh << 8) | uart.ubrrl;
  EXPECT_EQ(ubrr, 16u);
  // Asynchronous double speed: f / (8 (UBRR + 1)).
  const double baud = 16e6 / (8.0 * (ubrr + 1));
  EXPECT_LT(std::abs(baud / wire::kBaudRate - 1), 0.025);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------------
// tinysim's options in front of the firmware.

std::string Text(const std::vector<unsigned char>& bytes) { return {bytes.begin(), bytes.end()}; }

tbtest::ProgramResult Tinysim(const Strings& args) {
  Strings argv = {tbtest::TinysimPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return tbtest::RunProgram(argv);
}

TEST(FirmwareTinysim, LoadsSavesAndTracesTheFlashBurnedThroughTheFirmware) {
  tbtest::TempDir dir;
  const Bytes before = RandomImage(1024, 35);
  const Bytes image = RandomImage(100, 36);
  tbtest::WriteFileBytes(dir.File("before.bin"), before);
  tbtest::WriteFileBytes(dir.File("image.bin"), image);
  const tbtest::ProgramResult run = Tinysim(
      {"--chip", "t13", "--adapter", TINYBURN_ADAPTER_ELF, "--flash", dir.File("before.bin"),
       "--save-flash", dir.File("saved.bin"), "--trace", dir.File("trace.txt"), "--",
       tbtest::TinyburnPath(), "-c", "{tty}", "-e", "-w", dir.File("image.bin"), "-p"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(tbtest::ReadFileBytes(dir.File("saved.bin")), Whole(ChipKind::kTiny13, image));
  EXPECT_NE(run.err.find(", 0 violations\n"), std::string::npos) << run.err;
  const std::string trace = Text(tbtest::ReadFileBytes(dir.File("trace.txt")));
  EXPECT_EQ(trace.rfind("tinysim trace: ATtiny13, adapter firmware ", 0), 0u) << trace;
  EXPECT_NE(trace.find("high-voltage serial programming entered"), std::string::npos);
}

TEST(FirmwareTinysim, RefusesWhatTheFirmwareDecidesAndFirmwareItCannotRun) {
  tbtest::TempDir dir;
  tbtest::WriteFileBytes(dir.File("not.elf"), Bytes(64, 0x00));
  const struct {
    Strings args;
    std::string message;
    int status;
  } cases[] = {
      {{"--fault", "silent"},
       "tinysim: the fault silent cannot be used with --adapter: the firmware decides its "
       "answers\n",
       2},
      {{"--fault", "double"},
       "tinysim: the fault double cannot be used with --adapter: the firmware decides its "
       "answers\n",
       2},
      {{"--adapter", dir.File("not.elf")},
       "tinysim: cannot load adapter firmware '" + dir.File("not.elf") +
           "': not an AVR ELF file with code\n",
       1},
      {{"--adapter", dir.File("missing.elf")},
       "tinysim: cannot load adapter firmware '" + dir.File("missing.elf") +
           "': No such file or directory\n",
       1},
  };
  for (const auto& c : cases) {
    Strings args = {"--chip", "t13", "--adapter", TINYBURN_ADAPTER_ELF};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--", "/bin/sh", "-c", "echo ran"});
    const tbtest::ProgramResult run = Tinysim(args);
    EXPECT_EQ(run.status, c.status) << c.message;
    EXPECT_EQ(run.err, c.message);
    EXPECT_EQ(run.out, "");
  }
}

// The line's faults act between the board and the host as they do with the built-in adapter.
struct LineFaultCase {
  const char* label;
  const char* fault;
  uint32_t latencyMs;
};

void PrintTo(const LineFaultCase& c, std::ostream* os) { *os << c.label; }

class FirmwareLineFaultTest : public testing::TestWithParam<LineFaultCase> {};

TEST_P(FirmwareLineFaultTest, ReadsTheFlashAsWithoutTheFault) {
  const LineFaultCase& c = GetParam();
  Config config = Board(ChipKind::kTiny2313, RandomImage(2048, 37));
  if (c.fault[0] != '\0') config.fault = *tinysim::ParseFault(c.fault);
  config.latencyMs = c.latencyMs;
  const SimRun run = RunOnSimulator(config, {"-l"});
  ExpectCleanRun(run);
  EXPECT_EQ(run.program.out, Line(ChipKind::kTiny2313) + tbtest::Listing(config.flash));
}

INSTANTIATE_TEST_SUITE_P(FirmwareLineFaults, FirmwareLineFaultTest,
                         testing::Values(LineFaultCase{"Latency", "", 16}),
                         [](const auto& info) { return std::string(info.param.label); });

// On the plain stream and in the engine, whose whole read takes far fewer host bytes.
TEST(FirmwareLineFault, ADroppedLineEndsTheRunWithAFailure) {
  for (const auto& [drop, args] : {std::pair{600u, Strings{"-l", "-b"}}, std::pair{70u, Strings{"-l"}}}) {
    Config config = Board(ChipKind::kTiny2313);
    config.fault = *tinysim::ParseFault("drop=" + std::to_string(drop));
    const SimRun run = RunOnSimulator(config, args);
    EXPECT_NE(run.program.status, 0);
    EXPECT_FALSE(run.program.err.empty() && run.program.out.empty());
    EXPECT_EQ(run.hostBytes.size(), drop);
  }
}

// ---------------------------------------------------------------------------------------------
// A board whose bootloader has the line for a while after the terminal is opened.

TEST(FirmwareBoot, TheFirstRunOnAFreshlyResetBoardBurnsAsAnyOther) {
  for (const bool highVoltage : {false, true}) {
    SCOPED_TRACE(highVoltage ? "high-voltage" : "ISP");
    tbtest::TempDir dir;
    const Bytes image = RandomImage(100, 38);
    tbtest::WriteFileBytes(dir.File("image.bin"), image);
    Config config = Board(ChipKind::kTiny13, RandomImage(1024, 39));
    config.bootMs = 1000;
    Strings args = {"-e", "-w", dir.File("image.bin")};
    if (highVoltage) args.push_back("-p");
    const SimRun run = RunOnSimulator(config, args);
    ExpectCleanRun(run);
    EXPECT_EQ(run.program.out, Line(ChipKind::kTiny13));
    EXPECT_EQ(run.flash, Whole(ChipKind::kTiny13, image));
    // The bootloader took the first probes: the run began with more than one.
    const Bytes probe = {0x00, 0x01, 0x00, 0x01};
    EXPECT_TRUE(std::equal(probe.begin(), probe.end(), run.hostBytes.begin()));
  }
}

TEST(FirmwareBoot, TheBootloaderSwallowsWhatComesBeforeTheFirmwareStarts) {
  Config config = Board(ChipKind::kTiny13);
  config.bootMs = 200;
  AvrSimulator board(config);
  const int fd = OpenRaw(board.SlavePath());
  ASSERT_GE(fd, 0);
  // The first byte opens the window; the second comes well after it has closed.
  const uint8_t request = 0x01;
  ASSERT_EQ(write(fd, &request, 1), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * config.bootMs));
  ASSERT_EQ(write(fd, &request, 1), 1);
  uint8_t answer = 0;
  pollfd input{fd, POLLIN, 0};
  EXPECT_EQ(poll(&input, 1, 20000), 1);
  EXPECT_EQ(read(fd, &answer, 1), 1);
  board.Stop(kQuietMs);
  EXPECT_EQ(board.Counts().answers, 1u);
  EXPECT_EQ(board.Counts().hostBytes, 2u);
  close(fd);
}

}  // namespace
