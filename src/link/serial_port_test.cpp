// SPDX-License-Identifier: GPL-3.0-or-later
#include "link/serial_port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "host/console.h"
#include "host/interrupt.h"
#include "tests/support/link_test_support.h"
#include "sim/config.h"

namespace {

using tbtest::FakeLine;
using tbtest::SimLine;
using tinysim::FaultKind;
using tinysim::Timing;
using Bytes = std::vector<uint8_t>;

// Far more than a pseudo-terminal buffers, so writes come back short or refused.
constexpr size_t kOverfullBytes = 256 * 1024;

tinysim::Config SimConfig(Timing timing, FaultKind fault = FaultKind::kNone, uint32_t count = 0) {
  tinysim::Config config;
  config.timing = timing;
  config.fault.kind = fault;
  config.fault.count = count;
  return config;
}

// --- line settings ---

TEST(SerialPortSettings, ConfigureMakesTheLineRawAndRestorePutsTheOldSettingsBack) {
  tinysim::PtySimulator sim(SimConfig(Timing::kInstant));
  const int32_t port = open(sim.SlavePath().c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GT(port, 0);
  termios found{};
  ASSERT_EQ(tcgetattr(port, &found), 0);
  // Unusual values that must survive: the time-out characters and the line discipline.
  found.c_cc[VMIN] = 3;
  found.c_cc[VTIME] = 7;
  ASSERT_EQ(tcsetattr(port, TCSANOW, &found), 0);
  ASSERT_EQ(tcgetattr(port, &found), 0);

  tinyburn::ConfigurePort(port);
  const termios raw = sim.SlaveSettings();
  EXPECT_EQ(raw.c_iflag, 0u);
  EXPECT_EQ(raw.c_oflag, 0u);
  EXPECT_EQ(raw.c_lflag, 0u);
  EXPECT_EQ(raw.c_cflag & ~(CBAUD | CIBAUD), static_cast<tcflag_t>(CS8 | CSTOPB | CREAD | CLOCAL));
  EXPECT_EQ(cfgetospeed(&raw), static_cast<speed_t>(B115200));
  EXPECT_EQ(cfgetispeed(&raw), static_cast<speed_t>(B115200));
  EXPECT_EQ(raw.c_cc[VMIN], 3);
  EXPECT_EQ(raw.c_cc[VTIME], 7);
  EXPECT_EQ(raw.c_line, found.c_line);

  tinyburn::RestorePort(port);
  const termios back = sim.SlaveSettings();
  EXPECT_EQ(back.c_iflag, found.c_iflag);
  EXPECT_EQ(back.c_oflag, found.c_oflag);
  EXPECT_EQ(back.c_lflag, found.c_lflag);
  EXPECT_EQ(back.c_cflag, found.c_cflag);
  EXPECT_EQ(cfgetospeed(&back), cfgetospeed(&found));
  for (int i = 0; i < NCCS; ++i) EXPECT_EQ(back.c_cc[i], found.c_cc[i]) << "control char " << i;
  sim.Stop();
  close(port);
}

TEST(SerialPortSettings, ConfigureDiscardsInputThatArrivedBefore) {
  FakeLine line;
  line.Answer({0x11, 0x22, 0x33});
  tinyburn::ConfigurePort(line.port());
  EXPECT_TRUE(tbtest::NothingPending(line.port()));
}

// A line that refuses the settings would take the pin-state bytes at some other speed.
TEST(SerialPortSettingsDeathTest, ALineThatRefusesTheSettingsEndsTheRunBeforeAnyByte) {
  const int32_t notATty = open("/dev/null", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GT(notATty, 0);
  EXPECT_EXIT(
      {
        tbtest::PrintToStderr();
        tinyburn::ConfigurePort(notATty);
      },
      ::testing::ExitedWithCode(9), "^tty settings failure\n$");
  close(notATty);
}

// --- receive path ---

TEST(SerialPortReceive, OneRefillHandsOutItsBytesWithoutTouchingThePortAgain) {
  FakeLine line;
  line.Answer({0x01, 0x02, 0x03, 0x04, 0x05});
  EXPECT_EQ(tinyburn::ReceiveByte(line.port()), 0x01);
  EXPECT_EQ(tinyburn::receiveCount, 5u);
  EXPECT_EQ(tinyburn::receivePosition, 1u);
  // An invalid descriptor: any read from here on would fail, so these come from the buffer.
  for (uint8_t expected : {0x02, 0x03, 0x04, 0x05}) {
    EXPECT_EQ(tinyburn::ReceiveByte(-1), expected);
  }
  EXPECT_EQ(tinyburn::receivePosition, tinyburn::receiveCount);
  // The sixth call refills from the line.
  line.Answer({0x06});
  EXPECT_EQ(tinyburn::ReceiveByte(line.port()), 0x06);
  EXPECT_EQ(tinyburn::receiveCount, 1u);
}

TEST(SerialPortReceive, ARefillTakesAtMostTheBufferAndTheRestComesLater) {
  FakeLine line;
  Bytes answers(1500);
  for (size_t i = 0; i < answers.size(); ++i) answers[i] = static_cast<uint8_t>(i * 7);
  line.Answer(answers);
  Bytes received;
  received.push_back(tinyburn::ReceiveByte(line.port()));
  EXPECT_EQ(tinyburn::receiveCount, tinyburn::kReceiveBufferSize);
  while (received.size() < answers.size()) received.push_back(tinyburn::ReceiveByte(line.port()));
  EXPECT_EQ(received, answers);
}

// Answers that come one by one, with nothing awaited, and awaited together while the line is
// still busy with 100 host bytes (9.5 ms): the first ones before the line can have brought them
// all, the others after that.
TEST(SerialPortReceive, AnswersTrickingInOneByOneAreAllReceivedInOrder) {
  for (const bool awaited : {false, true}) {
    SCOPED_TRACE(awaited ? "awaited" : "not awaited");
    FakeLine line;
    const Bytes answers{0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
    if (awaited) {
      tinyburn::SendBytes(line.port(), Bytes(100, 0x40));
      tinyburn::AwaitReplies(line.port(), static_cast<uint32_t>(answers.size()), 0);
    }
    std::thread adapter([&] {
      for (uint8_t answer : answers) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        ASSERT_EQ(write(line.master(), &answer, 1), 1);
      }
    });
    Bytes received;
    for (size_t i = 0; i < answers.size(); ++i)
      received.push_back(tinyburn::ReceiveByte(line.port()));
    adapter.join();
    EXPECT_EQ(received, answers);
  }
}

// Awaited answers that come before the line could have brought them all are not handed out one
// refill each: the receive path waits for the rest of them (here far ahead, behind 3000 host
// bytes, 286 ms of line) and takes them with one read.
TEST(SerialPortReceive, AwaitedAnswersComingInOneByOneAreTakenTogether) {
  FakeLine line;
  const Bytes answers{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  tinyburn::SendBytes(line.port(), Bytes(3000, 0x40));
  tinyburn::AwaitReplies(line.port(), static_cast<uint32_t>(answers.size()), 0);
  std::thread adapter([&] {
    for (uint8_t answer : answers) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_EQ(write(line.master(), &answer, 1), 1);
    }
  });
  Bytes received{tinyburn::ReceiveByte(line.port())};
  adapter.join();
  EXPECT_EQ(tinyburn::receiveCount, answers.size());
  while (received.size() < answers.size()) received.push_back(tinyburn::ReceiveByte(line.port()));
  EXPECT_EQ(received, answers);
}

// A wait for an answer that never comes takes the whole time-out; a line that was unplugged
// says so instead, without waiting it out.
struct TimeOutCase {
  const char* name;
  bool unplugged;  // every read and poll fails at once instead of finding nothing
  const char* message;
};

void PrintTo(const TimeOutCase& c, std::ostream* os) { *os << c.name; }

class SerialPortReceiveTimeOutDeathTest : public testing::TestWithParam<TimeOutCase> {};

TEST_P(SerialPortReceiveTimeOutDeathTest, EndsWithStatus9AndSaysWhy) {
  FakeLine line;  // nobody answers
  if (GetParam().unplugged) line.Hangup();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        tbtest::PrintToStderr();
        tinyburn::ReceiveByte(line.port());
      },
      ::testing::ExitedWithCode(9), GetParam().message);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // 1001 empty reads with a 500 microsecond wait after each.
  if (!GetParam().unplugged) {
    EXPECT_GE(elapsed, std::chrono::microseconds(1001 * 500));
  }
  EXPECT_LT(elapsed, std::chrono::seconds(10));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, SerialPortReceiveTimeOutDeathTest,
    testing::Values(TimeOutCase{"SilentAdapter", false, "^Timeout waiting for Byte\n$"},
                    TimeOutCase{"UnpluggedLine", true, "^Adapter went away: tty read failure\n$"}),
    [](const testing::TestParamInfo<TimeOutCase>& info) { return std::string(info.param.name); });

// Three of eight awaited answers come; the others never do, and waiting for them ends as any
// wait for an answer does.
TEST(SerialPortReceiveDeathTest, AwaitedAnswersThatNeverComeTimeOutAfterHalfASecond) {
  FakeLine line;
  tinyburn::SendBytes(line.port(), Bytes(100, 0x40));
  tinyburn::AwaitReplies(line.port(), 8, 0);
  line.Answer({0x01, 0x02, 0x03});
  for (uint8_t expected : {0x01, 0x02, 0x03})
    EXPECT_EQ(tinyburn::ReceiveByte(line.port()), expected);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        tbtest::PrintToStderr();
        tinyburn::ReceiveByte(line.port());
      },
      ::testing::ExitedWithCode(9), "^Timeout waiting for Byte\n$");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(1001 * 500));
}

// A signal that came while the answer was awaited: the time-out is reported, and then the run
// ends as the signal asks, not with status 9.
TEST(SerialPortReceiveDeathTest, ATimeOutAfterASignalEndsAsTheSignalAsks) {
  FakeLine line;  // nobody answers
  EXPECT_EXIT(
      {
        tbtest::PrintToStderr();
        tinyburn::InstallInterruptHandlers();
        tinyburn::SetInterruptAction([](int signal) {
          tinyburn::WriteLine("ended after signal " + std::to_string(signal));
          tinyburn::EndProcess(128 + signal);
        });
        std::raise(SIGTERM);
        tinyburn::ReceiveByte(line.port());
      },
      ::testing::ExitedWithCode(128 + SIGTERM),
      "^Timeout waiting for Byte\nended after signal " + std::to_string(SIGTERM) + "\n$");
}

// --- drain ---

TEST(SerialPortDrain, DiscardsTheLineButKeepsRepliesAlreadyInTheBuffer) {
  FakeLine line;
  line.Answer({0xA1, 0xA2, 0xA3});
  EXPECT_EQ(tinyburn::ReceiveByte(line.port()), 0xA1);
  line.Answer(Bytes(2000, 0xEE));  // more than one read's worth of stale input
  tinyburn::DrainInput(line.port());
  EXPECT_TRUE(tbtest::NothingPending(line.port()));
  EXPECT_EQ(tinyburn::ReceiveByte(line.port()), 0xA2);
  EXPECT_EQ(tinyburn::ReceiveByte(line.port()), 0xA3);
}

// --- probe ---

struct ProbeCase {
  const char* name;
  FaultKind fault;
  bool answers;
  Bytes wire;     // the bytes of one probe
  bool repeated;  // heard nothing, so probed again until the retry window closed
};

// The probe's bytes repeated, nothing else; how many times they were sent.
size_t ProbeRepeats(const Bytes& wire, const Bytes& probe) {
  if (wire.empty() || wire.size() % probe.size() != 0) return 0;
  for (size_t i = 0; i < wire.size(); ++i) {
    if (wire[i] != probe[i % probe.size()]) return 0;
  }
  return wire.size() / probe.size();
}

class SerialPortProbe : public ::testing::TestWithParam<std::tuple<ProbeCase, Timing>> {};

TEST_P(SerialPortProbe, TellsAWorkingAdapterFromABrokenOne) {
  const auto& [probe, timing] = GetParam();
  SimLine line(SimConfig(timing, probe.fault));
  EXPECT_EQ(tinyburn::ProbeAdapter(line.port()), probe.answers);
  // The probe's own answers never reach the receive buffer.
  EXPECT_EQ(tinyburn::receiveCount, 0u);
  const Bytes wire = line.HostBytes();
  if (!probe.repeated) {
    EXPECT_EQ(wire, probe.wire);
    return;
  }
  EXPECT_GE(ProbeRepeats(wire, probe.wire), 2u) << testing::PrintToString(wire);
  // The first probe and the last, as the simulator timed their bytes: some 2.5 s apart, less
  // the length of one probe. Loose bounds; a loaded machine stretches the stamps.
  const auto log = line.sim().Snapshot().rawLog;
  ASSERT_FALSE(log.empty());
  const double span = log.back().time - log.front().time;
  EXPECT_GT(span, 1.5);
  EXPECT_LT(span, 4.0);
}

INSTANTIATE_TEST_SUITE_P(
    Adapters, SerialPortProbe,
    ::testing::Combine(
        ::testing::Values(
            // one answer to 0x01, none to 0x00
            ProbeCase{"Working", FaultKind::kNone, true, {0x00, 0x01}, false},
            // nothing ever comes back: it may be a board still in its bootloader, and is
            // probed again with the same bytes until the window closes
            ProbeCase{"Silent", FaultKind::kSilent, false, {0x00, 0x01}, true},
            // the echo of 0x00 shows within the quiet pause, and 0x01 is not sent
            ProbeCase{"Echoing", FaultKind::kEcho, false, {0x00}, false},
            // two answers to 0x01: wrong at once, no second probe
            ProbeCase{"DoubleAnswer", FaultKind::kDoubleAnswer, false, {0x00, 0x01}, false},
            // an answer that comes late still counts
            ProbeCase{"SplitAnswers", FaultKind::kSplitAnswers, true, {0x00, 0x01}, false}),
        ::testing::Values(Timing::kInstant, Timing::kWire)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == Timing::kWire ? "Wire" : "Instant");
    });

// A board that swallows what it gets in its first second (an Uno resetting as its tty opens)
// answers one of the later probes; the swallowed probes leave nothing behind.
TEST(SerialPortProbeBoot, ABoardInItsBootloaderIsFoundOnceItHasStarted) {
  for (const Timing timing : {Timing::kInstant, Timing::kWire}) {
    SCOPED_TRACE(timing == Timing::kWire ? "wire" : "instant");
    tinysim::Config config = SimConfig(timing);
    config.bootMs = 1000;
    SimLine line(config);
    EXPECT_TRUE(tinyburn::ProbeAdapter(line.port()));
    EXPECT_EQ(tinyburn::receiveCount, 0u);
    const Bytes wire = line.HostBytes();
    EXPECT_GE(ProbeRepeats(wire, {0x00, 0x01}), 2u) << testing::PrintToString(wire);
    // Only the probe that found the adapter reached it.
    const auto log = line.sim().Snapshot().rawLog;
    size_t reached = 0;
    for (const auto& byte : log) reached += byte.fromHost ? 1 : 0;
    EXPECT_LE(reached, 2u);
  }
}

// A device that talks without end (here no tty at all) must not keep the drain reading.
TEST(SerialPortProbeStale, ALineThatNeverFallsQuietIsNoAdapter) {
  const int32_t zero = open("/dev/zero", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GT(zero, 0);
  tinyburn::DrainInput(zero);
  EXPECT_FALSE(tinyburn::ProbeAdapter(zero));
  close(zero);
}

TEST(SerialPortProbeStale, OldAnswersOnTheLineDoNotMakeItFail) {
  SimLine line(SimConfig(Timing::kWire));
  // Three requests whose answers nobody read.
  tinyburn::SendBytes(line.port(), Bytes{0x01, 0x01, 0x01});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(tinyburn::ProbeAdapter(line.port()));
}

// A run killed in the middle of a read leaves its requests on the line, and their answers are
// still coming when the next run probes: some 100 ms of them at the wire's speed, in batches as
// far apart as a USB converter's timer.
TEST(SerialPortProbeStale, AnswersStillComingFromAKilledRunDoNotMakeItFail) {
  for (const uint32_t latencyMs : {0u, 16u}) {
    SCOPED_TRACE(latencyMs);
    tinysim::Config config = SimConfig(Timing::kWire);
    config.latencyMs = latencyMs;
    SimLine line(config);
    tinyburn::SendBytes(line.port(), Bytes(1000, 0x01));
    EXPECT_TRUE(tinyburn::ProbeAdapter(line.port()));
  }
}

// An adapter that answers 0x01 with the given bytes, one write each, `gap` apart.
std::thread AnswerTheRequest(FakeLine& line, Bytes answers, std::chrono::microseconds gap) {
  return std::thread([&line, answers, gap] {
    const auto deadline = std::chrono::steady_clock::now() + tbtest::kLineWaitMs;
    uint8_t byte = 0;
    while (byte != 0x01 && std::chrono::steady_clock::now() < deadline) {
      if (read(line.master(), &byte, 1) != 1) std::this_thread::sleep_for(gap);
    }
    for (uint8_t answer : answers) {
      EXPECT_EQ(write(line.master(), &answer, 1), 1);
      std::this_thread::sleep_for(gap);
    }
  });
}

TEST(SerialPortProbeSplit, OneAnswerCountsHoweverLateItComes) {
  FakeLine line;
  std::thread adapter = AnswerTheRequest(line, {0x55}, std::chrono::milliseconds(20));
  EXPECT_TRUE(tinyburn::ProbeAdapter(line.port()));
  adapter.join();
}

// The probe reads as soon as the first byte is in, so the second of a double answer may come
// in a read of its own; it must still fail the probe.
TEST(SerialPortProbeSplit, ADoubleAnswerInTwoPiecesIsNoSuccess) {
  FakeLine line;
  std::thread adapter = AnswerTheRequest(line, {0x55, 0x55}, std::chrono::microseconds(200));
  EXPECT_FALSE(tinyburn::ProbeAdapter(line.port()));
  adapter.join();
}

TEST(SerialPortProbeStale, ALineWithNobodyAtTheEndIsNoAdapter) {
  FakeLine line;
  EXPECT_FALSE(tinyburn::ProbeAdapter(line.port()));
  EXPECT_GE(ProbeRepeats(line.HostBytes(4), {0x00, 0x01}), 2u);
}

// --- control messages ---

struct ControlCase {
  uint8_t value;
  uint8_t wire;
};

class SerialPortControl : public ::testing::TestWithParam<ControlCase> {};

TEST_P(SerialPortControl, SendsTheControlByteAndAZeroAndExpectsNoAnswer) {
  SimLine line(SimConfig(Timing::kInstant));
  tinyburn::SetControl(line.port(), GetParam().value);
  EXPECT_EQ(line.HostBytes(), (Bytes{GetParam().wire, 0x00}));
  Bytes controls;
  for (const auto& event : line.sim().Snapshot().events) {
    if (event.kind == tinysim::Event::Kind::kControl) controls.push_back(event.bytes[0]);
  }
  EXPECT_EQ(controls, Bytes{GetParam().value});
}

INSTANTIATE_TEST_SUITE_P(Values, SerialPortControl,
                         ::testing::Values(ControlCase{0x00, 0x1A}, ControlCase{0x04, 0x1E},
                                           ControlCase{0x14, 0x0E}, ControlCase{0x18, 0x02}));

// --- writes ---

// How much a pseudo-terminal takes with nobody reading it; kernels differ.
size_t LineCapacityBytes() {
  FakeLine line;
  const Bytes chunk(1024, 0x40);
  size_t taken = 0;
  for (ssize_t wrote; (wrote = write(line.port(), chunk.data(), chunk.size())) > 0;) {
    taken += static_cast<size_t>(wrote);
  }
  return taken;
}

TEST(SerialPortWrite, ASlowLineThatTakesPartOfEachWriteStillGetsEveryByteInOrder) {
  // 50000 bytes a second in pieces of a few bytes: the tty fills, and the rest of the stream
  // goes out in short writes after waits for room.
  SimLine line(SimConfig(Timing::kInstant, FaultKind::kSlowLine, 50000));
  Bytes stream(2 * LineCapacityBytes() + 1000);
  for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<uint8_t>((i * 13) & 0xFC);
  tinyburn::SendBytes(line.port(), stream);
  EXPECT_EQ(line.HostBytes(), stream);
}

TEST(SerialPortWriteDeathTest, ALineThatDropsEndsTheRunWithWriteFailureAtOnce) {
  FakeLine line;
  line.Hangup();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        tbtest::PrintToStderr();
        tinyburn::SetControl(line.port(), 0x04);
      },
      ::testing::ExitedWithCode(9), "^tty write failure\n$");
  // Without waiting out the stall limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

TEST(SerialPortWriteDeathTest, ALineThatTakesNothingForASecondEndsTheRunWithWriteFailure) {
  FakeLine line;  // nobody reads the far end, so the line fills and stays full
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        tbtest::PrintToStderr();
        tinyburn::SendBytes(line.port(), Bytes(kOverfullBytes, 0x40));
      },
      ::testing::ExitedWithCode(9), "^tty write failure\n$");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::seconds(1));
  EXPECT_LT(elapsed, std::chrono::seconds(10));
}

}  // namespace
