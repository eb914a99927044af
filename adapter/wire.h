/* SPDX-License-Identifier: GPL-3.0-or-later */
/* The wire between tinyburn and its adapter: the plain byte stream's bits, the line settings,
   and the engine of our own firmware (its recognition marks, frames and commands; engine.md
   tells how they are used). Shared by the firmware (avr-g++, C++14), the host's link and the
   simulator, as pin_map.h is for the pins. */
#ifndef TINYBURN_ADAPTER_WIRE_H
#define TINYBURN_ADAPTER_WIRE_H

#include <stdint.h>

namespace tinyburn {
namespace wire {

// ---- The plain byte stream.
constexpr uint32_t kBaudRate = 115200;
constexpr uint8_t kDataBits = 8;
constexpr uint8_t kStopBits = 2;  // no parity
// A host byte with bit 1 set is a control byte: its value is the byte XOR 0x18 without bit 1,
// and it acts only with its trailer, 0x00, right behind it.
constexpr uint8_t kControlFlag = 0x02;
constexpr uint8_t kControlXor = 0x18;
constexpr uint8_t kControlTrailer = 0x00;
// A pin-state byte with bit 0 set is answered with one byte: the lines as they stand.
constexpr uint8_t kReplyRequest = 0x01;
// Lines 7..4 of a pin-state byte and of an answer. ISP: MOSI, MISO (read), SCK; high-voltage:
// SDI, SII, SDO (read), SCI.
constexpr uint8_t kLine7 = 0x80;
constexpr uint8_t kLine6 = 0x40;
constexpr uint8_t kLine5 = 0x20;
constexpr uint8_t kLine4 = 0x10;
constexpr uint8_t kLineBits = 0xF0;
// Bits 3 and 2 carry no line; the handshake's bytes carry their message there.
constexpr uint8_t kFreeBits = 0x0C;
// The bits of a control value.
constexpr uint8_t kControlBitResetLow = 0x04;  // RESET held low
constexpr uint8_t kControlBit12V = 0x08;       // 12 V switched onto RESET
constexpr uint8_t kControlBitSupply = 0x10;    // the target's supply on
// The control values tinyburn uses: released, ISP, first step of the high-voltage entry, and
// high-voltage programming.
constexpr uint8_t kControlReleased = 0x04;
constexpr uint8_t kControlIsp = 0x14;
constexpr uint8_t kControlOff = 0x00;
constexpr uint8_t kControlHighVoltage = 0x18;

// ---- Knowing our firmware. The probe's 0x01 and then the handshake's bytes (every line low,
// a reply asked for, a message in bits 3..2) are answered with these marks in answer bits 3..0.
// Other adapters show idle lines there, or noise.
constexpr uint8_t kMarkBits = 0x0F;
// The probe: a byte that must draw no answer, then one that must draw exactly one.
constexpr uint8_t kProbeQuiet = 0x00;
constexpr uint8_t kProbeRequest = 0x01;
constexpr uint8_t kHandshakeLength = 4;
constexpr uint8_t kHandshake[kHandshakeLength] = {0x09, 0x05, 0x0D, 0x09};
// kMarks[0] answers the probe, kMarks[i] the handshake's byte i - 1: all differ, and none is a
// request's own low bits, so neither a fixed reading nor an echo of the lines can match.
constexpr uint8_t kMarks[kHandshakeLength + 1] = {0x06, 0x03, 0x0A, 0x05, 0x0C};

// ---- Engine frames: start, length, sequence, code, payload, CRC-8 (crc8.h) of everything
// from the length on. Commands carry a command code, answers a status.
constexpr uint8_t kFrameStart = 0xA5;
constexpr uint8_t kMaxPayload = 250;
constexpr uint8_t kFrameOverhead = 5;  // start, length, sequence, code, CRC
constexpr uint16_t kMaxFrameBytes = kMaxPayload + kFrameOverhead;
// Bytes of command frames the host may have sent and not yet seen answered.
constexpr uint16_t kMaxInFlightBytes = 1024;
// A run of this many 0x00 ends any frame the firmware was in and is then dropped.
constexpr uint16_t kResyncBytes = kMaxFrameBytes + 1;
constexpr uint8_t kEngineVersion = 1;

// Command codes.
constexpr uint8_t kCmdInfo = 0x01;       // -> version, max payload, ring bytes, fastest half period
constexpr uint8_t kCmdLeave = 0x02;      // back to the plain byte stream
constexpr uint8_t kCmdSetClock = 0x03;   // u16 half period in 1/16 us -> u16 the one used
constexpr uint8_t kCmdControl = 0x04;    // u8 control value, lines low after it
constexpr uint8_t kCmdIspEnter = 0x05;   // -> u8 the byte echoed during Programming Enable's third
constexpr uint8_t kCmdHvEnter = 0x06;    // high-voltage entry
constexpr uint8_t kCmdRelease = 0x07;    // control 0x04, lines low
constexpr uint8_t kCmdIsp = 0x10;        // n 4-byte instructions -> byte 4 of each
constexpr uint8_t kCmdHv = 0x11;         // u16 wait limit, n rows (flags, SDI, SII) -> SDO bytes
constexpr uint8_t kCmdIspStream = 0x12;  // stepped ISP rows with address and data
constexpr uint8_t kCmdHvStream = 0x13;   // stepped high-voltage rows with address and data

// Row flags of kCmdHv and the stream commands.
constexpr uint8_t kRowRead = 0x01;  // the row's answer (ISP byte 4, HV SDO) is sent back
constexpr uint8_t kRowAddress =
    0x02;  // ISP: B2 &= address >> 8, B3 &= address; HV: SDI = address low
constexpr uint8_t kRowAddressHigh = 0x04;  // HV: SDI = address >> 8
constexpr uint8_t kRowData = 0x08;         // ISP: B4 = next data byte; HV: SDI = next data byte
constexpr uint8_t kRowNewHigh = 0x10;      // only at the first step and when address >> 8 changed
constexpr uint8_t kRowWait = 0x20;         // then wait until ready, up to the wait limit

// Answer statuses. kStatusMore frames carry answer data and are followed by more frames; every
// command ends with exactly one frame of another status.
constexpr uint8_t kStatusOk = 0x00;
constexpr uint8_t kStatusMore = 0x01;
constexpr uint8_t kStatusBadCrc = 0x80;
constexpr uint8_t kStatusBadLength = 0x81;
constexpr uint8_t kStatusUnknown = 0x82;
constexpr uint8_t kStatusBadPayload = 0x83;
constexpr uint8_t kStatusNotReady = 0x84;
constexpr uint8_t kStatusUnpowered = 0x85;

// The ISP ready poll the wait of a row clocks: Poll RDY/BSY, busy while bit 0 of byte 4 is 1.
constexpr uint8_t kIspPoll[4] = {0xF0, 0x00, 0x00, 0x00};
constexpr uint8_t kIspBusyBit = 0x01;
// High-voltage waits sample SDO with SCI low at least this far apart.
constexpr uint16_t kHvWaitSampleUs = 10;
// The half period's unit: 1/16 us, one cycle of the boards' 16 MHz clock.
constexpr uint8_t kHalfPeriodUnitsPerUs = 16;
// The default half period: over two cycles of a 16 kHz chip.
constexpr uint16_t kDefaultHalfPeriod = 130 * kHalfPeriodUnitsPerUs;
// Silence that returns the engine to the plain stream, releasing a powered target.
constexpr uint16_t kSilenceMs = 5000;

}  // namespace wire
}  // namespace tinyburn

#endif
