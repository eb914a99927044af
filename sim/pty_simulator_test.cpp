// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/pty_simulator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string_view>
#include <thread>

#include "sim/line_faults.h"
#include "sim/line_model.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using tinysim::Config;
using tinysim::FaultKind;
using tinysim::PtySimulator;
using tinysim::RawByte;
using tinysim::Timing;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kMiso = 0x40;
// Control 0x14 on the wire: power on with RESET held low, then the 0x00 after every control byte.
const Bytes kPowerOnInReset = {0x0E, 0x00};
// Bounds for waits that must end; far above what any of them takes.
constexpr milliseconds kPatience{5000};

// The eight bits of `value` as the host clocks them into the target, most significant first.
Bytes IspSend(uint8_t value) {
  Bytes out;
  for (int bit = 7; bit >= 0; --bit) {
    const bool one = (value >> bit) & 1;
    out.push_back(one ? 0xC0 : 0x40);
    out.push_back(one ? 0xE0 : 0x60);
  }
  return out;
}

// Shifts 0x00 in and asks for the target's output after every rising clock edge.
Bytes IspReceive() {
  Bytes out;
  for (int i = 0; i < 8; ++i) {
    out.push_back(0x40);
    out.push_back(0x61);
  }
  return out;
}

uint8_t IspValue(const Bytes& replies) {
  uint8_t value = 0;
  for (uint8_t reply : replies)
    value = static_cast<uint8_t>(value << 1 | ((reply & kMiso) ? 1 : 0));
  return value;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The program under test, reduced to its tty: opened and set up as the real host does.
class Host {
 public:
  explicit Host(const std::string& path, bool configure = true) {
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_GE(fd_, 0) << std::strerror(errno);
    tcgetattr(fd_, &saved_);
    if (configure) Configure();
  }
  ~Host() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }

  void Configure() {
    termios line = saved_;
    line.c_iflag = 0;
    line.c_oflag = 0;
    line.c_lflag = 0;
    line.c_cflag = CS8 | CSTOPB | CREAD | CLOCAL;
    cfsetispeed(&line, B115200);
    cfsetospeed(&line, B115200);
    ASSERT_EQ(tcsetattr(fd_, TCSAFLUSH, &line), 0);
  }
  void Restore() { ASSERT_EQ(tcsetattr(fd_, TCSANOW, &saved_), 0); }
  const termios& saved() const { return saved_; }

  // Writes everything, waiting for room as a careful host does.
  void Write(const Bytes& bytes) {
    size_t done = 0;
    const auto deadline = Clock::now() + kPatience;
    while (done < bytes.size() && Clock::now() < deadline) {
      const ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        pollfd p{fd_, POLLOUT, 0};
        poll(&p, 1, 10);
      } else {
        ADD_FAILURE() << "write: " << std::strerror(errno);
        return;
      }
    }
    EXPECT_EQ(done, bytes.size());
  }

  // Reads until `count` bytes have come or `wait` has passed; one entry per read.
  std::vector<Bytes> Reads(size_t count, milliseconds wait = kPatience) {
    std::vector<Bytes> reads;
    size_t got = 0;
    const auto deadline = Clock::now() + wait;
    while (got < count) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
      uint8_t buffer[4096];
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n > 0) {
        reads.emplace_back(buffer, buffer + n);
        got += static_cast<size_t>(n);
      }
    }
    return reads;
  }
  Bytes Read(size_t count, milliseconds wait = kPatience) {
    Bytes all;
    for (const Bytes& part : Reads(count, wait)) all.insert(all.end(), part.begin(), part.end());
    return all;
  }

  // Programming Enable after power-up; returns the byte echoed during the third byte.
  uint8_t EnterProgramming() {
    Write(kPowerOnInReset);
    std::this_thread::sleep_for(milliseconds(25));
    Write(Concat({IspSend(0xAC), IspSend(0x53), IspReceive()}));
    const uint8_t echo = IspValue(Read(8));
    Write(IspReceive());
    Read(8);
    return echo;
  }

 private:
  int fd_ = -1;
  termios saved_{};
};

Config Make(Timing timing = Timing::kInstant, uint32_t latencyMs = 0,
            FaultKind fault = FaultKind::kNone, uint32_t count = 0) {
  Config config;
  config.chip = tinysim::ChipKind::kTiny2313;
  config.timing = timing;
  config.latencyMs = latencyMs;
  config.fault.kind = fault;
  config.fault.count = count;
  return config;
}

// The raw log's times of the host's bytes and of the answers, each in order.
struct LoggedTimes {
  std::vector<double> host;
  std::vector<double> answers;
};

LoggedTimes TimesOf(const std::vector<RawByte>& log) {
  LoggedTimes times;
  for (const RawByte& entry : log) {
    (entry.fromHost ? times.host : times.answers).push_back(entry.time);
  }
  return times;
}

TEST(PtySimulatorProbe, ZeroDrawsNoAnswerAndOneDrawsExactlyOne) {
  PtySimulator sim(Make());
  Host host(sim.SlavePath());
  host.Write({0x00});
  EXPECT_TRUE(host.Read(1, milliseconds(50)).empty());
  host.Write({0x01});
  EXPECT_EQ(host.Read(1).size(), 1u);
  EXPECT_TRUE(host.Read(1, milliseconds(50)).empty()) << "a second answer to one request";
  sim.Stop(0);
  EXPECT_EQ(sim.Snapshot().hostBytes, (Bytes{0x00, 0x01}));
}

// A board that resets when its tty is opened: what comes soon after each open is lost, and
// what comes once its bootloader has ended is answered. Every open resets it again. Which bytes
// fall inside the boot time is judged on the simulator's own times, so that a host that a loaded
// machine holds up does not fail the test.
TEST(PtySimulatorBoot, SwallowsTheBytesOfItsFirstMillisecondsAfterEachOpen) {
  constexpr uint32_t kBootMs = 200;
  constexpr double kBootS = kBootMs / 1000.0;
  Config config = Make();
  config.bootMs = kBootMs;
  PtySimulator sim(config);
  size_t received = 0;
  for (int open = 0; open < 2; ++open) {
    Host host(sim.SlavePath());
    host.Write({0x01});
    // Well past the boot time: whatever the machine's load, this request comes after it.
    std::this_thread::sleep_for(milliseconds(2 * kBootMs));
    host.Write({0x01});
    received += host.Read(2, milliseconds(100)).size();
  }
  sim.Stop(0);
  const tinysim::SimState state = sim.Snapshot();
  EXPECT_EQ(state.hostBytes, (Bytes{0x01, 0x01, 0x01, 0x01}));

  std::vector<double> resets;
  size_t swallowed = 0;
  for (const tinysim::Event& event : state.events) {
    if (event.text.starts_with("tty opened: the board resets")) resets.push_back(event.time);
    constexpr std::string_view kSwallowed = "the bootloader swallowed ";
    if (!event.text.starts_with(kSwallowed)) continue;
    ASSERT_FALSE(resets.empty()) << "swallowed before any open";
    EXPECT_LT(event.time, resets.back() + kBootS) << "swallowed after the boot time";
    swallowed += std::stoul(event.text.substr(kSwallowed.size()));
  }
  ASSERT_EQ(resets.size(), 2u);
  size_t fed = 0;
  for (const RawByte& entry : state.rawLog) {
    if (!entry.fromHost) continue;
    ++fed;
    const double reset = entry.time >= resets[1] ? resets[1] : resets[0];
    EXPECT_GE(entry.time, reset + kBootS) << "the adapter got a byte during its boot";
  }
  EXPECT_EQ(fed + swallowed, 4u);
  EXPECT_GE(fed, 1u) << "nothing reached the adapter after its boot";
  EXPECT_EQ(state.counts.answers, fed);
  EXPECT_LE(received, fed) << "a swallowed byte was answered";
}

// A snapshot is taken at one instant: its counts, the host's bytes and the raw log agree with
// each other, however busy the line is while it is taken.
TEST(PtySimulatorSnapshot, AgreesWithItselfWhileTheLineIsBusy) {
  PtySimulator sim(Make());
  Host host(sim.SlavePath());
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) host.Reads(1, milliseconds(10));
  });
  for (int block = 0; block < 200; ++block) {
    host.Write(Bytes(64, 0x01));
    const tinysim::SimState state = sim.Snapshot();
    ASSERT_EQ(state.counts.hostBytes, state.hostBytes.size()) << "block " << block;
    const LoggedTimes times = TimesOf(state.rawLog);
    ASSERT_EQ(times.host.size(), state.hostBytes.size()) << "block " << block;
    ASSERT_EQ(times.answers.size(), state.counts.answers) << "block " << block;
  }
  sim.Stop(0);
  done = true;
  reader.join();
  EXPECT_EQ(sim.Counts().hostBytes, 200u * 64);
  EXPECT_EQ(sim.Counts().answers, 200u * 64);
}

struct LineCase {
  const char* name;
  Config config;
};

void PrintTo(const LineCase& line, std::ostream* out) { *out << line.name; }

class PtySimulatorLines : public testing::TestWithParam<LineCase> {};

// The host's view must not change with the line's timing or with answers coming in pieces.
TEST_P(PtySimulatorLines, ProgrammingEnableIsEchoedAndNothingIsViolated) {
  PtySimulator sim(GetParam().config);
  Host host(sim.SlavePath());
  EXPECT_EQ(host.EnterProgramming(), 0x53);
  host.Write(Concat({IspSend(0x30), IspSend(0x00), IspSend(0x00), IspReceive()}));
  EXPECT_EQ(IspValue(host.Read(8)), 0x1E) << "first signature byte";
  sim.Stop(0);
  EXPECT_TRUE(sim.Snapshot().violations.empty()) << sim.Snapshot().violations.front();
  EXPECT_EQ(sim.Counts().hostBytes, 2u + 4 * 16 + 4 * 16);
}

INSTANTIATE_TEST_SUITE_P(
    Timings, PtySimulatorLines,
    testing::Values(LineCase{"instant", Make()}, LineCase{"wire", Make(Timing::kWire)},
                    LineCase{"latency", Make(Timing::kInstant, 16)},
                    LineCase{"wire_latency", Make(Timing::kWire, 4)},
                    LineCase{"split", Make(Timing::kInstant, 0, FaultKind::kSplitAnswers)},
                    LineCase{"slow", Make(Timing::kInstant, 0, FaultKind::kSlowLine)}),
    [](const testing::TestParamInfo<LineCase>& info) { return info.param.name; });

class PtySimulatorStamps : public testing::TestWithParam<Timing> {};

// A host byte is stamped with the span in which the host can have written it. The widest gap
// between two of them is never shorter than the host's real pause, however late the simulator
// read; and it looks at an idle tty often enough that a pause left out still shows.
TEST_P(PtySimulatorStamps, APauseLeftOutShowsAndOneKeptIsNeverShortened) {
  struct Case {
    const char* what;
    int powerUpPauseMs;
  };
  const Case cases[] = {{"pause kept", 25}, {"pause left out", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PtySimulator sim(Make(GetParam()));
    Host host(sim.SlavePath());
    constexpr int kIdleMs = 80;
    host.Write({0x1E, 0x00});  // control 0x04: unpowered, RESET low
    std::this_thread::sleep_for(milliseconds(kIdleMs));
    host.Write(kPowerOnInReset);
    std::this_thread::sleep_for(milliseconds(c.powerUpPauseMs));
    host.Write(Concat({IspSend(0xAC), IspSend(0x53), IspReceive(), IspReceive()}));
    host.Read(16);
    sim.Stop(0);

    std::vector<RawByte> log = sim.Snapshot().rawLog;
    log.erase(std::remove_if(log.begin(), log.end(), [](const RawByte& b) { return !b.fromHost; }),
              log.end());
    ASSERT_EQ(log.size(), 4u + 4 * 16);
    for (const RawByte& b : log) EXPECT_LE(b.earliest, b.time);
    // The simulator ran during the idle time and found the tty empty.
    EXPECT_GE(log[2].earliest, log[1].time);
    EXPECT_GE(log[2].time - log[0].earliest, kIdleMs * 1e-3);
    // Power came on with byte 2; Programming Enable's first clock edge is byte 5.
    const double widest = log[5].time - log[2].earliest;
    const std::vector<std::string> violations = sim.Snapshot().violations;
    const bool blamed = !violations.empty();
    EXPECT_EQ(blamed, widest < 0.020) << widest;
    if (c.powerUpPauseMs >= 20) {
      EXPECT_GE(widest, c.powerUpPauseMs * 1e-3);
      EXPECT_FALSE(blamed) << violations.front();
    } else if (blamed) {
      EXPECT_NE(violations.front().find("after power-up; the chip needs 20 ms"), std::string::npos)
          << violations.front();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Timings, PtySimulatorStamps,
                         testing::Values(Timing::kInstant, Timing::kWire),
                         [](const testing::TestParamInfo<Timing>& info) {
                           return info.param == Timing::kWire ? "wire" : "instant";
                         });

TEST(PtySimulatorRawLog, ShowsBothDirectionsInOrderWithTimesThatNeverGoBack) {
  PtySimulator sim(Make());
  Host host(sim.SlavePath());
  host.Write({0x01});
  const Bytes first = host.Read(1);
  host.Write({0x00, 0x01, 0x01});
  const Bytes second = host.Read(2);
  sim.Stop(0);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 2u);

  const std::vector<RawByte> log = sim.Snapshot().rawLog;
  // One read takes all three bytes, and their answers follow.
  const std::vector<std::pair<uint8_t, bool>> expected = {
      {0x01, true}, {first[0], false},  {0x00, true},      {0x01, true},
      {0x01, true}, {second[0], false}, {second[1], false}};
  ASSERT_EQ(log.size(), expected.size());
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].value, expected[i].first) << "entry " << i;
    EXPECT_EQ(log[i].fromHost, expected[i].second) << "entry " << i;
    if (i > 0) {
      EXPECT_GE(log[i].time, log[i - 1].time) << "entry " << i;
    }
  }
  EXPECT_EQ(sim.Counts().answers, 3u);
  EXPECT_EQ(sim.Counts().hostBytes, 4u);
}

TEST(PtySimulatorFaults, SplitAnswersLeaveOneByOneWithTheSameBytes) {
  const Bytes request = Concat({kPowerOnInReset, IspReceive()});
  Bytes whole;
  {
    PtySimulator sim(Make());
    Host host(sim.SlavePath());
    host.Write(request);
    whole = host.Read(8);
  }
  PtySimulator sim(Make(Timing::kInstant, 0, FaultKind::kSplitAnswers));
  Host host(sim.SlavePath());
  host.Write(request);
  EXPECT_EQ(host.Read(8), whole);
  sim.Stop(0);
  // A host that reads late gets several at once; the line's own times show them apart.
  const std::vector<double> answers = TimesOf(sim.Snapshot().rawLog).answers;
  ASSERT_EQ(answers.size(), 8u);
  for (size_t i = 1; i < answers.size(); ++i) {
    EXPECT_GE(answers[i] - answers[i - 1], tinysim::kSplitGapMinS - 1e-9) << "answer " << i;
  }
}

TEST(PtySimulatorFaults, DropAfterFailsTheHostsWritesAndFeedsOnlyTheFirstBytes) {
  PtySimulator sim(Make(Timing::kInstant, 0, FaultKind::kDropAfter, 5));
  Host host(sim.SlavePath());
  host.Write({0x01, 0x00, 0x01});
  ASSERT_EQ(host.Read(2).size(), 2u);
  host.Write({0x00, 0x01, 0x01, 0x01});

  int error = 0;
  const auto deadline = Clock::now() + kPatience;
  while (Clock::now() < deadline) {
    const uint8_t more = 0x00;
    if (write(host.fd(), &more, 1) < 0 && errno != EAGAIN) {
      error = errno;
      break;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(error, EIO);
  sim.Stop(0);
  EXPECT_EQ(sim.Snapshot().hostBytes, (Bytes{0x01, 0x00, 0x01, 0x00, 0x01}));
  EXPECT_EQ(sim.Counts().hostBytes, 5u);
  EXPECT_EQ(sim.Snapshot().flash.size(), 2048u) << "snapshots must outlive the line";
}

// The line flips one bit of the N-th answer on its way; the adapter's own answers, as the log
// shows them, stay as they were.
TEST(PtySimulatorFaults, FlipAnswerChangesOnlyThatAnswerAsTheHostGetsIt) {
  constexpr uint32_t kFlipped = 3;
  const Bytes requests = {0x01, 0x41, 0x01, 0x21, 0x01};
  const auto answersOf = [&](FaultKind fault) {
    PtySimulator sim(Make(Timing::kInstant, 0, fault, kFlipped));
    Host host(sim.SlavePath());
    host.Write(requests);
    const Bytes got = host.Read(requests.size());
    sim.Stop(0);
    return got;
  };
  const Bytes plain = answersOf(FaultKind::kNone);
  ASSERT_EQ(plain.size(), requests.size());
  Bytes expected = plain;
  expected[kFlipped - 1] ^= tinysim::kFlippedBit;
  EXPECT_EQ(answersOf(FaultKind::kFlipAnswer), expected);
}

// After N host bytes the board resets as at an open: its bootloader takes what comes next.
TEST(PtySimulatorFaults, ResetAfterRestartsTheBoardsBootAfterThoseBytes) {
  constexpr uint32_t kBootMs = 300;
  Config config = Make(Timing::kInstant, 0, FaultKind::kResetAfter, 2);
  config.bootMs = kBootMs;
  PtySimulator sim(config);
  Host host(sim.SlavePath());
  // Well past the boot of the open, whatever the machine's load.
  std::this_thread::sleep_for(milliseconds(2 * kBootMs));
  host.Write({0x01, 0x01, 0x01});
  EXPECT_EQ(host.Read(3, milliseconds(100)).size(), 2u) << "the third went to the bootloader";
  sim.Stop(0);
  const tinysim::SimState state = sim.Snapshot();
  EXPECT_EQ(state.counts.answers, 2u);
  const auto reset = std::find_if(state.events.begin(), state.events.end(), [](const auto& e) {
    return e.text.starts_with("fault: the board resets");
  });
  EXPECT_NE(reset, state.events.end());
}

// Writes `total` bytes of no-reply pin states in `blockBytes` writes, as fast as the tty takes
// them, until the line has taken all that was written.
struct FloodResult {
  size_t written = 0;
  int refusals = 0;  // writes refused or cut short
};

// With `untilRefused`, writing stops at the first refusal (`total` is then only a bound).
FloodResult Flood(int fd, const PtySimulator& sim, size_t blockBytes, size_t total,
                  milliseconds budget, bool untilRefused = false) {
  FloodResult result;
  const Bytes block(blockBytes, 0x40);
  const auto deadline = Clock::now() + budget;
  const auto writing = [&] {
    return result.written < total && !(untilRefused && result.refusals > 0);
  };
  while (Clock::now() < deadline && (writing() || sim.Counts().hostBytes < result.written)) {
    if (!writing()) {
      std::this_thread::sleep_for(milliseconds(5));
      continue;
    }
    const size_t want = std::min(block.size(), total - result.written);
    const ssize_t n = write(fd, block.data(), want);
    if (n > 0) {
      result.written += static_cast<size_t>(n);
      if (static_cast<size_t>(n) < want) ++result.refusals;
    } else if (n < 0 && errno == EAGAIN) {
      ++result.refusals;
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 10);
    } else {
      ADD_FAILURE() << "write: " << std::strerror(errno);
      break;
    }
  }
  return result;
}

// The longest time between two of `times`, in seconds.
double LongestPause(const std::vector<double>& times) {
  double longest = 0;
  for (size_t i = 1; i < times.size(); ++i) longest = std::max(longest, times[i] - times[i - 1]);
  return longest;
}

// The host writes the way a programmer does: one short stream per call, in a tight loop.
TEST(PtySimulatorFaults, SlowLineRefusesAFastHostYetKeepsTakingAndMakingRoom) {
  PtySimulator sim(Make(Timing::kInstant, 0, FaultKind::kSlowLine));
  Host host(sim.SlavePath());
  // A loaded machine may let the host put kilobytes into the tty before the line can stop it,
  // so the host writes until it is refused; the tty's own buffer refuses it in the end anyway.
  const FloodResult flood =
      Flood(host.fd(), sim, 16, 256 * 1024, milliseconds(60000), /*untilRefused=*/true);
  EXPECT_GT(flood.refusals, 0);
  sim.Stop(0);
  EXPECT_EQ(sim.Counts().hostBytes, flood.written);
  // On the line's own clock it takes a piece every few milliseconds. A careful host gives up
  // after a second without room, so a pause that long would end a real run.
  EXPECT_LT(LongestPause(TimesOf(sim.Snapshot().rawLog).host), 1.0) << "the line stopped taking";
}

TEST(PtySimulatorFaults, SlowLineTakesALargeWriteInTheEnd) {
  PtySimulator sim(Make(Timing::kInstant, 0, FaultKind::kSlowLine));
  Host host(sim.SlavePath());
  constexpr size_t kTotal = 40 * 1024;
  const FloodResult flood = Flood(host.fd(), sim, 4096, kTotal, milliseconds(30000));
  EXPECT_GT(flood.refusals, 0);
  ASSERT_EQ(flood.written, kTotal);
  sim.Stop(0);
  EXPECT_EQ(sim.Counts().hostBytes, kTotal);
}

TEST(PtySimulatorSettings, ShowTheLineSettingsTheHostSetAndThoseItPutBack) {
  PtySimulator sim(Make());
  Host host(sim.SlavePath(), false);
  const termios before = sim.SlaveSettings();
  EXPECT_EQ(before.c_lflag & ECHO, 0u) << "answers would come back as host bytes";

  host.Configure();
  termios during = sim.SlaveSettings();
  EXPECT_EQ(cfgetospeed(&during), B115200);
  EXPECT_EQ(cfgetispeed(&during), B115200);
  EXPECT_EQ(during.c_cflag & (CSIZE | CSTOPB | PARENB | CRTSCTS),
            static_cast<tcflag_t>(CS8 | CSTOPB));
  EXPECT_EQ(during.c_iflag, 0u);
  EXPECT_EQ(during.c_oflag, 0u);
  EXPECT_EQ(during.c_lflag, 0u);

  host.Restore();
  const termios after = sim.SlaveSettings();
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
}

TEST(PtySimulatorSettings, SurviveTheHostClosingTheTty) {
  PtySimulator sim(Make());
  { Host host(sim.SlavePath()); }
  const termios left = sim.SlaveSettings();
  EXPECT_EQ(cfgetospeed(&left), B115200);
  Host again(sim.SlavePath());
  again.Write({0x01});
  EXPECT_EQ(again.Read(1).size(), 1u) << "the line must serve a second open";
}

TEST(PtySimulatorWire, StopWaitsUntilEveryByteHasArrivedAndBeenAnswered) {
  constexpr size_t kRequests = 1000;
  PtySimulator sim(Make(Timing::kWire));
  Host host(sim.SlavePath());
  host.Write(Bytes(kRequests, 0x01));
  sim.Stop(0);
  EXPECT_EQ(sim.Counts().hostBytes, kRequests);
  const std::vector<RawByte> log = sim.Snapshot().rawLog;
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const RawByte& b) { return !b.fromHost; }),
            static_cast<long>(kRequests));
  EXPECT_EQ(host.Read(kRequests).size(), kRequests);
  sim.Stop(0);  // a second stop changes nothing
}

// The times a line model gives the answers to requests that arrived at `requests`. Released all
// at once, it hands out the times it would have handed out piece by piece.
std::vector<double> ModelAnswerTimes(const Config& config, const std::vector<double>& requests) {
  tinysim::LineModel line(config.timing, config.latencyMs, false, config.noiseSeed);
  for (double time : requests) line.QueueAnswer(0x00, time);
  std::vector<tinysim::Released> out;
  line.Release(std::numeric_limits<double>::infinity(), out);
  std::vector<double> times;
  for (const tinysim::Released& answer : out) times.push_back(answer.time);
  return times;
}

struct TimingCase {
  const char* name;
  Config config;
  size_t requests;
  size_t perWrite;  // requests a write carries; the host reads what came between writes
};

void PrintTo(const TimingCase& c, std::ostream* out) { *out << c.name; }

class PtySimulatorTiming : public testing::TestWithParam<TimingCase> {};

// The line model's own tests check its times against the wire and the converter. Here the raw
// log, which shares the serving thread's clock, shows that the simulator lets each answer go at
// the time the model gives it, however late a loaded machine lets either side run.
TEST_P(PtySimulatorTiming, AnswersLeaveWhenTheLineModelLetsThemGo) {
  const TimingCase& c = GetParam();
  PtySimulator sim(c.config);
  Host host(sim.SlavePath());
  size_t sent = 0;
  size_t got = 0;
  const auto deadline = Clock::now() + kPatience;
  while (got < c.requests && Clock::now() < deadline) {
    if (sent < c.requests) {
      const size_t count = std::min(c.perWrite, c.requests - sent);
      host.Write(Bytes(count, 0x01));
      sent += count;
    }
    pollfd p{host.fd(), POLLIN, 0};
    if (poll(&p, 1, 2) > 0) {
      uint8_t buffer[4096];
      const ssize_t n = read(host.fd(), buffer, sizeof buffer);
      if (n > 0) got += static_cast<size_t>(n);
    }
  }
  ASSERT_EQ(got, c.requests);
  sim.Stop(0);

  const LoggedTimes times = TimesOf(sim.Snapshot().rawLog);
  ASSERT_EQ(times.host.size(), c.requests);
  ASSERT_EQ(times.answers.size(), c.requests);
  const std::vector<double> expected = ModelAnswerTimes(c.config, times.host);
  ASSERT_EQ(expected.size(), c.requests);
  size_t wrong = 0;
  for (size_t i = 0; i < c.requests; ++i) {
    if (std::abs(times.answers[i] - expected[i]) > 1e-9 && wrong++ < 5) {
      ADD_FAILURE() << "answer " << i << " at " << times.answers[i] << " s, the model says "
                    << expected[i] << " s";
    }
  }
  EXPECT_EQ(wrong, 0u);
  if (c.config.timing == Timing::kWire) {
    // Reading late spreads the host's bytes out; nothing may pack them closer than the wire.
    for (size_t i = 1; i < times.host.size(); ++i) {
      ASSERT_GE(times.host[i] - times.host[i - 1], tinysim::kByteTimeS - 1e-9) << "byte " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, PtySimulatorTiming,
    testing::Values(
        // Back to back, as long as the transmit buffer holds.
        TimingCase{"wire", Make(Timing::kWire), 2000, 2000},
        // One request at a time: the answers wait for the timer's ticks and go in bursts.
        TimingCase{"latency", Make(Timing::kInstant, 20), 100, 1},
        // A full packet goes before the timer, the rest waits for its tick.
        TimingCase{"full_packet", Make(Timing::kInstant, 1000), 70, 70}),
    [](const testing::TestParamInfo<TimingCase>& info) { return info.param.name; });

TEST(PtySimulatorTrace, RecordsControlValuesInstructionsAndRawBytes) {
  char path[] = "/tmp/tinysim-trace-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  Config config = Make();
  config.tracePath = path;
  {
    PtySimulator sim(config);
    Host host(sim.SlavePath());
    EXPECT_EQ(host.EnterProgramming(), 0x53);
  }  // written at destruction
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  unlink(path);
  const std::string trace = text.str();
  EXPECT_NE(trace.find("tinysim trace: ATtiny2313, instant timing"), std::string::npos) << trace;
  EXPECT_NE(trace.find("control   14: power on, RESET low\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("isp       ac 53 00 00 -> "), std::string::npos) << trace;
  EXPECT_NE(trace.find("Programming Enable"), std::string::npos) << trace;
  EXPECT_NE(trace.find("host      0e 00\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("adapter   "), std::string::npos) << trace;
  EXPECT_NE(trace.find("end: 66 host bytes, 16 answers, 0 violations\n"), std::string::npos)
      << trace;
}

}  // namespace
