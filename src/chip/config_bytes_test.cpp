// SPDX-License-Identifier: GPL-3.0-or-later
#include "chip/config_bytes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/chip_test_fixture.h"
#include "chip/flash.h"

namespace tbtest {
namespace {

using tinyburn::ChipErase;
using tinyburn::ReadCalibration;
using tinyburn::ReadExtendedFuse;
using tinyburn::ReadFlash;
using tinyburn::ReadFuseBits;
using tinyburn::ReadLockBits;
using tinyburn::ReadSignature;
using tinyburn::WaitReady;
using tinyburn::WriteExtendedFuse;
using tinyburn::WriteFlash;
using tinyburn::WriteFuseBits;
using tinyburn::WriteLockBits;
using tinysim::ChipKind;

// One instruction or frame as the trace shows it, and whether the host asked for its answer.
struct Transfer {
  bool hv = false;
  std::array<uint8_t, 4> bytes{};
  bool reads = false;
  bool samplesSdo = false;  // no frame: SDO sampled between frames until the target is ready
};

Transfer Isp(uint8_t b1, uint8_t b2, uint8_t b3, uint8_t b4) { return {false, {b1, b2, b3, b4}}; }
// Byte 4 of a reading instruction is the 0x00 shifted out while the answer comes in.
Transfer IspRead(uint8_t b1, uint8_t b2, uint8_t b3) { return {false, {b1, b2, b3, 0x00}, true}; }
Transfer Hv(uint8_t sdi, uint8_t sii) { return {true, {sdi, sii}}; }
Transfer HvRead(uint8_t sdi, uint8_t sii) { return {true, {sdi, sii}, true}; }
Transfer HvSdoUntilReady() { return {true, {}, false, true}; }

std::string Show(const Transfer& transfer) {
  char text[32];
  if (transfer.hv) {
    std::snprintf(text, sizeof text, "%02X/%02X", transfer.bytes[0], transfer.bytes[1]);
  } else {
    std::snprintf(text, sizeof text, "%02X %02X %02X %02X", transfer.bytes[0], transfer.bytes[1],
                  transfer.bytes[2], transfer.bytes[3]);
  }
  return text;
}

std::string Show(const tinysim::Event& event) {
  const bool hv = event.kind == tinysim::Event::Kind::kHvFrame;
  return Show(
      Transfer{hv, hv ? std::array<uint8_t, 4>{event.bytes[0], event.bytes[1]} : event.bytes});
}

struct WireCase {
  const char* name;
  Protocol protocol;
  std::function<void(int32_t port)> run;
  std::vector<Transfer> expected;
};

const std::array<uint8_t, 2> kOneWordImage{0x12, 0x34};

// Every instruction and frame of the chip operations, on an ATtiny13 in either protocol (the
// extended fuse and the halved word load are the other chips' forms, sent all the same).
const std::vector<WireCase>& WireCases() {
  static const std::vector<WireCase> cases{
      {"ReadSignature",
       Protocol::kIsp,
       [](int32_t port) {
         std::array<uint8_t, 3> signature{};
         ReadSignature(port, signature);
       },
       {IspRead(0x30, 0x00, 0x00), IspRead(0x30, 0x00, 0x01), IspRead(0x30, 0x00, 0x02)}},
      {"ReadCalibration",
       Protocol::kIsp,
       [](int32_t port) { ReadCalibration(port); },
       {IspRead(0x38, 0x00, 0x00)}},
      {"ReadLockBits",
       Protocol::kIsp,
       [](int32_t port) { ReadLockBits(port); },
       {IspRead(0x58, 0x00, 0x00)}},
      {"ReadFuseBitsLow",
       Protocol::kIsp,
       [](int32_t port) { ReadFuseBits(port, false); },
       {IspRead(0x50, 0x00, 0x00)}},
      {"ReadFuseBitsHigh",
       Protocol::kIsp,
       [](int32_t port) { ReadFuseBits(port, true); },
       {IspRead(0x58, 0x08, 0x00)}},
      // The erase is polled for, as a page write is.
      {"ChipErase",
       Protocol::kIsp,
       [](int32_t port) { ChipErase(port); },
       {Isp(0xAC, 0x80, 0x00, 0x00), IspRead(0xF0, 0x00, 0x00)}},
      {"WriteFuseBitsLow",
       Protocol::kIsp,
       [](int32_t port) { WriteFuseBits(port, 0x6B, true); },
       {Isp(0xAC, 0xA0, 0x00, 0x6B)}},
      {"WriteFuseBitsHigh",
       Protocol::kIsp,
       [](int32_t port) { WriteFuseBits(port, 0xFB, false); },
       {Isp(0xAC, 0xA8, 0x00, 0xFB)}},
      // Byte 3 is 0xE0 and the unused bits of byte 4 go out as 1.
      {"WriteLockBits00",
       Protocol::kIsp,
       [](int32_t port) { WriteLockBits(port, 0x00); },
       {Isp(0xAC, 0xE0, 0xE0, 0xFC)}},
      {"WriteLockBitsFF",
       Protocol::kIsp,
       [](int32_t port) { WriteLockBits(port, 0xFF); },
       {Isp(0xAC, 0xE0, 0xE0, 0xFF)}},
      // A target that is not busy is polled once.
      {"WaitReady",
       Protocol::kIsp,
       [](int32_t port) { WaitReady(port); },
       {IspRead(0xF0, 0x00, 0x00)}},
      {"ReadFlash",
       Protocol::kIsp,
       [](int32_t port) {
         std::vector<uint8_t> buffer(1024);
         ReadFlash(port, 0x1A5, 0x1A5, buffer);
       },
       {IspRead(0x20, 0x01, 0xA5), IspRead(0x28, 0x01, 0xA5)}},
      {"WriteFlash",
       Protocol::kIsp,
       [](int32_t port) { WriteFlash(port, HostRow(ChipKind::kTiny13), 1, kOneWordImage); },
       {Isp(0x40, 0x00, 0x00, 0x12), Isp(0x48, 0x00, 0x00, 0x34), Isp(0x4C, 0x00, 0x00, 0x00),
        IspRead(0xF0, 0x00, 0x00)}},

      // The command frame once, then three frames per byte.
      {"HvReadSignature",
       Protocol::kHv,
       [](int32_t port) {
         std::array<uint8_t, 3> signature{};
         ReadSignature(port, signature);
       },
       {Hv(0x08, 0x4C), Hv(0x00, 0x0C), Hv(0x00, 0x68), HvRead(0x00, 0x6C), Hv(0x01, 0x0C),
        Hv(0x00, 0x68), HvRead(0x00, 0x6C), Hv(0x02, 0x0C), Hv(0x00, 0x68), HvRead(0x00, 0x6C)}},
      {"HvReadCalibration",
       Protocol::kHv,
       [](int32_t port) { ReadCalibration(port); },
       {Hv(0x08, 0x4C), Hv(0x00, 0x0C), Hv(0x00, 0x78), HvRead(0x00, 0x7C)}},
      {"HvReadLockBits",
       Protocol::kHv,
       [](int32_t port) { ReadLockBits(port); },
       {Hv(0x04, 0x4C), Hv(0x00, 0x78), HvRead(0x00, 0x7C)}},
      {"HvReadFuseBitsLow",
       Protocol::kHv,
       [](int32_t port) { ReadFuseBits(port, false); },
       {Hv(0x04, 0x4C), Hv(0x00, 0x68), HvRead(0x00, 0x6C)}},
      {"HvReadFuseBitsHigh",
       Protocol::kHv,
       [](int32_t port) { ReadFuseBits(port, true); },
       {Hv(0x04, 0x4C), Hv(0x00, 0x7A), HvRead(0x00, 0x7E)}},
      {"HvChipErase",
       Protocol::kHv,
       [](int32_t port) { ChipErase(port); },
       {Hv(0x80, 0x4C), Hv(0x00, 0x64), Hv(0x00, 0x6C), HvSdoUntilReady()}},
      {"HvWriteFuseBitsLow",
       Protocol::kHv,
       [](int32_t port) { WriteFuseBits(port, 0x6B, true); },
       {Hv(0x40, 0x4C), Hv(0x6B, 0x2C), Hv(0x00, 0x64), Hv(0x00, 0x6C)}},
      {"HvWriteFuseBitsHigh",
       Protocol::kHv,
       [](int32_t port) { WriteFuseBits(port, 0xFB, false); },
       {Hv(0x40, 0x4C), Hv(0xFB, 0x2C), Hv(0x00, 0x74), Hv(0x00, 0x7C)}},
      // Only bits 1 and 0 of the value reach the chip.
      {"HvWriteLockBits00",
       Protocol::kHv,
       [](int32_t port) { WriteLockBits(port, 0x00); },
       {Hv(0x20, 0x4C), Hv(0x00, 0x2C), Hv(0x00, 0x64), Hv(0x00, 0x6C)}},
      {"HvWriteLockBitsFF",
       Protocol::kHv,
       [](int32_t port) { WriteLockBits(port, 0xFF); },
       {Hv(0x20, 0x4C), Hv(0x03, 0x2C), Hv(0x00, 0x64), Hv(0x00, 0x6C)}},
      // The high address byte for every word, and 0x68 twice.
      {"HvReadFlash",
       Protocol::kHv,
       [](int32_t port) {
         std::vector<uint8_t> buffer(1024);
         ReadFlash(port, 0x1A5, 0x1A5, buffer);
       },
       {Hv(0x02, 0x4C), Hv(0xA5, 0x0C), Hv(0x01, 0x1C), Hv(0x00, 0x68), Hv(0x00, 0x68),
        HvRead(0x00, 0x6C), Hv(0x00, 0x78), HvRead(0x00, 0x7C)}},
      // The extended fuse: byte 2 0x08 with the low fuse's read, 0xA4 to write; BS2 alone
      // selects it in high voltage.
      {"ReadExtendedFuse",
       Protocol::kIsp,
       [](int32_t port) { ReadExtendedFuse(port); },
       {IspRead(0x50, 0x08, 0x00)}},
      {"WriteExtendedFuse",
       Protocol::kIsp,
       [](int32_t port) { WriteExtendedFuse(port, 0xFE); },
       {Isp(0xAC, 0xA4, 0x00, 0xFE)}},
      {"HvReadExtendedFuse",
       Protocol::kHv,
       [](int32_t port) { ReadExtendedFuse(port); },
       {Hv(0x04, 0x4C), Hv(0x00, 0x6A), HvRead(0x00, 0x6E)}},
      {"HvWriteExtendedFuse",
       Protocol::kHv,
       [](int32_t port) { WriteExtendedFuse(port, 0xFE); },
       {Hv(0x40, 0x4C), Hv(0xFE, 0x2C), Hv(0x00, 0x66), Hv(0x00, 0x6E)}},
      // A chip that loads a word in two halves: the low byte latched (6D) before the high one.
      {"HvWriteFlashInHalves",
       Protocol::kHv,
       [](int32_t port) { WriteFlash(port, HostRow(ChipKind::kTiny84), 1, kOneWordImage); },
       {Hv(0x10, 0x4C), Hv(0x00, 0x0C), Hv(0x12, 0x2C), Hv(0x00, 0x6D), Hv(0x00, 0x6C),
        Hv(0x34, 0x3C), Hv(0x00, 0x7D), Hv(0x00, 0x7C), Hv(0x00, 0x1C), Hv(0x00, 0x64),
        HvRead(0x00, 0x6C), HvSdoUntilReady()}},
      {"HvWriteFlash",
       Protocol::kHv,
       [](int32_t port) { WriteFlash(port, HostRow(ChipKind::kTiny13), 1, kOneWordImage); },
       {Hv(0x10, 0x4C), Hv(0x00, 0x0C), Hv(0x12, 0x2C), Hv(0x34, 0x3C), Hv(0x00, 0x7D),
        Hv(0x00, 0x7C), Hv(0x00, 0x1C), Hv(0x00, 0x64), HvRead(0x00, 0x6C), HvSdoUntilReady()}},
  };
  return cases;
}

const std::string kPoll = Show(IspRead(0xF0, 0x00, 0x00));

TEST(ConfigBytesWire, EveryOperationSendsTheInstructionsAndFramesOfItsTable) {
  for (const WireCase& wireCase : WireCases()) {
    SCOPED_TRACE(wireCase.name);
    ChipSession session(ConfigFor(ChipKind::kTiny13), wireCase.protocol);
    ASSERT_GE(session.port(), 0);
    wireCase.run(session.port());
    session.Finish();

    // The target decides how often the ready poll repeats; a run of polls counts as one.
    std::vector<std::string> sent;
    uint64_t repeatedPolls = 0;
    for (const tinysim::Event& event : session.Transfers()) {
      const std::string shown = Show(event);
      if (!sent.empty() && shown == kPoll && sent.back() == kPoll) {
        ++repeatedPolls;
        continue;
      }
      sent.push_back(shown);
    }
    std::vector<std::string> expected;
    uint64_t expectedRequests = 8 * repeatedPolls;
    bool samplesSdo = false;
    for (const Transfer& transfer : wireCase.expected) {
      samplesSdo = samplesSdo || transfer.samplesSdo;
      if (transfer.samplesSdo) continue;
      expected.push_back(Show(transfer));
      if (transfer.reads) expectedRequests += transfer.hv ? 11 : 8;
    }
    EXPECT_EQ(sent, expected);
    // Answers asked for exactly where the operation reads one, and one for each SDO sample.
    const uint64_t samples = session.SdoSamples();
    EXPECT_EQ(samples > 0, samplesSdo) << samples << " SDO samples";
    EXPECT_EQ(session.ReplyRequests(), expectedRequests + samples);
  }
}

class ConfigBytesTarget : public ::testing::TestWithParam<Target> {};

std::array<uint8_t, 3> SignatureOf(ChipKind chip) {
  if (chip == ChipKind::kTiny13) return {0x1E, 0x90, 0x07};
  return {0x1E, 0x91, 0x0A};
}

// Fuse values other than the factory ones that keep serial programming enabled, a clock
// running and the reset pin a reset pin.
struct FuseValues {
  uint8_t low;
  uint8_t high;
};

FuseValues UsableFuses(ChipKind chip) {
  if (chip == ChipKind::kTiny13) return {0x7A, 0xFB};
  return {0xE4, 0xDB};
}

TEST_P(ConfigBytesTarget, ReadsBackWhatTheChipHolds) {
  const FuseValues fuses = UsableFuses(GetParam().chip);
  tinysim::Config config = ConfigFor(GetParam().chip);
  config.lowFuse = fuses.low;
  config.highFuse = fuses.high;
  config.lockBits = 0xFE;
  ChipSession session(config, GetParam().protocol);
  ASSERT_GE(session.port(), 0);

  std::array<uint8_t, 4> signature{0, 0, 0, 0x77};
  ReadSignature(session.port(), signature);
  const uint8_t calibration = ReadCalibration(session.port());
  const uint8_t lock = ReadLockBits(session.port());
  const uint8_t low = ReadFuseBits(session.port(), false);
  const uint8_t high = ReadFuseBits(session.port(), true);
  session.Finish();

  const std::array<uint8_t, 3> expected = SignatureOf(GetParam().chip);
  EXPECT_EQ(signature[0], expected[0]);
  EXPECT_EQ(signature[1], expected[1]);
  EXPECT_EQ(signature[2], expected[2]);
  EXPECT_EQ(signature[3], 0x77) << "only three elements are written";
  // The calibration is the chip's own; it is whatever the target shifted out.
  const std::vector<tinysim::Event> transfers = session.Transfers();
  const auto calibrationEvent =
      std::find_if(transfers.begin(), transfers.end(), [](const tinysim::Event& event) {
        return event.kind == tinysim::Event::Kind::kIsp ? event.bytes[0] == 0x38
                                                       : event.bytes[1] == 0x7C;
      });
  ASSERT_NE(calibrationEvent, transfers.end());
  EXPECT_EQ(calibration, calibrationEvent->answer);
  EXPECT_EQ(lock, session.sim().Snapshot().lockBits);
  EXPECT_EQ(low, fuses.low);
  EXPECT_EQ(high, fuses.high);
  EXPECT_TRUE(session.sim().Snapshot().violations.empty());
}

TEST_P(ConfigBytesTarget, WritesFusesAndLockBitsIntoTheChip) {
  const auto [low, high] = UsableFuses(GetParam().chip);
  ChipSession session(ConfigFor(GetParam().chip), GetParam().protocol);
  ASSERT_GE(session.port(), 0);

  WriteFuseBits(session.port(), low, true);
  WriteFuseBits(session.port(), high, false);
  // Bits above 1 are no lock bits and must not matter.
  WriteLockBits(session.port(), 0x02 | 0x54);
  session.Finish();

  const tinysim::SimState state = session.sim().Snapshot();
  EXPECT_EQ(state.lowFuse, low);
  EXPECT_EQ(state.highFuse, high);
  EXPECT_EQ(state.lockBits & 0x03, 0x02);
  EXPECT_TRUE(state.violations.empty());
}

TEST_P(ConfigBytesTarget, ChipEraseBlanksTheFlash) {
  tinysim::Config config = ConfigFor(GetParam().chip);
  config.flash = RandomImage(64, 3);
  ChipSession session(config, GetParam().protocol);
  ASSERT_GE(session.port(), 0);
  ChipErase(session.port());
  session.Finish();
  const std::vector<uint8_t> flash = session.sim().Snapshot().flash;
  EXPECT_EQ(std::count(flash.begin(), flash.end(), 0xFF), static_cast<long>(flash.size()));
  EXPECT_TRUE(session.sim().Snapshot().violations.empty());
}

// The ATtiny2313 has no high-voltage serial mode.
INSTANTIATE_TEST_SUITE_P(ConfigBytes, ConfigBytesTarget,
                         ::testing::Values(Target{ChipKind::kTiny13, Protocol::kIsp},
                                           Target{ChipKind::kTiny2313, Protocol::kIsp},
                                           Target{ChipKind::kTiny13, Protocol::kHv}),
                         [](const auto& info) { return std::string(TargetName(info.param)); });

struct PauseCase {
  const char* name;
  std::function<void(int32_t port)> run;
  double minimumSeconds;
};

class ConfigBytesPause : public ::testing::TestWithParam<Protocol> {};

// The pause lies between the operation's last transfer and the next one's first.
TEST_P(ConfigBytesPause, TargetIsLeftAloneForThePauseAfterConfigurationWrites) {
  const std::vector<PauseCase> cases{
      {"WriteFuseBitsLow", [](int32_t port) { WriteFuseBits(port, 0x6A, true); }, 0.01},
      {"WriteFuseBitsHigh", [](int32_t port) { WriteFuseBits(port, 0xFF, false); }, 0.01},
      {"WriteLockBits", [](int32_t port) { WriteLockBits(port, 0x03); }, 0.01},
  };
  for (const PauseCase& pauseCase : cases) {
    SCOPED_TRACE(pauseCase.name);
    ChipSession session(ConfigFor(ChipKind::kTiny13), GetParam());
    ASSERT_GE(session.port(), 0);
    pauseCase.run(session.port());
    const size_t operationTransfers = session.Transfers().size();
    ReadCalibration(session.port());
    session.Finish();
    const std::vector<tinysim::Event> transfers = session.Transfers();
    ASSERT_GT(operationTransfers, 0u);
    ASSERT_GT(transfers.size(), operationTransfers);
    EXPECT_GE(transfers[operationTransfers].time - transfers[operationTransfers - 1].time,
              pauseCase.minimumSeconds);
  }
}

INSTANTIATE_TEST_SUITE_P(ConfigBytes, ConfigBytesPause,
                         ::testing::Values(Protocol::kIsp, Protocol::kHv), [](const auto& info) {
                           return std::string(info.param == Protocol::kIsp ? "Isp" : "Hv");
                         });

// Chips that finish the erase at once, after the data sheet's time, and late but within the
// half second that a chip may take.
struct EraseCase {
  const char* name;
  std::optional<uint32_t> eraseUs;  // the chip's own erase time when empty
};

class ConfigBytesErase : public ::testing::TestWithParam<Protocol> {};

TEST_P(ConfigBytesErase, WaitsUntilTheChipHasFinishedAndNoLonger) {
  const std::vector<EraseCase> cases{
      {"AtOnce", 0}, {"DataSheetTime", std::nullopt}, {"Late", 400000}};
  for (const EraseCase& eraseCase : cases) {
    SCOPED_TRACE(eraseCase.name);
    tinysim::Config config = ConfigFor(ChipKind::kTiny13);
    config.flash = RandomImage(64, 5);
    config.eraseUs = eraseCase.eraseUs;
    ChipSession session(config, GetParam());
    ASSERT_GE(session.port(), 0);
    ChipErase(session.port());
    const size_t eraseTransfers = session.Transfers().size();
    ReadCalibration(session.port());
    session.Finish();

    const std::vector<uint8_t> flash = session.sim().Snapshot().flash;
    EXPECT_EQ(std::count(flash.begin(), flash.end(), 0xFF), static_cast<long>(flash.size()));
    // Nothing but the ready poll reached the chip while it was busy.
    EXPECT_EQ(session.sim().Snapshot().violations, std::vector<std::string>{});
    const std::vector<tinysim::Event> transfers = session.Transfers();
    ASSERT_GT(transfers.size(), eraseTransfers);
    // ISP: the erase instruction, then its polls; high voltage: the erase's three frames.
    const tinysim::Event& erased = transfers[GetParam() == Protocol::kIsp ? 0 : 2];
    const double busyS = eraseCase.eraseUs ? *eraseCase.eraseUs * 1e-6
                                           : tinysim::FactsOf(ChipKind::kTiny13).chipEraseS;
    const double gap = transfers[eraseTransfers].time - erased.time;
    EXPECT_GE(gap, busyS);
    // The chip is asked, not waited for half a second whatever it does.
    EXPECT_LT(gap, busyS + 0.25);
  }
}

INSTANTIATE_TEST_SUITE_P(ConfigBytes, ConfigBytesErase,
                         ::testing::Values(Protocol::kIsp, Protocol::kHv), [](const auto& info) {
                           return std::string(info.param == Protocol::kIsp ? "Isp" : "Hv");
                         });

// A chip that stays busy after a write or an erase, ended with the message of the ready poll:
// after the poll limit of an ISP page write, half a second after an erase, and 10 ms after a
// high-voltage page write.
struct StaysBusyCase {
  const char* name;
  Target target;
  std::function<void(int32_t port)> run;
  double minimumSeconds;
};

TEST(ConfigBytesStaysBusyDeathTest, EndsTheRunWithStatus9AfterTheWaitsLimit) {
  // The simulator serves from a thread, which a forked child would not have.
  ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
  const std::vector<StaysBusyCase> cases{
      {"IspPageWrite",
       {ChipKind::kTiny2313, Protocol::kIsp},
       [](int32_t port) { WriteFlash(port, HostRow(ChipKind::kTiny13), 1, kOneWordImage); },
       0},
      {"HvPageWrite",
       {ChipKind::kTiny13, Protocol::kHv},
       [](int32_t port) { WriteFlash(port, HostRow(ChipKind::kTiny13), 1, kOneWordImage); },
       0.01},
      {"IspErase", {ChipKind::kTiny2313, Protocol::kIsp}, [](int32_t port) { ChipErase(port); }, 0.5},
      {"HvErase", {ChipKind::kTiny13, Protocol::kHv}, [](int32_t port) { ChipErase(port); }, 0.5},
  };
  for (const StaysBusyCase& busyCase : cases) {
    SCOPED_TRACE(busyCase.name);
    tinysim::Config config = ConfigFor(busyCase.target.chip);
    config.fault.kind = tinysim::FaultKind::kStaysBusy;
    ChipSession session(config, busyCase.target.protocol);
    ASSERT_GE(session.port(), 0);
    const auto start = std::chrono::steady_clock::now();
    // The message goes to standard output; sent to standard error here so it can be matched.
    EXPECT_EXIT(
        {
          std::fflush(stdout);
          dup2(STDERR_FILENO, STDOUT_FILENO);
          busyCase.run(session.port());
        },
        ::testing::ExitedWithCode(9),
        "^waiting forever for flash write ready signal\\.\\.\\.\\. aborted\n$");
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed.count(), busyCase.minimumSeconds);
  }
}

}  // namespace
}  // namespace tbtest
