// Identification, configuration bytes and chip erase, in the ISP and the high-voltage form.
#pragma once

#include <cstdint>
#include <span>

namespace tinyburn {

// Elements 0, 1, 2 receive signature bytes 0, 1, 2.
void ReadSignature(int32_t port, std::span<uint8_t> signature);
uint8_t ReadCalibration(int32_t port);
// The lock byte as the target returns it.
uint8_t ReadLockBits(int32_t port);
uint8_t ReadFuseBits(int32_t port, bool high);
// Returns after the erase pause.
void ChipErase(int32_t port);
// ISP only: polls until the target is ready; ends the run after the poll limit.
void WaitReady(int32_t port);
// low TRUE writes the low fuse byte (the opposite sense of ReadFuseBits' flag).
void WriteFuseBits(int32_t port, uint8_t value, bool low);
// Only bits 1 and 0 reach the chip.
void WriteLockBits(int32_t port, uint8_t value);

}  // namespace tinyburn
