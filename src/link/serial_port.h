// SPDX-License-Identifier: GPL-3.0-or-later
// The byte level of the adapter link: line settings, the receive path, probe and control.
// The free functions forward to the process-wide SerialLink.
#pragma once

#include <termios.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <span>

namespace tinyburn {

inline constexpr uint32_t kReceiveBufferSize = 1024;

// The line to the adapter: the tty, the replies received and not yet handed out, and what the
// line's speed tells about when the bytes handed to the port have crossed it. The members are
// described with the free functions below, which forward to the process-wide link.
class SerialLink {
 public:
  using Clock = std::chrono::steady_clock;

  // The tty every call works on; the link does not own its descriptor's opening or closing.
  void Attach(int32_t port) { port_ = port; }
  int32_t Port() const { return port_; }

  void Configure();
  void Restore();
  uint8_t ReceiveByte();
  // As ReceiveByte, but a byte that has not come by the deadline is the caller's to judge:
  // false then. A line that is gone still ends the run, but for one ending after a signal.
  bool ReceiveByteBy(Clock::time_point deadline, uint8_t& byte);
  void AwaitReplies(uint32_t replies, uint32_t bytesBehind);
  bool DrainInput();
  bool Probe();
  // The answer the probe's request drew; meaningful after a successful Probe().
  uint8_t ProbeAnswer() const { return probeAnswer_; }
  void SetControl(uint8_t value);
  void SendBytes(std::span<const uint8_t> bytes);
  void PauseAfterSent(uint32_t pauseUs);
  Clock::time_point SentDeadline(uint32_t pauseUs) const;
  void NoteBytesBehindAnswer(uint32_t bytesBehind);

  // Replies received and not yet handed out.
  uint32_t RepliesHeld() const { return receiveCount - receivePosition; }
  // Drops them: replies of an earlier line mean nothing on a new one.
  void ForgetReplies() { receiveCount = receivePosition = 0; }

  // Kept public for the callers that still read them directly (see the references below).
  std::array<uint8_t, kReceiveBufferSize> receiveBuffer{};
  uint32_t receiveCount = 0;
  uint32_t receivePosition = 0;
  uint64_t writeCalls = 0;  // write calls made so far; lets a test see how a stream went out

 private:
  enum class ProbeOutcome { kAnswered, kSilent, kWrong };
  ProbeOutcome ProbeOnce();
  void AwaitQuietLine();
  void WaitForReplies(Clock::time_point deadline);
  uint8_t HandOut();
  void RequestLowLatency();
  void RestoreLatency();

  int32_t port_ = -1;
  // The tty's settings as found, put back at the end of a normal run.
  termios savedSettings_{};
  // Configure turned the serial driver's low-latency flag on, so Restore turns it off.
  bool lowLatencySet_ = false;
  uint8_t probeAnswer_ = 0;
  // When the last byte handed to the port will have left it, as far as the line speed tells. A
  // pause counts from here, so answers that show bytes still on their way push it later.
  Clock::time_point lineFreeAt_{};
  // The same by the writes and the line's speed alone: the earliest the bytes can have left, so
  // that answers are not looked for before they can have come. Only a line that proves faster
  // than its speed (a pseudo-terminal) pulls it back.
  Clock::time_point wireFreeAt_{};
  // Answers a caller waits for together (AwaitReplies), how many bytes were handed to the port
  // after the last one's request, and when the line can have brought that one.
  uint32_t repliesAwaited_ = 0;
  uint32_t awaitedBytesBehind_ = 0;
  Clock::time_point repliesDueAt_{};
};

// The one link of the process, attached to `port`. The free functions below forward to it, so
// that their callers keep their signatures; `port` only names the tty the call works on.
SerialLink& ProcessLink(int32_t port);
SerialLink& ProcessLink();

// The process-wide link's receive buffer and write count, for callers that still use them by
// these names.
extern std::array<uint8_t, kReceiveBufferSize>& receiveBuffer;
extern uint32_t& receiveCount;
extern uint32_t& receivePosition;
extern uint64_t& writeCalls;

// Saves the settings and sets raw 115200 baud, 8 data bits, 2 stop bits. A serial driver is
// also asked for its low-latency mode (a USB converter then hands answers over at once instead
// of on its timer); a tty that is no serial device (a pseudo-terminal) stays as it is.
void ConfigurePort(int32_t port);
// Puts the settings and the driver's low-latency flag back as ConfigurePort found them.
void RestorePort(int32_t port);

// The next reply byte; ends the run with "Timeout waiting for Byte" when none comes for as long
// as 1001 empty reads 500 microseconds apart would take.
uint8_t ReceiveByte(int32_t port);
// For a caller that waits for several answers together: the next `replies` answers (those in the
// receive buffer included) are awaited, and the last of them was asked for `bytesBehind` bytes
// before the last byte handed to the port. ReceiveByte then sleeps until the line can have
// brought them all instead of waking for each byte, unless they are all in sooner.
void AwaitReplies(int32_t port, uint32_t replies, uint32_t bytesBehind);
// Discards pending input on the line, up to kDrainLimitBytes; the receive buffer keeps its
// replies. False when the line did not fall quiet within that bound: callers that go on anyway
// see such a line in the answers that follow.
bool DrainInput(int32_t port);
// TRUE when the adapter answers 0x01 with exactly one byte and 0x00 with nothing. Its own
// answers never reach the receive buffer. A probe that hears nothing at all is repeated for up
// to 2.5 s, for a board still in the bootloader it runs when its tty is opened; any wrong answer
// ends it at once.
bool ProbeAdapter(int32_t port);
// Sends the two-byte control message for the control value.
void SetControl(int32_t port, uint8_t value);

// Hands the bytes to the port, the first attempt as one write call, and finishes partial
// writes; ends the run with "tty write failure" on a write error or when the line takes
// nothing for a second (while a run ends after a signal, the rest of the bytes is dropped
// instead). A pending signal is acted on before the first byte.
void SendBytes(int32_t port, std::span<const uint8_t> bytes);

// Sleeps `pauseUs`, counted from the moment the bytes handed to the port have crossed the line
// at 115200 baud, 11 bits a byte: a pause the target needs after an instruction must not run
// while the instruction is still on its way. Also when a signal cuts the sleep short; a pending
// signal is acted on there.
void PauseAfterSent(int32_t port, uint32_t pauseUs);
// The moment at which PauseAfterSent(port, pauseUs) would end, for a caller that waits for
// something else meanwhile.
std::chrono::steady_clock::time_point SentDeadline(int32_t port, uint32_t pauseUs);

// For a caller that writes ahead of its answers: the answer just taken was asked for
// `bytesBehind` bytes before the last byte handed to the port. Those may still be on the line,
// which the receive path cannot know, so a later pause counts from when they have crossed. The
// last answer of each refill counts, the freshest of them.
void NoteBytesBehindAnswer(int32_t port, uint32_t bytesBehind);

}  // namespace tinyburn
