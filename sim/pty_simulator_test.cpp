// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/pty_simulator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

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

Config Make(Timing timing = Timing::Instant, uint32_t latencyMs = 0,
            FaultKind fault = FaultKind::None, uint32_t count = 0) {
  Config config;
  config.chip = tinysim::ChipKind::Tiny2313;
  config.timing = timing;
  config.latencyMs = latencyMs;
  config.fault.kind = fault;
  config.fault.count = count;
  return config;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

TEST(PtySimulatorProbe, ZeroDrawsNoAnswerAndOneDrawsExactlyOne) {
  PtySimulator sim(Make());
  Host host(sim.SlavePath());
  host.Write({0x00});
  EXPECT_TRUE(host.Read(1, milliseconds(50)).empty());
  host.Write({0x01});
  EXPECT_EQ(host.Read(1).size(), 1u);
  EXPECT_TRUE(host.Read(1, milliseconds(50)).empty()) << "a second answer to one request";
  sim.Stop(0);
  EXPECT_EQ(sim.HostBytes(), (Bytes{0x00, 0x01}));
}

// A board that resets when its tty is opened: what comes soon after each open is lost, and
// what comes once its bootloader has ended is answered. Every open resets it again.
TEST(PtySimulatorBoot, SwallowsTheBytesOfItsFirstMillisecondsAfterEachOpen) {
  constexpr uint32_t kBootMs = 200;
  Config config = Make();
  config.bootMs = kBootMs;
  PtySimulator sim(config);
  for (int open = 0; open < 2; ++open) {
    SCOPED_TRACE(open == 0 ? "first open" : "second open");
    Host host(sim.SlavePath());
    host.Write({0x01});
    EXPECT_TRUE(host.Read(1, milliseconds(100)).empty()) << "answered in the bootloader";
    // Well past the boot time: whatever the machine's load, this request comes after it.
    std::this_thread::sleep_for(milliseconds(2 * kBootMs));
    host.Write({0x01});
    EXPECT_EQ(host.Read(1).size(), 1u);
  }
  sim.Stop(0);
  EXPECT_EQ(sim.HostBytes(), (Bytes{0x01, 0x01, 0x01, 0x01}));
  EXPECT_EQ(sim.AnswerCount(), 2u);
  size_t resets = 0;
  for (const tinysim::Event& event : sim.Events()) {
    resets += event.text.starts_with("tty opened: the board resets") ? 1 : 0;
  }
  EXPECT_EQ(resets, 2u);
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
  EXPECT_TRUE(sim.Violations().empty()) << sim.Violations().front();
  EXPECT_EQ(sim.HostByteCount(), 2u + 4 * 16 + 4 * 16);
}

INSTANTIATE_TEST_SUITE_P(
    Timings, PtySimulatorLines,
    testing::Values(LineCase{"instant", Make()}, LineCase{"wire", Make(Timing::Wire)},
                    LineCase{"latency", Make(Timing::Instant, 16)},
                    LineCase{"wire_latency", Make(Timing::Wire, 4)},
                    LineCase{"split", Make(Timing::Instant, 0, FaultKind::SplitAnswers)},
                    LineCase{"slow", Make(Timing::Instant, 0, FaultKind::SlowLine)}),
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

    std::vector<RawByte> log = sim.RawLog();
    log.erase(std::remove_if(log.begin(), log.end(), [](const RawByte& b) { return !b.fromHost; }),
              log.end());
    ASSERT_EQ(log.size(), 4u + 4 * 16);
    for (const RawByte& b : log) EXPECT_LE(b.earliest, b.time);
    // The simulator ran during the idle time and found the tty empty.
    EXPECT_GE(log[2].earliest, log[1].time);
    EXPECT_GE(log[2].time - log[0].earliest, kIdleMs * 1e-3);
    // Power came on with byte 2; Programming Enable's first clock edge is byte 5.
    const double widest = log[5].time - log[2].earliest;
    const std::vector<std::string> violations = sim.Violations();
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
                         testing::Values(Timing::Instant, Timing::Wire),
                         [](const testing::TestParamInfo<Timing>& info) {
                           return info.param == Timing::Wire ? "wire" : "instant";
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

  const std::vector<RawByte> log = sim.RawLog();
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
  EXPECT_EQ(sim.AnswerCount(), 3u);
  EXPECT_EQ(sim.HostByteCount(), 4u);
}

// How the host's reads fall depends on when it gets to run; the raw log shows how the answers
// left the adapter.
TEST(PtySimulatorFaults, SplitAnswersLeaveOneByOneWithGapsAndTheSameBytes) {
  const Bytes request = Concat({kPowerOnInReset, IspReceive()});
  Bytes whole;
  {
    PtySimulator sim(Make());
    Host host(sim.SlavePath());
    host.Write(request);
    whole = host.Read(8);
  }
  PtySimulator sim(Make(Timing::Instant, 0, FaultKind::SplitAnswers));
  Host host(sim.SlavePath());
  host.Write(request);
  const std::vector<Bytes> reads = host.Reads(8);
  Bytes joined;
  for (const Bytes& part : reads) joined.insert(joined.end(), part.begin(), part.end());
  EXPECT_EQ(joined, whole);
  sim.Stop(0);
  std::vector<double> times;
  for (const RawByte& b : sim.RawLog()) {
    if (!b.fromHost) times.push_back(b.time);
  }
  ASSERT_EQ(times.size(), 8u);
  for (size_t i = 1; i < times.size(); ++i) {
    EXPECT_GE(times[i] - times[i - 1], tinysim::kSplitGapMinS * 0.999) << "answer " << i;
  }
}

TEST(PtySimulatorFaults, DropAfterFailsTheHostsWritesAndFeedsOnlyTheFirstBytes) {
  PtySimulator sim(Make(Timing::Instant, 0, FaultKind::DropAfter, 5));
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
  EXPECT_EQ(sim.HostBytes(), (Bytes{0x01, 0x00, 0x01, 0x00, 0x01}));
  EXPECT_EQ(sim.HostByteCount(), 5u);
  EXPECT_EQ(sim.Flash().size(), 2048u) << "snapshots must outlive the line";
}

// Writes `total` bytes of no-reply pin states in `blockBytes` writes, as fast as the tty takes
// them, and watches how the line keeps up.
struct FloodResult {
  size_t written = 0;
  int refusals = 0;           // writes refused or cut short
  double longestWaitMs = 0;   // the longest time without room for the next write
  double longestStillMs = 0;  // the longest time the line took nothing while bytes waited
};

// With `untilRefused`, writing stops at the first refusal (`total` is then only a bound).
FloodResult Flood(int fd, const PtySimulator& sim, size_t blockBytes, size_t total,
                  milliseconds budget, bool untilRefused = false) {
  FloodResult result;
  const Bytes block(blockBytes, 0x40);
  const auto deadline = Clock::now() + budget;
  auto lastRoom = Clock::now();
  auto lastTaken = Clock::now();
  uint64_t taken = 0;
  const auto writing = [&] {
    return result.written < total && !(untilRefused && result.refusals > 0);
  };
  while (Clock::now() < deadline && (writing() || taken < result.written)) {
    if (writing()) {
      const size_t want = std::min(block.size(), total - result.written);
      const ssize_t n = write(fd, block.data(), want);
      if (n > 0) {
        result.written += static_cast<size_t>(n);
        result.longestWaitMs = std::max(result.longestWaitMs, Ms(Clock::now() - lastRoom));
        lastRoom = Clock::now();
        if (static_cast<size_t>(n) < want) ++result.refusals;
      } else if (n < 0 && errno == EAGAIN) {
        ++result.refusals;
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 10);
      } else {
        ADD_FAILURE() << "write: " << std::strerror(errno);
        break;
      }
    } else {
      std::this_thread::sleep_for(milliseconds(5));
    }
    const uint64_t now = sim.HostByteCount();
    if (now != taken) {
      taken = now;
      lastTaken = Clock::now();
    } else if (taken < result.written) {
      result.longestStillMs = std::max(result.longestStillMs, Ms(Clock::now() - lastTaken));
    }
  }
  return result;
}

// The host writes the way a programmer does: one short stream per call, in a tight loop.
TEST(PtySimulatorFaults, SlowLineRefusesAFastHostYetKeepsTakingAndMakingRoom) {
  PtySimulator sim(Make(Timing::Instant, 0, FaultKind::SlowLine));
  Host host(sim.SlavePath());
  // A loaded machine may let the host put kilobytes into the tty before the line can stop it,
  // so the host writes until it is refused; the tty's own buffer refuses it in the end anyway.
  const FloodResult flood =
      Flood(host.fd(), sim, 16, 256 * 1024, milliseconds(60000), /*untilRefused=*/true);
  EXPECT_EQ(sim.HostByteCount(), flood.written);
  EXPECT_GT(flood.refusals, 0);
  // Generous bounds: a careful host gives up after a second without room.
  EXPECT_LT(flood.longestWaitMs, 1000.0);
  EXPECT_LT(flood.longestStillMs, 250.0) << "the line must take something every tenth of a second";
}

TEST(PtySimulatorFaults, SlowLineTakesALargeWriteInTheEnd) {
  PtySimulator sim(Make(Timing::Instant, 0, FaultKind::SlowLine));
  Host host(sim.SlavePath());
  constexpr size_t kTotal = 40 * 1024;
  const FloodResult flood = Flood(host.fd(), sim, 4096, kTotal, milliseconds(30000));
  EXPECT_GT(flood.refusals, 0);
  ASSERT_EQ(flood.written, kTotal);
  sim.Stop(0);
  EXPECT_EQ(sim.HostByteCount(), kTotal);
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

TEST(PtySimulatorWire, TakesElevenBitTimesAByte) {
  constexpr size_t kRequests = 2000;
  PtySimulator sim(Make(Timing::Wire));
  Host host(sim.SlavePath());
  const auto start = Clock::now();
  host.Write(Bytes(kRequests, 0x01));
  const Bytes answers = host.Read(kRequests);
  const double elapsedMs = Ms(Clock::now() - start);
  ASSERT_EQ(answers.size(), kRequests);
  const double expectedMs = (kRequests + 1) * 11 * 1000.0 / 115200;
  EXPECT_GT(elapsedMs, expectedMs * 0.9);
  EXPECT_LT(elapsedMs, expectedMs * 1.1);
}

TEST(PtySimulatorWire, StopWaitsUntilEveryByteHasArrivedAndBeenAnswered) {
  constexpr size_t kRequests = 1000;
  PtySimulator sim(Make(Timing::Wire));
  Host host(sim.SlavePath());
  host.Write(Bytes(kRequests, 0x01));
  sim.Stop(0);
  EXPECT_EQ(sim.HostByteCount(), kRequests);
  const std::vector<RawByte> log = sim.RawLog();
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const RawByte& b) { return !b.fromHost; }),
            static_cast<long>(kRequests));
  EXPECT_EQ(host.Read(kRequests).size(), kRequests);
  sim.Stop(0);  // a second stop changes nothing
}

// Start times of the groups of reads that came closer together than `gapMs`.
std::vector<double> Bursts(const std::vector<std::pair<double, size_t>>& reads, double gapMs) {
  std::vector<double> starts;
  double last = -1e9;
  for (const auto& [time, size] : reads) {
    if (time - last > gapMs) starts.push_back(time);
    last = time;
  }
  return starts;
}

TEST(PtySimulatorLatency, AnswersComeInBurstsOneLatencyApart) {
  constexpr uint32_t kLatencyMs = 20;
  PtySimulator sim(Make(Timing::Instant, kLatencyMs));
  Host host(sim.SlavePath());
  std::vector<std::pair<double, size_t>> reads;
  const auto start = Clock::now();
  size_t got = 0;
  constexpr size_t kRequests = 100;
  for (size_t sent = 0;
       sent < kRequests || (got < kRequests && Clock::now() - start < kPatience);) {
    if (sent < kRequests) {
      host.Write({0x01});
      ++sent;
    }
    pollfd p{host.fd(), POLLIN, 0};
    if (poll(&p, 1, 2) > 0) {
      uint8_t buffer[256];
      const ssize_t n = read(host.fd(), buffer, sizeof buffer);
      if (n > 0) {
        reads.emplace_back(Ms(Clock::now() - start), static_cast<size_t>(n));
        got += static_cast<size_t>(n);
      }
    }
  }
  ASSERT_EQ(got, kRequests);
  const std::vector<double> bursts = Bursts(reads, 5.0);
  ASSERT_GE(bursts.size(), 3u);
  for (size_t i = 1; i < bursts.size(); ++i) {
    EXPECT_GT(bursts[i] - bursts[i - 1], kLatencyMs * 0.6) << "burst " << i;
  }
  EXPECT_GE(kRequests / bursts.size(), 5u) << "answers were not held back";
}

TEST(PtySimulatorLatency, AFullPacketGoesOutBeforeTheTimer) {
  PtySimulator sim(Make(Timing::Instant, 1000));
  Host host(sim.SlavePath());
  host.Write(Bytes(70, 0x01));
  EXPECT_EQ(host.Read(70, milliseconds(500)).size(), 62u);
  EXPECT_EQ(host.Read(8).size(), 8u);
}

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
