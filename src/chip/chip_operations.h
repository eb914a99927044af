// SPDX-License-Identifier: GPL-3.0-or-later
// The chip operations of a run: identification, configuration bytes, chip erase and the
// memories, each in the form of the run's protocol (ISP or high voltage) over a chip link.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "chip/chip_link.h"
#include "chip/chip_table.h"
#include "chip/memory.h"

namespace tinyburn {

// A page write takes 4.5 ms at most; a target still busy after this is taken as one that never
// ends.
inline constexpr uint32_t kPageWriteLimitUs = 10000;

class ChipOperations {
 public:
  explicit ChipOperations(ChipLink& link) : link_(link) {}
  virtual ~ChipOperations() = default;
  ChipOperations(const ChipOperations&) = delete;
  ChipOperations& operator=(const ChipOperations&) = delete;

  // Elements 0, 1, 2 receive signature bytes 0, 1, 2.
  virtual void ReadSignature(std::span<uint8_t> signature) = 0;
  virtual uint8_t ReadCalibration() = 0;
  // The lock byte as the target returns it.
  virtual uint8_t ReadLockBits() = 0;
  virtual uint8_t ReadFuse(FuseByte byte) = 0;
  virtual void WriteFuse(FuseByte byte, uint8_t value) = 0;
  // Only bits 1 and 0 reach the chip.
  virtual void WriteLockBits(uint8_t value) = 0;
  // Returns once the target reports the erase done.
  virtual void ChipErase() = 0;
  // Whether a write of the memory can only clear bits, so that a cell must be erased before a
  // bit of it can go from 0 to 1.
  virtual bool WriteClearsBitsOnly(const Memory& memory) const = 0;

  // Units firstUnit..lastUnit (inclusive) into buffer, unit u at buffer[u * unitBytes] on, low
  // byte first; other elements stay as they were, and units that do not fit are not read.
  void ReadMemory(const Memory& memory, uint32_t firstUnit, uint32_t lastUnit,
                  std::span<uint8_t> buffer);
  // Writes image[0 .. n - 1] page by page. Where the memory skips trailing erased bytes, n ends
  // after the last byte other than 0xFF up to lastByte, grown to a whole unit (a byte beyond
  // the image counts as 0xFF), and nothing is written when there is none; otherwise n is the
  // image's length up to lastByte. A page whose bytes all equal `known` (what the memory holds,
  // when the caller knows it) is left out.
  void WriteMemory(const Memory& memory, uint32_t lastByte, std::span<const uint8_t> image,
                   std::span<const uint8_t> known = {});

 protected:
  ChipLink& link() { return link_; }

 private:
  // The parts of a memory access that differ between the protocols.
  virtual void BeginRead(const Memory& memory) = 0;
  virtual void QueueReadUnit(const Memory& memory, uint32_t unit) = 0;
  virtual uint8_t TakeReadAnswer() = 0;
  // Units first..first + count - 1 in one go, where the link can step through the addresses
  // itself; false when it cannot. `bytes` holds count * unitBytes bytes.
  virtual bool StreamReadUnits(const Memory& memory, uint32_t first, uint32_t count,
                               std::span<uint8_t> bytes) = 0;
  virtual void BeginWrite(const Memory& memory) = 0;
  // `bytes` holds unitBytes bytes.
  virtual void LoadUnit(const Memory& memory, uint32_t unit, std::span<const uint8_t> bytes) = 0;
  // Writes the page that holds `unit`, the last unit loaded, and waits until it is done.
  virtual void CommitPage(const Memory& memory, uint32_t unit) = 0;
  // The loads of units first..first + count - 1 and their page's commit in one go, where the
  // link can step through the addresses itself; false, with nothing sent, when it cannot.
  // `bytes` holds count * unitBytes bytes.
  virtual bool StreamWriteUnits(const Memory& memory, uint32_t first, uint32_t count,
                                std::span<const uint8_t> bytes) = 0;

  ChipLink& link_;
};

std::unique_ptr<ChipOperations> MakeIspOperations(ChipLink& link);
std::unique_ptr<ChipOperations> MakeHvOperations(ChipLink& link);
// The operations of the run's protocol.
std::unique_ptr<ChipOperations> MakeChipOperations(bool highVoltage, ChipLink& link);

}  // namespace tinyburn
