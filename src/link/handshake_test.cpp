// SPDX-License-Identifier: GPL-3.0-or-later
#include "link/handshake.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "adapter/wire.h"
#include "sim/config.h"
#include "tests/support/link_test_support.h"

namespace {

namespace wire = tinyburn::wire;
using tbtest::SimLine;
using Bytes = std::vector<uint8_t>;

const Bytes kProbeBytes = {wire::kProbeQuiet, wire::kProbeRequest};

// Over many noise seeds the built-in adapter's answer bits carry the first mark now and then;
// it is never taken as ours, and without the mark nothing beyond the probe goes out.
TEST(Handshake, TheBuiltInAdapterIsNeverOursWhateverItsNoise) {
  uint32_t handshakes = 0;
  for (uint64_t seed = 1; seed <= 48; ++seed) {
    SCOPED_TRACE(seed);
    tinysim::Config config;
    config.noiseSeed = seed;
    SimLine line(config);
    tinyburn::SerialLink& link = tinyburn::ProcessLink(line.port());
    ASSERT_TRUE(link.Probe());
    const bool marked = (link.ProbeAnswer() & wire::kMarkBits) == wire::kMarks[0];
    EXPECT_FALSE(tinyburn::AdapterIsOurs(link));
    EXPECT_EQ(link.RepliesHeld(), 0u) << "every handshake answer is taken";
    Bytes expected = kProbeBytes;
    if (marked) {
      ++handshakes;
      expected.insert(expected.end(), wire::kHandshake, wire::kHandshake + wire::kHandshakeLength);
    }
    EXPECT_EQ(line.HostBytes(), expected);
  }
  // Otherwise the seeds above would not show the handshake against noise at all.
  EXPECT_GT(handshakes, 0u);
}

// A plain adapter whose lines happen to read as the first mark, always: it answers every
// request with the same byte.
class FixedReadingAdapter {
 public:
  explicit FixedReadingAdapter(uint8_t reading) : reading_(reading) {
    port_ = open(terminal_.path().c_str(), O_RDWR | O_NONBLOCK);
    tinyburn::ProcessLink(port_).Configure();
    tinyburn::ProcessLink().ForgetReplies();
    thread_ = std::thread([this] { Serve(); });
  }
  ~FixedReadingAdapter() {
    Stop();
    close(port_);
  }
  FixedReadingAdapter(const FixedReadingAdapter&) = delete;
  FixedReadingAdapter& operator=(const FixedReadingAdapter&) = delete;

  int32_t port() const { return port_; }
  // Stops serving; what the host sent.
  Bytes Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd input{terminal_.master(), POLLIN, 0};
      if (poll(&input, 1, 10) <= 0) continue;
      uint8_t bytes[256];
      const ssize_t got = read(terminal_.master(), bytes, sizeof bytes);
      for (ssize_t i = 0; i < got; ++i) {
        received_.push_back(bytes[i]);
        const bool control = (bytes[i] & wire::kControlFlag) != 0;
        if (!control && (bytes[i] & wire::kReplyRequest) != 0 &&
            write(terminal_.master(), &reading_, 1) != 1) {
          return;
        }
      }
    }
  }

  tbtest::PseudoTerminal terminal_{};
  int32_t port_ = -1;
  uint8_t reading_;
  Bytes received_;  // the test reads it only once the thread has stopped
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(Handshake, AFixedReadingWithTheFirstMarkSeesOnlyIdleLinesAndIsNotOurs) {
  const auto reading = static_cast<uint8_t>(wire::kLine6 | wire::kLine5 | wire::kMarks[0]);
  FixedReadingAdapter adapter(reading);
  tinyburn::SerialLink& link = tinyburn::ProcessLink(adapter.port());
  ASSERT_TRUE(link.Probe());
  EXPECT_FALSE(tinyburn::AdapterIsOurs(link));
  EXPECT_EQ(link.RepliesHeld(), 0u) << "every handshake answer is taken";
  const Bytes received = adapter.Stop();
  Bytes expected = kProbeBytes;
  expected.insert(expected.end(), wire::kHandshake, wire::kHandshake + wire::kHandshakeLength);
  EXPECT_EQ(received, expected);
  for (const uint8_t byte : received) {
    EXPECT_EQ(byte & (wire::kLineBits | wire::kControlFlag), 0) << "every line low, no control";
  }
}

}  // namespace
