// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/write_all.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

namespace tinyburn {
namespace {

std::span<const std::byte> Bytes(const std::string& text) { return std::as_bytes(std::span(text)); }

// Distinct bytes, so that a piece lost, doubled or out of order shows.
std::string Pattern(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return text;
}

// A pipe; writes to it block unless made non-blocking.
class Pipe {
 public:
  Pipe() {
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    read_ = ends[0];
    write_ = ends[1];
  }
  ~Pipe() {
    CloseReader();
    CloseWriter();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int writer() const { return write_; }
  void MakeWriterNonBlocking() { fcntl(write_, F_SETFL, fcntl(write_, F_GETFL) | O_NONBLOCK); }

  // Fills the non-blocking pipe to the last byte; returns what went in.
  std::string Fill() {
    std::string filler;
    for (const char x = '.'; write(write_, &x, 1) == 1;) filler += x;
    EXPECT_EQ(errno, EAGAIN);
    return filler;
  }

  std::string Read(size_t count) {
    std::string text;
    char buffer[4096];
    while (text.size() < count) {
      const ssize_t got = read(read_, buffer, std::min(sizeof buffer, count - text.size()));
      if (got <= 0) break;
      text.append(buffer, static_cast<size_t>(got));
    }
    return text;
  }

  // Everything the pipe holds once the writer is closed.
  std::string ReadToEnd() {
    CloseWriter();
    return Read(std::string::npos);
  }

  void CloseReader() {
    if (read_ >= 0) close(read_);
    read_ = -1;
  }
  void CloseWriter() {
    if (write_ >= 0) close(write_);
    write_ = -1;
  }

 private:
  int read_ = -1;
  int write_ = -1;
};

class FullDescriptorNobodyReads : public testing::TestWithParam<int> {};

// A writer that does not wait, or waits a bounded time, gets back from a full descriptor with
// nothing written and EAGAIN, as the console's callers need to tell a stuck terminal.
TEST_P(FullDescriptorNobodyReads, GivesUpWithNothingWritten) {
  Pipe line;
  line.MakeWriterNonBlocking();
  const std::string filler = line.Fill();
  errno = 0;
  EXPECT_EQ(WriteAll(line.writer(), Bytes("more"), GetParam()), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(line.ReadToEnd(), filler);
}

INSTANTIATE_TEST_SUITE_P(Waits, FullDescriptorNobodyReads, testing::Values(kWriteNoWaitMs, 20),
                         [](const auto& info) {
                           return info.param == kWriteNoWaitMs ? std::string("NoWait")
                                                               : std::string("Bounded");
                         });

// Room for part of the bytes: the count that went in comes back, and it is the front of them.
TEST(WriteAll, ReportsThePartThatFitWithoutWaiting) {
  Pipe line;
  line.MakeWriterNonBlocking();
  const std::string filler = line.Fill();
  const size_t freed = 8192;
  ASSERT_EQ(line.Read(freed), filler.substr(0, freed));
  const std::string data = Pattern(3 * freed);
  const ssize_t written = WriteAll(line.writer(), Bytes(data), kWriteNoWaitMs);
  ASSERT_GT(written, 0);
  ASSERT_LT(written, static_cast<ssize_t>(data.size()));
  EXPECT_TRUE(line.ReadToEnd() ==
              filler.substr(freed) + data.substr(0, static_cast<size_t>(written)));
}

// Waiting as long as it takes, a writer to a full descriptor whose reader comes late gets all of
// its bytes through, in order, past many partial writes.
TEST(WriteAll, WaitsForALateReaderAndLosesNothing) {
  Pipe line;
  line.MakeWriterNonBlocking();
  const std::string filler = line.Fill();
  const std::string data = Pattern(filler.size() * 4 + 123);
  std::atomic<bool> started = false;
  std::string got;
  std::thread reader([&] {
    while (!started) std::this_thread::yield();
    // Late enough that the writer has met the full pipe.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    got = line.Read(filler.size() + data.size());
  });
  started = true;
  EXPECT_EQ(WriteAll(line.writer(), Bytes(data), kWriteWaitForeverMs),
            static_cast<ssize_t>(data.size()));
  line.CloseWriter();
  reader.join();
  EXPECT_TRUE(got == filler + data) << "the bytes differ from what was written";
}

// A descriptor whose reader is gone fails the write however long the writer would wait.
TEST(WriteAll, ReaderGoneEndsEvenAnUnboundedWait) {
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  Pipe line;
  line.MakeWriterNonBlocking();
  line.Fill();
  line.CloseReader();
  errno = 0;
  EXPECT_EQ(WriteAll(line.writer(), Bytes("more"), kWriteWaitForeverMs), -1);
  EXPECT_EQ(errno, EPIPE);
  std::signal(SIGPIPE, previous);
}

std::atomic<int> signalsTaken = 0;
void TakeSignal(int) { ++signalsTaken; }

// A blocking write that signals cut short, with nothing or part written, is taken up again where
// it stopped.
TEST(WriteAll, GoesOnAfterSignalsCutTheWriteShort) {
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = TakeSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the write returns early
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  signalsTaken = 0;

  Pipe line;
  const std::string data = Pattern(256 * 1024);
  const pthread_t writer = pthread_self();
  std::atomic<bool> done = false;
  std::string got;
  std::thread reader([&] {
    // Signals while the writer is blocked on the full pipe, then room, a piece at a time.
    for (int round = 0; round < 40 && !done; ++round) {
      pthread_kill(writer, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (round % 4 == 3) got += line.Read(16 * 1024);
    }
    got += line.Read(data.size() - got.size());
  });
  const ssize_t written = WriteAll(line.writer(), Bytes(data), kWriteWaitForeverMs);
  done = true;
  line.CloseWriter();  // a write that stopped early must not leave the reader waiting
  reader.join();
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(written, static_cast<ssize_t>(data.size()));
  EXPECT_GT(signalsTaken.load(), 0);
  EXPECT_TRUE(got == data) << "the bytes differ from what was written";
}

TEST(WriteAll, NothingToWriteWritesNothing) {
  Pipe line;
  EXPECT_EQ(WriteAll(line.writer(), {}, kWriteNoWaitMs), 0);
  EXPECT_EQ(line.ReadToEnd(), "");
}

}  // namespace
}  // namespace tinyburn
