// SPDX-License-Identifier: GPL-3.0-or-later
// Identification, configuration bytes and chip erase on a port, in the protocol parallelMode
// selects: the run's chip operations for callers that hold a port alone.
#pragma once

#include <cstdint>
#include <span>

namespace tinyburn {

// Elements 0, 1, 2 receive signature bytes 0, 1, 2.
void ReadSignature(int32_t port, std::span<uint8_t> signature);
uint8_t ReadCalibration(int32_t port);
// The two lock bits, LB2 and LB1, are bits 1 and 0 of the lock byte; the others are unused.
inline constexpr uint8_t kLockBitsMask = 0x03;
// A lock bit reads 0 when programmed. LB1 alone stops further programming of the flash and
// the fuses; LB1 and LB2 stop reading the flash back as well (the chip then answers 0xFF);
// LB2 alone is a setting the data sheets do not list. Only a chip erase unprograms them.
inline constexpr uint8_t kLockBit1 = 0x01;
inline constexpr uint8_t kLockBit2 = 0x02;

// The lock byte as the target returns it.
uint8_t ReadLockBits(int32_t port);
uint8_t ReadFuseBits(int32_t port, bool high);
// Only for a chip with three fuse bytes.
uint8_t ReadExtendedFuse(int32_t port);
// Returns once the target reports the erase done; ends the run as WaitReady does when it still
// reports busy half a second after the erase instruction.
void ChipErase(int32_t port);
// ISP only: polls until the target is ready; ends the run after the poll limit.
void WaitReady(int32_t port);
// low TRUE writes the low fuse byte (the opposite sense of ReadFuseBits' flag).
void WriteFuseBits(int32_t port, uint8_t value, bool low);
// Only for a chip with three fuse bytes.
void WriteExtendedFuse(int32_t port, uint8_t value);
// Only bits 1 and 0 reach the chip.
void WriteLockBits(int32_t port, uint8_t value);

}  // namespace tinyburn
