// SPDX-License-Identifier: GPL-3.0-or-later
// The byte level of the adapter link: line settings, the receive path, probe and control.
#pragma once

#include <termios.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <span>

namespace tinyburn {

inline constexpr uint32_t kReceiveBufferSize = 1024;

// The tty's settings as found, put back at the end of a normal run.
extern termios savedSettings;
// Replies received and not yet handed out: receiveBuffer[receivePosition .. receiveCount).
extern std::array<uint8_t, kReceiveBufferSize> receiveBuffer;
extern uint32_t receiveCount;
extern uint32_t receivePosition;
// Write calls made to the port so far; lets a test see how a stream went out.
extern uint64_t writeCalls;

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
