// SPDX-License-Identifier: GPL-3.0-or-later
// The target's two instruction forms, ISP instructions and high-voltage frames, and the values
// they are made of. Each goes to the port either at once, answered before the call returns, or
// into a queue for a caller that takes several answers together; both ways put the same bytes
// on the wire.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "link/transfer_queue.h"

namespace tinyburn {

// One four-byte ISP instruction. Byte 4 is clocked in as the target's answer when `receives`
// is set; otherwise it is sent as data.
struct IspInstruction {
  std::array<uint8_t, 4> bytes{};
  bool receives = false;
};

// One high-voltage frame: SDI and SII clocked in together, SDO read back on request.
struct HvFrame {
  uint8_t sdi = 0;
  uint8_t sii = 0;
  bool readBack = false;
};

// ISP instructions. Byte 4 of a reading instruction is a placeholder for the answer; the
// writing ones get the value put in. Programming Enable belongs to the mode entry.
inline constexpr IspInstruction kIspReadSignature{{0x30, 0x00, 0x00, 0x00}, true};  // byte 3: index
inline constexpr IspInstruction kIspReadCalibration{{0x38, 0x00, 0x00, 0x00}, true};
inline constexpr IspInstruction kIspReadLockBits{{0x58, 0x00, 0x00, 0x00}, true};
inline constexpr IspInstruction kIspReadFuseLow{{0x50, 0x00, 0x00, 0x00}, true};
inline constexpr IspInstruction kIspReadFuseHigh{{0x58, 0x08, 0x00, 0x00}, true};
inline constexpr IspInstruction kIspReadFuseExtended{{0x50, 0x08, 0x00, 0x00}, true};
inline constexpr IspInstruction kIspChipErase{{0xAC, 0x80, 0x00, 0x00}, false};
inline constexpr IspInstruction kIspWriteFuseLow{{0xAC, 0xA0, 0x00, 0x00}, false};
inline constexpr IspInstruction kIspWriteFuseHigh{{0xAC, 0xA8, 0x00, 0x00}, false};
inline constexpr IspInstruction kIspWriteFuseExtended{{0xAC, 0xA4, 0x00, 0x00}, false};
// Byte 3 is 0xE0, not the data sheet's filler 0x00.
inline constexpr IspInstruction kIspWriteLockBits{{0xAC, 0xE0, 0xE0, 0x00}, false};
inline constexpr IspInstruction kIspPollReady{{0xF0, 0x00, 0x00, 0x00}, true};
// The flash instructions' first bytes; the address goes into bytes 2 and 3.
inline constexpr uint8_t kIspReadFlashLow = 0x20;
inline constexpr uint8_t kIspReadFlashHigh = 0x28;
inline constexpr uint8_t kIspLoadPageLow = 0x40;
inline constexpr uint8_t kIspLoadPageHigh = 0x48;
inline constexpr uint8_t kIspWritePage = 0x4C;
// The EEPROM's: the byte address in bytes 2 and 3, the place in the page alone for a load.
inline constexpr uint8_t kIspReadEeprom = 0xA0;
inline constexpr uint8_t kIspLoadEepromPage = 0xC1;
inline constexpr uint8_t kIspWriteEepromPage = 0xC2;

// High-voltage commands: the SDI byte of a frame whose SII is kSiiLoadCommand. A command stays
// loaded until the next one.
inline constexpr uint8_t kHvCommandChipErase = 0x80;
inline constexpr uint8_t kHvCommandWriteFuse = 0x40;
inline constexpr uint8_t kHvCommandWriteLock = 0x20;
inline constexpr uint8_t kHvCommandWriteFlash = 0x10;
inline constexpr uint8_t kHvCommandWriteEeprom = 0x11;
inline constexpr uint8_t kHvCommandReadSignatureAndCalibration = 0x08;
inline constexpr uint8_t kHvCommandReadFuseAndLock = 0x04;
inline constexpr uint8_t kHvCommandReadFlash = 0x02;
inline constexpr uint8_t kHvCommandReadEeprom = 0x03;

// SII values. The SII byte sets the control lines of the chip's parallel programming interface:
// bit 6 XA1, bit 5 XA0, bit 4 BS1, bit 3 /WR, bit 2 /OE, bit 1 BS2, bit 0 PAGEL. XA1:XA0 choose
// what the SDI byte is loaded as (00 address, 01 data, 10 command, 11 nothing); BS2:BS1 choose
// the byte (00 low, 01 high, 10 the extended fuse, 11 the second high byte: the high fuse). A frame shows on SDO what
// the frame before it put on the data bus, so a read strobe is followed by an idle frame that
// reads back.
inline constexpr uint8_t kSiiLoadCommand = 0x4C;
inline constexpr uint8_t kSiiLoadAddressLow = 0x0C;
inline constexpr uint8_t kSiiLoadAddressHigh = 0x1C;
inline constexpr uint8_t kSiiLoadDataLow = 0x2C;
inline constexpr uint8_t kSiiLoadDataHigh = 0x3C;
// PAGEL high; the next frame takes it low again, which latches the loaded word into the page
// buffer.
inline constexpr uint8_t kSiiLatchData = 0x7D;
// The same with BS1 low: latches the low byte alone, for chips that load a word in two halves.
inline constexpr uint8_t kSiiLatchLow = 0x6D;
// /OE low: the selected byte goes onto the data bus.
inline constexpr uint8_t kSiiReadLow = 0x68;
inline constexpr uint8_t kSiiReadHigh = 0x78;
inline constexpr uint8_t kSiiReadSecondHigh = 0x7A;
inline constexpr uint8_t kSiiReadExtended = 0x6A;
// /WR low: the loaded command starts; a fuse write takes the byte selected.
inline constexpr uint8_t kSiiWriteLow = 0x64;
inline constexpr uint8_t kSiiWriteHigh = 0x74;
inline constexpr uint8_t kSiiWriteExtended = 0x66;
// No load and both strobes high, the byte still selected.
inline constexpr uint8_t kSiiIdleLow = 0x6C;
inline constexpr uint8_t kSiiIdleHigh = 0x7C;
inline constexpr uint8_t kSiiIdleSecondHigh = 0x7E;
inline constexpr uint8_t kSiiIdleExtended = 0x6E;

// Four transfers; returns the received byte 4, or 0 for an instruction that sends it.
uint8_t SendIsp(int32_t port, const IspInstruction& instruction);
// Sends the frames in order; returns the SDO byte of the last frame that reads back, or 0.
uint8_t SendHvFrames(int32_t port, std::span<const HvFrame> frames);
// Sends the frames in order without waiting for any answer: kHvFrameReplies answers of each
// frame that reads back are left for the caller to take.
void SendHvFramesAhead(int32_t port, std::span<const HvFrame> frames);

// The same transfers, queued instead of sent, for a caller that takes several answers together.
void QueueIsp(TransferQueue& queue, const IspInstruction& instruction);
void QueueHvFrames(TransferQueue& queue, std::span<const HvFrame> frames);
// In the order queued: the byte 4 of the next ISP instruction that receives, the SDO byte of the
// next frame that reads back.
uint8_t TakeIspAnswer(TransferQueue& queue);
uint8_t TakeHvAnswer(TransferQueue& queue);

}  // namespace tinyburn
