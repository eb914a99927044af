// SPDX-License-Identifier: GPL-3.0-or-later
#include "link/serial_port.h"

#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>

#include "adapter/wire.h"
#include "host/console.h"
#include "host/interrupt.h"
#include "link/link_messages.h"

namespace tinyburn {

namespace {

namespace msg = link_messages;

using Clock = SerialLink::Clock;
using std::chrono::microseconds;

constexpr int64_t kLineBaud = wire::kBaudRate;
constexpr speed_t kLineSpeed = B115200;  // kLineBaud as the terminal interface spells it
static_assert(wire::kBaudRate == 115200 && wire::kDataBits == 8 && wire::kStopBits == 2,
              "the terminal settings below spell out the wire's");
constexpr tcflag_t kControlFlags = CS8 | CSTOPB | CREAD | CLOCAL;

// The time-out is as long as 1001 empty reads with a 500 microsecond pause after each would
// take; the reads themselves are made only when an answer can be there.
constexpr uint32_t kReceiveAttempts = 1001;
constexpr microseconds kReceivePauseUs{500};
constexpr microseconds kReceiveTimeoutUs = kReceivePauseUs * kReceiveAttempts;

constexpr microseconds kProbeQuietPauseUs{50000};
constexpr uint32_t kProbeAttempts = 100;
constexpr microseconds kProbePauseUs{1000};
// After a single answer byte, how long a second one may still come and show a double answer:
// a pseudo-terminal or a USB converter can hand on two bytes sent together a few milliseconds
// apart, and one quiet wait per run costs nothing.
constexpr microseconds kProbeSecondAnswerUs{10000};
// A board that resets when its tty is opened (an Uno or a Nano with its bootloader) swallows what
// comes in its first second or so and then starts the adapter; a silent probe is repeated until
// this long after the first one began. A probe takes some 150 ms, and none starts that would
// end later.
constexpr std::chrono::milliseconds kProbeRetryWindowMs{2500};
constexpr std::chrono::milliseconds kProbeLengthMs{160};
// A run killed in the middle of a transfer leaves its requests on the line, and their answers
// keep coming for a while (some 100 ms of them, back to back or in a USB converter's batches at
// most 16 ms apart): the probe waits for this much silence first, but no longer than the limit,
// so that a line that never stops talking fails the probe.
constexpr std::chrono::milliseconds kQuietBeforeProbeMs{50};
constexpr std::chrono::milliseconds kQuietWaitLimitMs{1000};

// A tty holds at most some 64 KB of input; a drain that reads far more faces a line that talks
// as fast as it is read (or no tty at all) and gives up instead of reading forever.
constexpr std::size_t kDrainLimitBytes = 256 * 1024;

// How long the line may take no byte at all before it counts as lost.
constexpr std::chrono::milliseconds kWriteStallLimitMs{1000};

// One byte on the line: a start bit, 8 data bits and 2 stop bits.
constexpr std::chrono::nanoseconds kByteTimeNs{11 * 1000000000LL / kLineBaud};

// A read that fails this way, or a hung-up tty, means the adapter is no longer there: a USB
// converter that was pulled out, a line whose other end closed.
bool LineGone(ssize_t got, int32_t port) {
  if (got < 0) return errno == EIO || errno == ENXIO || errno == ENODEV;
  pollfd watch{port, POLLIN, 0};
  return got == 0 && poll(&watch, 1, 0) > 0 && (watch.revents & POLLHUP) != 0;
}

// One read of whatever is pending; 0 or less means nothing was there.
ssize_t ReadPending(int32_t port, std::span<uint8_t> buffer) {
  for (;;) {
    const ssize_t got = read(port, buffer.data(), buffer.size());
    if (got >= 0 || errno != EINTR) return got;
  }
}

timespec ToTimespec(Clock::duration duration) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
  return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// Every pause is a safe point for a signal, also when the signal cuts it short.
void SleepUntil(Clock::time_point deadline) {
  for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
    CheckInterrupt();
    const timespec rest = ToTimespec(deadline - now);
    nanosleep(&rest, nullptr);
  }
}

// Waits at most the pause for input, so that an answer is taken as soon as it arrives.
// Returns early only when there is something to read.
void WaitForInput(int32_t port, microseconds pause) {
  const auto deadline = Clock::now() + pause;
  for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
    const timespec rest = ToTimespec(deadline - now);
    pollfd watch{port, POLLIN, 0};
    const int ready = ppoll(&watch, 1, &rest, nullptr);
    if (ready == 0) return;
    if (ready < 0 && errno == EINTR) continue;
    if (ready > 0 && (watch.revents & POLLIN) != 0 &&
        (watch.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0) {
      return;
    }
    // A hung-up or broken line reports itself at once on every poll; sleeping out the pause
    // keeps the attempt count worth its time, so the time-out still takes its half second.
    SleepUntil(deadline);
    return;
  }
}

uint32_t BytesPending(int32_t port) {
  int pending = 0;
  return ioctl(port, FIONREAD, &pending) == 0 && pending > 0 ? static_cast<uint32_t>(pending) : 0;
}

// Waits until the tty can take more bytes; false when the line counts as lost (at the deadline).
bool WaitForRoom(int32_t port, Clock::time_point deadline) {
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return false;
    const auto rest = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    pollfd watch{port, POLLOUT, 0};
    const int ready = poll(&watch, 1, static_cast<int>(rest.count()));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    if ((watch.revents & POLLOUT) != 0) return true;
    if ((watch.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
  }
}

// A driver may adjust control bits it has no use for; these decide what goes over the wire.
constexpr tcflag_t kFramingFlags = CSIZE | CSTOPB | PARENB | CRTSCTS | CREAD | CLOCAL;

bool SameLineSettings(const termios& got, const termios& wanted) {
  return got.c_iflag == wanted.c_iflag && got.c_oflag == wanted.c_oflag &&
         got.c_lflag == wanted.c_lflag &&
         (got.c_cflag & kFramingFlags) == (wanted.c_cflag & kFramingFlags) &&
         cfgetispeed(&got) == cfgetispeed(&wanted) && cfgetospeed(&got) == cfgetospeed(&wanted);
}

SerialLink processLink;

}  // namespace

std::array<uint8_t, kReceiveBufferSize>& receiveBuffer = processLink.receiveBuffer;
uint32_t& receiveCount = processLink.receiveCount;
uint32_t& receivePosition = processLink.receivePosition;
uint64_t& writeCalls = processLink.writeCalls;

SerialLink& ProcessLink() { return processLink; }

SerialLink& ProcessLink(int32_t port) {
  processLink.Attach(port);
  return processLink;
}

// Waits until a read can deliver something, at most until `deadline`. While awaited answers
// cannot all have crossed the line yet, the first of them does not end the wait: waking for
// each answer byte costs more CPU than all the rest of a run. A line faster than its speed (a
// pseudo-terminal) shows all of them at once and is read at once.
void SerialLink::WaitForReplies(Clock::time_point deadline) {
  const auto now = Clock::now();
  const bool early = repliesAwaited_ > 0 && now < repliesDueAt_;
  const auto until = early ? std::min(repliesDueAt_, deadline) : deadline;
  WaitForInput(port_, std::chrono::ceil<microseconds>(until - now));
  if (early && Clock::now() < until && BytesPending(port_) < repliesAwaited_) SleepUntil(until);
}

uint8_t SerialLink::HandOut() {
  if (repliesAwaited_ > 0) --repliesAwaited_;
  return receiveBuffer[receivePosition++];
}

// A USB serial converter holds answers for its latency timer (16 ms by default) unless its
// driver is in low-latency mode; an ordinary user may set that flag. On a tty that is no serial
// device the query fails, and nothing changes: no message, and errno as it was.
void SerialLink::RequestLowLatency() {
  const int savedErrno = errno;
  serial_struct serial{};
  if (ioctl(port_, TIOCGSERIAL, &serial) == 0 && (serial.flags & ASYNC_LOW_LATENCY) == 0) {
    serial.flags |= ASYNC_LOW_LATENCY;
    lowLatencySet_ = ioctl(port_, TIOCSSERIAL, &serial) == 0;
  }
  errno = savedErrno;
}

void SerialLink::RestoreLatency() {
  if (!lowLatencySet_) return;
  const int savedErrno = errno;
  serial_struct serial{};
  if (ioctl(port_, TIOCGSERIAL, &serial) == 0) {
    serial.flags &= ~ASYNC_LOW_LATENCY;
    ioctl(port_, TIOCSSERIAL, &serial);
  }
  lowLatencySet_ = false;
  errno = savedErrno;
}

// Takes what the line brings until it has been quiet for kQuietBeforeProbeMs, or the limit.
void SerialLink::AwaitQuietLine() {
  const auto limit = Clock::now() + kQuietWaitLimitMs;
  std::array<uint8_t, kReceiveBufferSize> scratch;
  for (;;) {
    CheckInterrupt();
    DrainInput();
    const auto now = Clock::now();
    const auto quietUntil = std::min(now + kQuietBeforeProbeMs, limit);
    if (now >= quietUntil) return;
    WaitForInput(port_, std::chrono::ceil<microseconds>(quietUntil - now));
    if (ReadPending(port_, scratch) <= 0 && Clock::now() >= quietUntil) return;
  }
}

SerialLink::ProbeOutcome SerialLink::ProbeOnce() {
  if (!DrainInput()) return ProbeOutcome::kWrong;
  SendBytes(std::array{wire::kProbeQuiet});
  SleepUntil(Clock::now() + kProbeQuietPauseUs);
  std::array<uint8_t, kReceiveBufferSize> scratch;
  // Anything now is an answer to a byte that asks for none: an echoing line or no adapter.
  if (ReadPending(port_, scratch) > 0) return ProbeOutcome::kWrong;

  SendBytes(std::array{wire::kProbeRequest});
  bool heard = false;
  for (uint32_t attempt = 0; attempt < kProbeAttempts; ++attempt) {
    const ssize_t got = ReadPending(port_, scratch);
    if (got == 1) {
      probeAnswer_ = scratch[0];
      // Reading as soon as the first byte is in could split a double answer over two reads;
      // a second byte within the quiet window fails the try as a read of two would.
      WaitForInput(port_, kProbeSecondAnswerUs);
      if (ReadPending(port_, scratch) <= 0) return ProbeOutcome::kAnswered;
    }
    heard = heard || got > 0;
    WaitForInput(port_, kProbePauseUs);
  }
  return heard ? ProbeOutcome::kWrong : ProbeOutcome::kSilent;
}

bool SerialLink::DrainInput() {
  std::array<uint8_t, kReceiveBufferSize> scratch;
  for (std::size_t discarded = 0; discarded < kDrainLimitBytes;) {
    const ssize_t got = ReadPending(port_, scratch);
    if (got <= 0) return true;
    discarded += static_cast<std::size_t>(got);
  }
  return false;
}

void SerialLink::Configure() {
  if (tcgetattr(port_, &savedSettings_) != 0) Fail(msg::kSettingsFailure);
  termios settings = savedSettings_;
  settings.c_iflag = 0;
  settings.c_oflag = 0;
  settings.c_lflag = 0;
  settings.c_cflag = kControlFlags;
  cfsetospeed(&settings, kLineSpeed);
  cfsetispeed(&settings, kLineSpeed);
  // The flush waits for output still on its way, and a signal may cut that wait short.
  int result;
  while ((result = tcsetattr(port_, TCSAFLUSH, &settings)) != 0 && errno == EINTR) {
    CheckInterrupt();
  }
  // tcsetattr succeeds when any one of the changes took, so what the line got is read back:
  // bytes at another speed or framing would reach the adapter as garbage.
  termios taken{};
  if (result != 0 || tcgetattr(port_, &taken) != 0 || !SameLineSettings(taken, settings)) {
    tcsetattr(port_, TCSANOW, &savedSettings_);
    Fail(msg::kSettingsFailure);
  }
  RequestLowLatency();
}

void SerialLink::Restore() {
  tcsetattr(port_, TCSANOW, &savedSettings_);
  RestoreLatency();
}

uint8_t SerialLink::ReceiveByte() {
  uint8_t byte = 0;
  if (!ReceiveByteBy(Clock::now() + kReceiveTimeoutUs, byte)) Fail(msg::kReceiveTimeout);
  return byte;
}

bool SerialLink::ReceiveByteBy(Clock::time_point deadline, uint8_t& byte) {
  if (receivePosition < receiveCount) {
    byte = HandOut();
    return true;
  }
  for (;;) {
    const ssize_t got = ReadPending(port_, receiveBuffer);
    if (got > 0) {
      // An answer means its request has crossed the line, and with it every byte before it; a
      // line faster than the estimate (a pseudo-terminal) must not hold up the next pause.
      const auto now = Clock::now();
      lineFreeAt_ = std::min(lineFreeAt_, now);
      if (repliesAwaited_ > 0 && static_cast<uint32_t>(got) >= repliesAwaited_) {
        wireFreeAt_ = std::min(wireFreeAt_, now + kByteTimeNs * (int64_t{awaitedBytesBehind_} - 1));
      }
      receiveCount = static_cast<uint32_t>(got);
      receivePosition = 0;
      byte = HandOut();
      return true;
    }
    if (LineGone(got, port_)) {
      // A run ending after a signal must still put the tty's settings back: no byte comes.
      if (EndingAfterInterrupt()) return false;
      CheckInterrupt();  // a signal that came first still decides how the run ends
      Fail(msg::kAdapterGone);
    }
    if (Clock::now() >= deadline) return false;
    WaitForReplies(deadline);
  }
}

void SerialLink::AwaitReplies(uint32_t replies, uint32_t bytesBehind) {
  repliesAwaited_ = replies;
  awaitedBytesBehind_ = bytesBehind;
  // The request leaves the port `bytesBehind` byte times before the line is free, and its
  // answer takes one more to come back.
  repliesDueAt_ = wireFreeAt_ - kByteTimeNs * (int64_t{bytesBehind} - 1);
}

bool SerialLink::Probe() {
  AwaitQuietLine();
  const auto deadline = Clock::now() + kProbeRetryWindowMs;
  for (;;) {
    const ProbeOutcome outcome = ProbeOnce();
    // Only silence may be a board still in its bootloader; a wrong answer stays wrong.
    if (outcome != ProbeOutcome::kSilent) return outcome == ProbeOutcome::kAnswered;
    if (Clock::now() + kProbeLengthMs > deadline) return false;
  }
}

void SerialLink::SetControl(uint8_t value) {
  // Bit 1 marks a control byte, which no pin-state byte has; bits 3 and 4 go out inverted.
  const uint8_t controlByte =
      static_cast<uint8_t>((value ^ wire::kControlXor) | wire::kControlFlag);
  SendBytes(std::array{controlByte, wire::kControlTrailer});
}

// Not host/WriteAll: each piece the tty takes moves the line's timing from its own moment and
// restarts the stall limit, and a signal must not cut the wait for room short.
void SerialLink::SendBytes(std::span<const uint8_t> bytes) {
  // A signal is acted on before a stream, never inside one: what the target gets before the
  // release is whole transfers.
  CheckInterrupt();
  std::size_t sent = 0;
  auto lastProgress = Clock::now();
  bool lost = false;
  while (sent < bytes.size() && !lost) {
    ++writeCalls;
    const ssize_t wrote = write(port_, bytes.data() + sent, bytes.size() - sent);
    if (wrote > 0) {
      sent += static_cast<std::size_t>(wrote);
      lastProgress = Clock::now();
      lineFreeAt_ = std::max(lineFreeAt_, lastProgress) + kByteTimeNs * wrote;
      wireFreeAt_ = std::max(wireFreeAt_, lastProgress) + kByteTimeNs * wrote;
      continue;
    }
    if (wrote < 0 && errno == EINTR) continue;
    // A write error loses the line; when the non-blocking tty is full, the rest goes out once it
    // has room again.
    lost = (wrote < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ||
           !WaitForRoom(port_, lastProgress + kWriteStallLimitMs);
  }
  // A run ending after a signal must still put the tty's settings back, line or no line.
  if (lost && !EndingAfterInterrupt()) Fail(msg::kWriteFailure);
}

void SerialLink::PauseAfterSent(uint32_t pauseUs) { SleepUntil(SentDeadline(pauseUs)); }

Clock::time_point SerialLink::SentDeadline(uint32_t pauseUs) const {
  return std::max(lineFreeAt_, Clock::now()) + microseconds(pauseUs);
}

void SerialLink::NoteBytesBehindAnswer(uint32_t bytesBehind) {
  // Only the last answer of a refill tells: the earlier ones came before it, perhaps long before
  // they are taken, and the bytes behind them have been crossing the line since.
  if (receivePosition < receiveCount) return;
  // However long ago the answer arrived, those bytes were all handed over by now and the line
  // moves them at its speed: from now on it needs at most their time.
  lineFreeAt_ = std::max(lineFreeAt_, Clock::now() + kByteTimeNs * bytesBehind);
}

// The free functions: forwarders to the process-wide link.

bool DrainInput(int32_t port) { return ProcessLink(port).DrainInput(); }
void ConfigurePort(int32_t port) { ProcessLink(port).Configure(); }
void RestorePort(int32_t port) { ProcessLink(port).Restore(); }
uint8_t ReceiveByte(int32_t port) { return ProcessLink(port).ReceiveByte(); }
void AwaitReplies(int32_t port, uint32_t replies, uint32_t bytesBehind) {
  ProcessLink(port).AwaitReplies(replies, bytesBehind);
}
bool ProbeAdapter(int32_t port) { return ProcessLink(port).Probe(); }
void SetControl(int32_t port, uint8_t value) { ProcessLink(port).SetControl(value); }
void SendBytes(int32_t port, std::span<const uint8_t> bytes) { ProcessLink(port).SendBytes(bytes); }
void PauseAfterSent(int32_t port, uint32_t pauseUs) { ProcessLink(port).PauseAfterSent(pauseUs); }
Clock::time_point SentDeadline(int32_t port, uint32_t pauseUs) {
  return ProcessLink(port).SentDeadline(pauseUs);
}
void NoteBytesBehindAnswer(int32_t port, uint32_t bytesBehind) {
  ProcessLink(port).NoteBytesBehindAnswer(bytesBehind);
}

}  // namespace tinyburn
