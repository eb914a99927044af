// SPDX-License-Identifier: GPL-3.0-or-later
// tinyburn through our firmware: the engine after the handshake, the plain stream with -b, and
// the two give the same output and leave the same chip.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "adapter/wire.h"
#include "sim/config.h"
#include "tests/support/chip_data.h"
#include "tests/support/run_program.h"
#include "tests/support/sim_run.h"

namespace {

using tbtest::RandomImage;
using tbtest::RunOnSimulator;
using tbtest::SimRun;
using tinysim::ChipKind;
using tinysim::Config;
using Bytes = std::vector<uint8_t>;
using Strings = std::vector<std::string>;
namespace wire = tinyburn::wire;

const std::string kPlain = "-b";

Config Board(ChipKind chip, Bytes flash = {}) {
  Config config;
  config.chip = chip;
  config.adapterElf = TINYBURN_ADAPTER_ELF;
  config.flash = std::move(flash);
  return config;
}

// The probe, the handshake and the first frame's start: the run took the engine.
bool TookTheEngine(const Bytes& host) {
  Bytes opening = {wire::kProbeQuiet, wire::kProbeRequest};
  opening.insert(opening.end(), std::begin(wire::kHandshake), std::end(wire::kHandshake));
  opening.push_back(wire::kFrameStart);
  return std::ranges::search(host, opening).begin() != host.end();
}

bool SentTheHandshake(const Bytes& host) {
  return std::ranges::search(host, wire::kHandshake).begin() != host.end();
}

struct OperationCase {
  const char* label;
  ChipKind chip;
  Strings args;  // {image} stands for an image file of the chip's flash size
};

void PrintTo(const OperationCase& c, std::ostream* os) { *os << c.label; }

class EngineAgainstPlainTest : public testing::TestWithParam<OperationCase> {};

// The same run on both transports, from the same chip: the same lines, status and chip after.
TEST_P(EngineAgainstPlainTest, GivesTheSameOutputAndChip) {
  const OperationCase& c = GetParam();
  tbtest::TempDir dir;
  const std::string image = dir.File("image.bin");
  tbtest::WriteFileBytes(image, RandomImage(tbtest::FlashSize(c.chip) - 6, 41));
  Strings args;
  for (const std::string& arg : c.args) args.push_back(arg == "{image}" ? image : arg);
  const Config board = Board(c.chip, RandomImage(tbtest::FlashSize(c.chip), 42));

  const SimRun engine = RunOnSimulator(board, args);
  Strings plainArgs = args;
  plainArgs.push_back(kPlain);
  const SimRun plain = RunOnSimulator(board, plainArgs);

  EXPECT_TRUE(TookTheEngine(engine.hostBytes));
  EXPECT_FALSE(SentTheHandshake(plain.hostBytes));
  EXPECT_EQ(engine.program.out, plain.program.out);
  EXPECT_EQ(engine.program.status, plain.program.status) << engine.program.out;
  EXPECT_EQ(engine.flash, plain.flash);
  EXPECT_EQ(engine.eeprom, plain.eeprom);
  EXPECT_EQ(engine.lowFuse, plain.lowFuse);
  EXPECT_EQ(engine.highFuse, plain.highFuse);
  EXPECT_EQ(engine.lockBits, plain.lockBits);
  EXPECT_EQ(engine.violations, Strings{});
  EXPECT_EQ(plain.violations, Strings{});
}

INSTANTIATE_TEST_SUITE_P(
    EngineRuns, EngineAgainstPlainTest,
    testing::Values(
        OperationCase{"IdentifyTiny13Isp", ChipKind::kTiny13, {}},
        OperationCase{"ListTiny2313Isp", ChipKind::kTiny2313, {"-l"}},
        OperationCase{"EraseBurnVerifyTiny13Isp", ChipKind::kTiny13, {"-e", "-w", "-v", "{image}"}},
        OperationCase{"EraseBurnVerifyTiny13Hv", ChipKind::kTiny13, {"-e", "-w", "-v", "{image}", "-p"}},
        OperationCase{"VerifyFindsDifferencesTiny2313", ChipKind::kTiny2313, {"-v", "{image}"}},
        OperationCase{"TestEmptyTiny13Hv", ChipKind::kTiny13, {"-t", "-p"}},
        OperationCase{"FusesAndLockTiny13Isp", ChipKind::kTiny13, {"-f", "0x7a", "-F", "0xfe", "-L", "0"}},
        OperationCase{"FusesAndLockTiny13Hv", ChipKind::kTiny13, {"-f", "0x6b", "-F", "0xfe", "-L", "0", "-p"}},
        OperationCase{"EepromTiny2313Isp", ChipKind::kTiny2313, {"-E", "-l"}},
        OperationCase{"RefusedFuseTiny2313", ChipKind::kTiny2313, {"-F", "0x9e"}}),
    [](const testing::TestParamInfo<OperationCase>& info) { return std::string(info.param.label); });

// -b through our firmware: exactly the bytes the plain adapter of the simulator gets. (Runs
// without ready polls, whose number is the chip's timing.)
TEST(EnginePlainSwitch, SendsTodaysBytesThroughTheFirmware) {
  for (const Strings& args :
       {Strings{"-b", "-l"}, Strings{"-b", "-p", "-l"}, Strings{"-b", "-F", "0xff", "-L", "10"}}) {
    Config builtIn = Board(ChipKind::kTiny13);
    builtIn.adapterElf.clear();
    const SimRun firmware = RunOnSimulator(Board(ChipKind::kTiny13), args);
    const SimRun plain = RunOnSimulator(builtIn, args);
    EXPECT_EQ(firmware.program.status, 0) << firmware.program.out;
    EXPECT_EQ(firmware.program.out, plain.program.out);
    EXPECT_EQ(firmware.hostBytes, plain.hostBytes);
  }
}

// A chip at 16 kHz is out of reach of the plain stream; the engine clocks it slowly enough.
TEST(EngineSlowChip, ReadsAndBurnsAChipAt16kHz) {
  tbtest::TempDir dir;
  const std::string image = dir.File("image.bin");
  const Bytes bytes = RandomImage(64, 44);
  tbtest::WriteFileBytes(image, bytes);
  Config board = Board(ChipKind::kTiny13);
  board.lowFuse = 0x6B;  // the 128 kHz oscillator divided by 8
  const SimRun run = RunOnSimulator(board, {"-e", "-w", image});
  EXPECT_EQ(run.program.status, 0) << run.program.out;
  EXPECT_EQ(run.violations, Strings{});
  ASSERT_GE(run.flash.size(), bytes.size());
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), run.flash.begin()));
}

// -k gives the clock of an external one on the socket, through CKDIV8 as the chip divides it:
// the engine clocks the chip as fast as that allows. Without -k it stays at a rate safe for
// 1 MHz, which the fitted clock must reach.
TEST(EngineFittedClock, ClocksByTheClockKGivesThroughCkdiv8) {
  struct Case {
    const char* label;
    uint32_t fittedKhz;
    uint8_t lowFuse;  // external clock, CKDIV8 unprogrammed (0x78) or programmed (0x68)
    Strings clockArgs;
    bool fasterThan1Mhz;
  };
  // Each SCK level of the rate safe for 1 MHz lasts more than two of its cycles.
  constexpr double kOneMhzPhaseS = 2e-6;
  const std::vector<Case> cases = {
      {"8 MHz with -k", 8000, 0x78, {"-k", "8000"}, true},
      {"2 MHz with -k", 2000, 0x78, {"-k", "2000"}, true},
      {"8 MHz divided by 8 with -k", 8000, 0x68, {"-k", "8000"}, false},
      {"1 MHz without -k", 1000, 0x78, {}, false},
      {"8 MHz without -k", 8000, 0x78, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    tbtest::TempDir dir;
    const std::string image = dir.File("image.bin");
    const Bytes bytes = RandomImage(tbtest::FlashSize(ChipKind::kTiny13), 47);
    tbtest::WriteFileBytes(image, bytes);
    Config board = Board(ChipKind::kTiny13);
    board.clockFittedKhz = c.fittedKhz;
    board.lowFuse = c.lowFuse;
    Strings args = {"-e", "-w", "-v", image};
    args.insert(args.end(), c.clockArgs.begin(), c.clockArgs.end());
    const SimRun run = RunOnSimulator(board, args);
    EXPECT_EQ(run.program.status, 0) << run.program.out;
    EXPECT_EQ(run.violations, Strings{});
    EXPECT_TRUE(TookTheEngine(run.hostBytes));
    EXPECT_EQ(run.flash, bytes);
    ASSERT_GT(run.phases.sckS, 0);
    if (c.fasterThan1Mhz) {
      EXPECT_LT(run.phases.sckS, kOneMhzPhaseS);
    } else {
      EXPECT_GT(run.phases.sckS, kOneMhzPhaseS);
    }
  }
}

// A damaged answer or a board that starts again in the middle of a read: the run ends with the
// line that says so, status 9, and no backup made of what came.
TEST(EngineLineFaults, EndAReadWithTheirLineAndStatus9) {
  struct Case {
    tinysim::FaultKind fault;
    uint32_t count;
    std::string line;
  };
  // The read's command is the last before the release and the leave, two frames of no payload.
  constexpr size_t kReleaseAndLeaveBytes = 2 * wire::kFrameOverhead;
  const Config clean = Board(ChipKind::kTiny13, RandomImage(1024, 45));
  tbtest::TempDir cleanDir;
  const SimRun cleanRun = RunOnSimulator(clean, {"-r", cleanDir.File("backup.bin")});
  ASSERT_EQ(cleanRun.program.status, 0) << cleanRun.program.out;
  const auto readSent = static_cast<uint32_t>(cleanRun.hostBytes.size() - kReleaseAndLeaveBytes);
  const std::vector<Case> cases = {
      // In the middle of the flash's bytes.
      {tinysim::FaultKind::kFlipAnswer, 600, "Adapter engine: answer with a bad CRC"},
      {tinysim::FaultKind::kResetAfter, readSent, "was the adapter reset?)"},
  };
  for (const Case& c : cases) {
    tbtest::TempDir dir;
    Config board = clean;
    board.fault = {c.fault, c.count, {}};
    const SimRun run = RunOnSimulator(board, {"-r", dir.File("backup.bin")});
    EXPECT_EQ(run.program.status, 9) << run.program.out;
    EXPECT_NE(run.program.out.find(c.line), std::string::npos) << run.program.out;
    EXPECT_TRUE(tbtest::ReadFileBytes(dir.File("backup.bin")).empty());
  }
}

// A signal in the middle of a burn or a read through the engine: the run ends as on the plain
// stream, the engine lets the target go at once instead of leaving it powered until the firmware
// gives up on a silent host, and the job stops instead of running to its end.
struct SignalCase {
  const char* name;
  ChipKind chip;
  bool burn;  // else a read
  int signal;
  uint8_t counted;      // the instruction counted until the signal, and after it
  int64_t countBefore;  // of them before the signal goes out
  int64_t countWhole;   // of them in the whole job
  const char* ending;
};

TEST(EngineSignal, ReleasesTheTargetThroughTheEngine) {
  constexpr uint8_t kWritePage = 0x4C;
  constexpr uint8_t kReadLow = 0x20;
  constexpr uint8_t kReleased = wire::kControlReleased;
  // Far below the firmware's five seconds of silence, and generous on a loaded machine.
  constexpr double kReleaseWithinS = 1.0;
  const SignalCase cases[] = {
      {"burn", ChipKind::kTiny2313, true, SIGTERM, kWritePage, 8, 64,
       "Interrupted: the flash is partly written\n"},
      {"read", ChipKind::kTiny85, false, SIGINT, kReadLow, 300, 4096, "Interrupted\n"},
  };
  for (const SignalCase& c : cases) {
    SCOPED_TRACE(c.name);
    tbtest::TempDir dir;
    const std::string image = dir.File("image.bin");
    if (c.burn) tbtest::WriteFileBytes(image, RandomImage(tbtest::FlashSize(c.chip), 46));
    Config board = Board(c.chip);
    board.timing = tinysim::Timing::kWire;
    tbtest::SimRunOptions options;
    options.input.signal = c.signal;
    const auto counted = [&c](const std::vector<tinysim::Event>& events) {
      return std::ranges::count_if(events, [&c](const tinysim::Event& e) {
        return e.kind == tinysim::Event::Kind::kIsp && e.bytes[0] == c.counted;
      });
    };
    options.signalWhen = [&](const tinysim::Simulator& sim) {
      return counted(sim.Snapshot().events) >= c.countBefore;
    };

    const SimRun run = RunOnSimulator(board, {c.burn ? "-w" : "-r", image}, options);

    ASSERT_TRUE(run.program.signalSent) << run.program.out;
    EXPECT_EQ(run.program.status, 128 + c.signal) << run.program.out;
    EXPECT_TRUE(run.program.out.ends_with(c.ending)) << run.program.out;
    EXPECT_EQ(run.violations, Strings{});
    EXPECT_TRUE(TookTheEngine(run.hostBytes));
    if (!c.burn) {
      EXPECT_TRUE(tbtest::ReadFileBytes(image).empty()) << "an unfinished read was saved";
    }
    // The signal went out once the counted instruction had been seen often enough.
    double signalAfter = 0;
    int64_t seen = 0;
    for (const tinysim::Event& event : run.events) {
      if (event.kind == tinysim::Event::Kind::kIsp && event.bytes[0] == c.counted &&
          ++seen == c.countBefore) {
        signalAfter = event.time;
      }
    }
    std::optional<double> releasedAt;
    for (const tinysim::Event& event : run.events) {
      if (event.kind == tinysim::Event::Kind::kControl && event.time > signalAfter) {
        releasedAt = event.bytes[0] == kReleased ? std::optional(event.time) : std::nullopt;
      }
    }
    ASSERT_TRUE(releasedAt.has_value()) << "the target was left powered";
    EXPECT_LT(*releasedAt - signalAfter, kReleaseWithinS);
    EXPECT_LT(counted(run.events), c.countWhole) << "the job went on after the signal";
  }
}

}  // namespace
