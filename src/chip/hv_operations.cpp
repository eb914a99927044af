// SPDX-License-Identifier: GPL-3.0-or-later
// The chip operations as high-voltage serial frames.
#include <array>

#include "chip/chip_operations.h"
#include "chip/config_bytes.h"
#include "chip/instruction.h"
#include "host/interrupt.h"

namespace tinyburn {
namespace {

constexpr uint32_t kEraseLimitUs = 500000;
constexpr uint32_t kConfigWritePauseUs = 10000;
constexpr uint32_t kSignatureLength = 3;

// Frame rows, sent left to right; the SDO of the frame that reads is the result.
constexpr HvFrame kHvReadSignatureCommand{kHvCommandReadSignatureAndCalibration, kSiiLoadCommand,
                                          false};
// BS1 high selects the calibration byte instead of a signature byte.
constexpr std::array<HvFrame, 4> kHvReadCalibration{
    {{kHvCommandReadSignatureAndCalibration, kSiiLoadCommand, false},
     {0x00, kSiiLoadAddressLow, false},
     {0x00, kSiiReadHigh, false},
     {0x00, kSiiIdleHigh, true}}};
// The byte selected tells the lock byte (high), the low fuse (low) and the high fuse (second
// high) apart.
constexpr std::array<HvFrame, 3> kHvReadLockBits{
    {{kHvCommandReadFuseAndLock, kSiiLoadCommand, false},
     {0x00, kSiiReadHigh, false},
     {0x00, kSiiIdleHigh, true}}};
constexpr std::array<HvFrame, 3> kHvReadFuseLow{
    {{kHvCommandReadFuseAndLock, kSiiLoadCommand, false},
     {0x00, kSiiReadLow, false},
     {0x00, kSiiIdleLow, true}}};
constexpr std::array<HvFrame, 3> kHvReadFuseHigh{
    {{kHvCommandReadFuseAndLock, kSiiLoadCommand, false},
     {0x00, kSiiReadSecondHigh, false},
     {0x00, kSiiIdleSecondHigh, true}}};
constexpr std::array<HvFrame, 3> kHvReadFuseExtended{
    {{kHvCommandReadFuseAndLock, kSiiLoadCommand, false},
     {0x00, kSiiReadExtended, false},
     {0x00, kSiiIdleExtended, true}}};
// SDO is not polled after a fuse or lock write: the fixed pause covers the busy time.
constexpr std::array<HvFrame, 3> kHvChipErase{{{kHvCommandChipErase, kSiiLoadCommand, false},
                                               {0x00, kSiiWriteLow, false},
                                               {0x00, kSiiIdleLow, false}}};
// Frame 2 carries the value (kHvValueFrame).
constexpr std::array<HvFrame, 4> kHvWriteFuseLow{{{kHvCommandWriteFuse, kSiiLoadCommand, false},
                                                  {0x00, kSiiLoadDataLow, false},
                                                  {0x00, kSiiWriteLow, false},
                                                  {0x00, kSiiIdleLow, false}}};
constexpr std::array<HvFrame, 4> kHvWriteFuseHigh{{{kHvCommandWriteFuse, kSiiLoadCommand, false},
                                                   {0x00, kSiiLoadDataLow, false},
                                                   {0x00, kSiiWriteHigh, false},
                                                   {0x00, kSiiIdleHigh, false}}};
constexpr std::array<HvFrame, 4> kHvWriteFuseExtended{
    {{kHvCommandWriteFuse, kSiiLoadCommand, false},
     {0x00, kSiiLoadDataLow, false},
     {0x00, kSiiWriteExtended, false},
     {0x00, kSiiIdleExtended, false}}};
constexpr std::array<HvFrame, 4> kHvWriteLockBits{{{kHvCommandWriteLock, kSiiLoadCommand, false},
                                                   {0x00, kSiiLoadDataLow, false},
                                                   {0x00, kSiiWriteLow, false},
                                                   {0x00, kSiiIdleLow, false}}};
constexpr uint32_t kHvValueFrame = 1;
// Read Signature: the command once, then these three frames per byte with the index as SDI.
constexpr std::array<HvFrame, 3> kHvReadSignatureByte{
    {{0x00, kSiiLoadAddressLow, false}, {0x00, kSiiReadLow, false}, {0x00, kSiiIdleLow, true}}};

uint8_t AddressLow(uint32_t address) { return static_cast<uint8_t>(address & 0xFF); }
uint8_t AddressHigh(uint32_t address) { return static_cast<uint8_t>(address >> 8); }

HvFrame Command(uint8_t command) { return {command, kSiiLoadCommand, false}; }

// The high address byte goes out for every unit, so that none depends on the one read before
// it; the flash's low byte read frame is sent twice on purpose.
std::array<HvFrame, 7> HvReadWord(uint32_t word) {
  return {{{AddressLow(word), kSiiLoadAddressLow, false},
           {AddressHigh(word), kSiiLoadAddressHigh, false},
           {0x00, kSiiReadLow, false},
           {0x00, kSiiReadLow, false},
           {0x00, kSiiIdleLow, true},
           {0x00, kSiiReadHigh, false},
           {0x00, kSiiIdleHigh, true}}};
}

std::array<HvFrame, 4> HvReadEepromByte(uint32_t address) {
  return {{{AddressLow(address), kSiiLoadAddressLow, false},
           {AddressHigh(address), kSiiLoadAddressHigh, false},
           {0x00, kSiiReadLow, false},
           {0x00, kSiiIdleLow, true}}};
}

// The whole low address byte goes out: its bits above the word in the page, with the high
// byte of the commit, name the page written.
std::array<HvFrame, 5> HvLoadWord(uint32_t word, uint8_t low, uint8_t high) {
  return {{{AddressLow(word), kSiiLoadAddressLow, false},
           {low, kSiiLoadDataLow, false},
           {high, kSiiLoadDataHigh, false},
           {0x00, kSiiLatchData, false},
           {0x00, kSiiIdleHigh, false}}};
}

// The low byte is latched on its own before the high byte is loaded.
std::array<HvFrame, 7> HvLoadWordInHalves(uint32_t word, uint8_t low, uint8_t high) {
  return {{{AddressLow(word), kSiiLoadAddressLow, false},
           {low, kSiiLoadDataLow, false},
           {0x00, kSiiLatchLow, false},
           {0x00, kSiiIdleLow, false},
           {high, kSiiLoadDataHigh, false},
           {0x00, kSiiLatchData, false},
           {0x00, kSiiIdleHigh, false}}};
}

// An EEPROM byte is latched alone.
std::array<HvFrame, 4> HvLoadEepromByte(uint32_t address, uint8_t value) {
  return {{{AddressLow(address), kSiiLoadAddressLow, false},
           {value, kSiiLoadDataLow, false},
           {0x00, kSiiLatchLow, false},
           {0x00, kSiiIdleLow, false}}};
}

// SDO of the last frame is read and dropped; the ready level is polled after it. The high
// address byte, with the low byte of the last load, names the page.
std::array<HvFrame, 3> HvCommitPage(uint32_t address) {
  return {{{AddressHigh(address), kSiiLoadAddressHigh, false},
           {0x00, kSiiWriteLow, false},
           {0x00, kSiiIdleLow, true}}};
}

class HvOperations final : public ChipOperations {
 public:
  using ChipOperations::ChipOperations;

  void ReadSignature(std::span<uint8_t> signature) override {
    // The three bytes go out together and their answers come back together: one round trip
    // through the adapter instead of three. The command stays loaded for all three.
    link().QueueHvFrames({&kHvReadSignatureCommand, 1});
    for (uint32_t i = 0; i < kSignatureLength; ++i) {
      std::array<HvFrame, 3> frames = kHvReadSignatureByte;
      frames[0].sdi = static_cast<uint8_t>(i);
      link().QueueHvFrames(frames);
    }
    for (uint32_t i = 0; i < kSignatureLength; ++i) {
      const uint8_t value = link().TakeHvAnswer();
      if (i < signature.size()) signature[i] = value;
    }
  }

  uint8_t ReadCalibration() override { return link().SendHvFrames(kHvReadCalibration); }
  uint8_t ReadLockBits() override { return link().SendHvFrames(kHvReadLockBits); }

  uint8_t ReadFuse(FuseByte byte) override {
    switch (byte) {
      case FuseByte::kLow:
        return link().SendHvFrames(kHvReadFuseLow);
      case FuseByte::kHigh:
        return link().SendHvFrames(kHvReadFuseHigh);
      case FuseByte::kExtended:
        break;
    }
    return link().SendHvFrames(kHvReadFuseExtended);
  }

  void WriteFuse(FuseByte byte, uint8_t value) override {
    // A fuse byte half written can leave the chip unreachable.
    const InterruptHold hold;
    Write(byte == FuseByte::kLow    ? kHvWriteFuseLow
          : byte == FuseByte::kHigh ? kHvWriteFuseHigh
                                    : kHvWriteFuseExtended,
          value);
  }

  void WriteLockBits(uint8_t value) override {
    const InterruptHold hold;
    Write(kHvWriteLockBits, value & kLockBitsMask);
  }

  void ChipErase() override {
    // Power taken away halfway would leave the flash neither erased nor as it was.
    const InterruptHold hold;
    link().SendHvFrames(kHvChipErase);
    link().AwaitReady(ReadySignal::kHvSdo, kEraseLimitUs, true);
  }

  // No cell erases itself at high voltage: a write leaves old AND new.
  bool WriteClearsBitsOnly(const Memory&) const override { return true; }

 private:
  void Write(std::array<HvFrame, 4> frames, uint8_t value) {
    frames[kHvValueFrame].sdi = value;
    link().SendHvFrames(frames);
    link().PauseAfterSent(kConfigWritePauseUs);
  }

  void BeginRead(const Memory& memory) override {
    const HvFrame command =
        Command(memory.kind == MemoryKind::kEeprom ? kHvCommandReadEeprom : kHvCommandReadFlash);
    link().SendHvFrames({&command, 1});
  }

  void QueueReadUnit(const Memory& memory, uint32_t unit) override {
    if (memory.kind == MemoryKind::kEeprom) {
      link().QueueHvFrames(HvReadEepromByte(unit));
    } else {
      link().QueueHvFrames(HvReadWord(unit));
    }
  }

  uint8_t TakeReadAnswer() override { return link().TakeHvAnswer(); }
  // The frames of unit 0, whose first two load the address's low and high byte.
  template <size_t N>
  static std::array<StreamedHv, N> PerUnit(const std::array<HvFrame, N>& frames) {
    std::array<StreamedHv, N> perUnit{};
    for (size_t i = 0; i < N; ++i) perUnit[i].frame = frames[i];
    perUnit[0].address = AddressByte::kLow;
    // The units go in order within one command, so the high byte loaded for the unit before
    // still holds where it has not changed.
    perUnit[1].address = AddressByte::kHigh;
    perUnit[1].onHighChange = true;
    return perUnit;
  }

  bool StreamReadUnits(const Memory& memory, uint32_t first, uint32_t count,
                       std::span<uint8_t> bytes) override {
    if (memory.kind == MemoryKind::kEeprom) {
      return link().StreamHvReads(PerUnit(HvReadEepromByte(0)), first, count, bytes);
    }
    return link().StreamHvReads(PerUnit(HvReadWord(0)), first, count, bytes);
  }

  void BeginWrite(const Memory& memory) override {
    const HvFrame command =
        Command(memory.kind == MemoryKind::kEeprom ? kHvCommandWriteEeprom : kHvCommandWriteFlash);
    link().SendHvFrames({&command, 1});
  }

  void LoadUnit(const Memory& memory, uint32_t unit, std::span<const uint8_t> bytes) override {
    if (memory.kind == MemoryKind::kEeprom) {
      link().SendHvFrames(HvLoadEepromByte(unit, bytes[0]));
    } else if (memory.hvPageLoad == HvPageLoad::kSevenFrames) {
      link().SendHvFrames(HvLoadWordInHalves(unit, bytes[0], bytes[1]));
    } else {
      link().SendHvFrames(HvLoadWord(unit, bytes[0], bytes[1]));
    }
  }

  void CommitPage(const Memory&, uint32_t unit) override {
    // The last frame's answers are taken with the first ready poll, which goes out right
    // behind it: waiting for them first would cost a round trip through the adapter per page.
    link().SendHvFramesAhead(HvCommitPage(unit));
    link().AwaitReady(ReadySignal::kHvSdo, kPageWriteLimitUs, false);
  }

  // The frames of LoadUnit for unit 0 with its address and data left to the link, then those
  // of CommitPage.
  template <size_t N>
  static std::array<StreamedHv, N> LoadPerUnit(const std::array<HvFrame, N>& frames) {
    std::array<StreamedHv, N> perUnit{};
    for (size_t i = 0; i < N; ++i) {
      perUnit[i].frame = frames[i];
      perUnit[i].data = frames[i].sii == kSiiLoadDataLow || frames[i].sii == kSiiLoadDataHigh;
    }
    perUnit[0].address = AddressByte::kLow;
    return perUnit;
  }

  bool StreamWriteUnits(const Memory& memory, uint32_t first, uint32_t count,
                        std::span<const uint8_t> bytes) override {
    const std::array<HvFrame, 3> commit = HvCommitPage(first + count - 1);
    if (memory.kind == MemoryKind::kEeprom) {
      return link().StreamHvWrites(LoadPerUnit(HvLoadEepromByte(0, 0)), first, count, bytes,
                                   commit, kPageWriteLimitUs);
    }
    if (memory.hvPageLoad == HvPageLoad::kSevenFrames) {
      return link().StreamHvWrites(LoadPerUnit(HvLoadWordInHalves(0, 0, 0)), first, count, bytes,
                                   commit, kPageWriteLimitUs);
    }
    return link().StreamHvWrites(LoadPerUnit(HvLoadWord(0, 0, 0)), first, count, bytes, commit,
                                 kPageWriteLimitUs);
  }
};

}  // namespace

std::unique_ptr<ChipOperations> MakeHvOperations(ChipLink& link) {
  return std::make_unique<HvOperations>(link);
}

}  // namespace tinyburn
