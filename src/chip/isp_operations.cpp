// SPDX-License-Identifier: GPL-3.0-or-later
// The chip operations as ISP instructions.
#include <array>

#include "chip/chip_operations.h"
#include "chip/config_bytes.h"
#include "chip/instruction.h"
#include "host/interrupt.h"

namespace tinyburn {
namespace {

// The chips erase in 4 to 9 ms and say when they are done; a chip still busy this long after
// the erase instruction never will be.
constexpr uint32_t kEraseLimitUs = 500000;
constexpr uint32_t kConfigWritePauseUs = 10000;
constexpr uint8_t kIspLockFillBits = 0xFC;
constexpr uint32_t kSignatureLength = 3;

uint8_t AddressLow(uint32_t address) { return static_cast<uint8_t>(address & 0xFF); }
uint8_t AddressHigh(uint32_t address) { return static_cast<uint8_t>(address >> 8); }

class IspOperations final : public ChipOperations {
 public:
  using ChipOperations::ChipOperations;

  void ReadSignature(std::span<uint8_t> signature) override {
    // The three bytes go out together and their answers come back together: one round trip
    // through the adapter instead of three.
    for (uint32_t i = 0; i < kSignatureLength; ++i) {
      IspInstruction instruction = kIspReadSignature;
      instruction.bytes[2] = static_cast<uint8_t>(i);
      link().QueueIsp(instruction);
    }
    for (uint32_t i = 0; i < kSignatureLength; ++i) {
      const uint8_t value = link().TakeIspAnswer();
      if (i < signature.size()) signature[i] = value;
    }
  }

  uint8_t ReadCalibration() override { return link().SendIsp(kIspReadCalibration); }
  uint8_t ReadLockBits() override { return link().SendIsp(kIspReadLockBits); }

  uint8_t ReadFuse(FuseByte byte) override {
    switch (byte) {
      case FuseByte::kLow:
        return link().SendIsp(kIspReadFuseLow);
      case FuseByte::kHigh:
        return link().SendIsp(kIspReadFuseHigh);
      case FuseByte::kExtended:
        break;
    }
    return link().SendIsp(kIspReadFuseExtended);
  }

  void WriteFuse(FuseByte byte, uint8_t value) override {
    // A fuse byte half written can leave the chip unreachable.
    const InterruptHold hold;
    Write(byte == FuseByte::kLow    ? kIspWriteFuseLow
          : byte == FuseByte::kHigh ? kIspWriteFuseHigh
                                    : kIspWriteFuseExtended,
          value);
  }

  void WriteLockBits(uint8_t value) override {
    const InterruptHold hold;
    // The unused bits go out as 1, as the target expects them.
    Write(kIspWriteLockBits, value | kIspLockFillBits);
  }

  void ChipErase() override {
    // Power taken away halfway would leave the flash neither erased nor as it was.
    const InterruptHold hold;
    link().SendIsp(kIspChipErase);
    link().AwaitReady(ReadySignal::kIspPoll, kEraseLimitUs, true);
  }

  // The EEPROM's cells erase themselves before a serial write.
  bool WriteClearsBitsOnly(const Memory& memory) const override {
    return memory.kind == MemoryKind::kFlash;
  }

 private:
  void Write(IspInstruction instruction, uint8_t value) {
    instruction.bytes[3] = value;
    link().SendIsp(instruction);
    link().PauseAfterSent(kConfigWritePauseUs);
  }

  void BeginRead(const Memory&) override {}

  void QueueReadUnit(const Memory& memory, uint32_t unit) override {
    if (memory.kind == MemoryKind::kEeprom) {
      link().QueueIsp({{kIspReadEeprom, AddressHigh(unit), AddressLow(unit), 0x00}, true});
      return;
    }
    link().QueueIsp({{kIspReadFlashLow, AddressHigh(unit), AddressLow(unit), 0x00}, true});
    link().QueueIsp({{kIspReadFlashHigh, AddressHigh(unit), AddressLow(unit), 0x00}, true});
  }

  uint8_t TakeReadAnswer() override { return link().TakeIspAnswer(); }
  bool StreamReadUnits(const Memory& memory, uint32_t first, uint32_t count,
                       std::span<uint8_t> bytes) override {
    // Bytes 2 and 3 take the unit's address.
    constexpr uint8_t kAll = 0xFF;
    if (memory.kind == MemoryKind::kEeprom) {
      const std::array<StreamedIsp, 1> perUnit{{{{{kIspReadEeprom, kAll, kAll, 0x00}, true}, true}}};
      return link().StreamIspReads(perUnit, first, count, bytes);
    }
    const std::array<StreamedIsp, 2> perUnit{{{{{kIspReadFlashLow, kAll, kAll, 0x00}, true}, true},
                                              {{{kIspReadFlashHigh, kAll, kAll, 0x00}, true}, true}}};
    return link().StreamIspReads(perUnit, first, count, bytes);
  }

  void BeginWrite(const Memory&) override {}

  void LoadUnit(const Memory& memory, uint32_t unit, std::span<const uint8_t> bytes) override {
    if (memory.kind == MemoryKind::kEeprom) {
      // Byte 3 carries the byte's place in the page alone.
      const auto offset = static_cast<uint8_t>(unit & (memory.pageBytes - 1));
      link().SendIsp({{kIspLoadEepromPage, 0x00, offset, bytes[0]}, false});
      return;
    }
    // Byte 3 carries the whole low address byte: the chip takes the word in the page from its
    // low bits and ignores the rest, whatever its page size.
    link().SendIsp({{kIspLoadPageLow, 0x00, AddressLow(unit), bytes[0]}, false});
    link().SendIsp({{kIspLoadPageHigh, 0x00, AddressLow(unit), bytes[1]}, false});
  }

  void CommitPage(const Memory& memory, uint32_t unit) override {
    if (memory.kind == MemoryKind::kEeprom) {
      // The page is named by its first byte's address.
      const uint32_t page = unit & ~(memory.pageBytes - 1);
      link().SendIsp({{kIspWriteEepromPage, AddressHigh(page), AddressLow(page), 0x00}, false});
    } else {
      link().SendIsp({{kIspWritePage, AddressHigh(unit), AddressLow(unit), 0x00}, false});
    }
    link().WaitIspReady();
  }

  // The same instructions as LoadUnit and CommitPage give for the page, the address of each
  // load put in by the link.
  bool StreamWriteUnits(const Memory& memory, uint32_t first, uint32_t count,
                        std::span<const uint8_t> bytes) override {
    const uint32_t last = first + count - 1;
    if (memory.kind == MemoryKind::kEeprom) {
      const auto inPage = static_cast<uint8_t>(memory.pageBytes - 1);
      const std::array<StreamedIsp, 1> perUnit{
          {{{{kIspLoadEepromPage, 0x00, inPage, 0x00}, false}, true, true}}};
      const uint32_t page = last & ~(memory.pageBytes - 1);
      const std::array<IspInstruction, 1> commit{
          {{{kIspWriteEepromPage, AddressHigh(page), AddressLow(page), 0x00}, false}}};
      return link().StreamIspWrites(perUnit, first, count, bytes, commit, kPageWriteLimitUs);
    }
    constexpr uint8_t kWholeLowByte = 0xFF;
    const std::array<StreamedIsp, 2> perUnit{
        {{{{kIspLoadPageLow, 0x00, kWholeLowByte, 0x00}, false}, true, true},
         {{{kIspLoadPageHigh, 0x00, kWholeLowByte, 0x00}, false}, true, true}}};
    const std::array<IspInstruction, 1> commit{
        {{{kIspWritePage, AddressHigh(last), AddressLow(last), 0x00}, false}}};
    return link().StreamIspWrites(perUnit, first, count, bytes, commit, kPageWriteLimitUs);
  }
};

}  // namespace

std::unique_ptr<ChipOperations> MakeIspOperations(ChipLink& link) {
  return std::make_unique<IspOperations>(link);
}

}  // namespace tinyburn
