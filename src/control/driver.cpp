// SPDX-License-Identifier: GPL-3.0-or-later
// The operation driver: identifies the chip and runs the requested operations in a fixed order.
#include "control/driver.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <optional>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "chip/chip_table.h"
#include "chip/chip_operations.h"
#include "chip/config_bytes.h"
#include "chip/erased_byte.h"
#include "chip/image_file.h"
#include "chip/engine_chip_link.h"
#include "chip/pin_stream_link.h"
#include "chip/protocol.h"
#include "control/control_messages.h"
#include "control/fuse_guard.h"
#include "control/main_program.h"
#include "control/options.h"
#include "control/progress_display.h"
#include "host/console.h"
#include "host/text.h"
#include "link/engine_link.h"
#include "link/handshake.h"
#include "link/program_mode.h"
#include "link/serial_port.h"

namespace tinyburn {
namespace {

namespace msg = control_messages;

// Large enough for the whole flash of any chip of the table.
using FlashImage = std::array<uint8_t, kLargestFlashBytes>;

// No chip has these: nothing drives the data line (all 0) or the lines are stuck (all 1).
constexpr std::array<Signature, 2> kNoChipSignatures = {{
    {0x00, 0x00, 0x00},
    {0xFF, 0xFF, 0xFF},
}};
constexpr uint32_t kListingBytesPerLine = 16;
constexpr uint32_t kHzPerKHz = 1000;

// The run goes through our adapter's engine, which clocks the chip at a rate its clock allows.
bool onEngine = false;

// Writes the signature bytes and the chip's name; returns the chip's row. Ends the run on an
// unknown signature unless -o asks to go on, and -o never goes on where no chip answered.
const ChipRow& IdentifyChip(int32_t port, ChipOperations& chipOps, FlashImage& chipImage) {
  WriteString(msg::kSignatureLabel);
  chipOps.ReadSignature(chipImage);
  const Signature signature = {chipImage[0], chipImage[1], chipImage[2]};
  for (const uint8_t byte : signature) WriteHexByte(byte);

  if (const ChipRow* row = FindChip(signature)) {
    WriteString(msg::kChipNameLabel);
    WriteString(row->name);
    return *row;
  }
  if (options.overrideSignature && std::ranges::find(kNoChipSignatures, signature) ==
                                       kNoChipSignatures.end()) {
    WriteString(msg::kOverridingSignature);
    return GuessedChip();
  }
  // A chip we cannot name is left running rather than in programming mode.
  ReleaseTarget(port);
  Fail(msg::kNoSignatureMatch);
}

// Read at a rate safe for the slowest clock; from the byte that selects the clock on, as fast as
// the chip's clock allows. A fuse written later in the run acts only after it.
void UseTargetClock(ChipLink& link, const ChipRow& chip, FuseByte byte, uint8_t value) {
  if (byte != chip.fuses.cksel.byte) return;
  // An external clock is known only from -k, and is divided like the internal one.
  link.UseTargetClock(CoreClockHz(chip, value, options.clockKHz * kHzPerKHz));
}

// Returns the two lock bits as shown.
uint8_t WriteConfigurationBytes(ChipOperations& chipOps, ChipLink& link, const ChipRow& chip) {
  std::array<uint8_t, kMaxFuseBytes> fuses{};
  WriteString(msg::kCalibrateLabel);
  WriteHexByte(chipOps.ReadCalibration());
  WriteString(msg::kLockLabel);
  const uint8_t lockBits = chipOps.ReadLockBits() & kLockBitsMask;
  WriteHexByte(lockBits);
  WriteString(msg::kFuseLowLabel);
  fuses[0] = chipOps.ReadFuse(FuseByte::kLow);
  WriteHexByte(fuses[0]);
  UseTargetClock(link, chip, FuseByte::kLow, fuses[0]);
  WriteString(msg::kFuseHighLabel);
  fuses[1] = chipOps.ReadFuse(FuseByte::kHigh);
  WriteHexByte(fuses[1]);
  UseTargetClock(link, chip, FuseByte::kHigh, fuses[1]);
  if (chip.fuseBytes > 2) {
    WriteString(msg::kFuseExtendedLabel);
    fuses[2] = chipOps.ReadFuse(FuseByte::kExtended);
    WriteHexByte(fuses[2]);
    UseTargetClock(link, chip, FuseByte::kExtended, fuses[2]);
  }
  WriteLn();
  return lockBits;
}

// A read-protected chip answers every flash read with 0xFF and a write-protected one ignores
// flash and fuse writes, so a run that went on would report a false backup, a false verify or
// a burn that never happened. Such a run ends before any operation, with the target released.
// The setting the data sheets do not list, LB2 alone, is taken as the strongest lock. An erase
// in the run clears the lock bits before the writes and the verify of a burn, but only after
// the other reads.
void RefuseWhatTheLockForbids(int32_t port, uint8_t lockBits) {
  const bool readsLocked = (lockBits & kLockBit2) == 0;
  // Any programmed lock bit stops programming, whichever of the two it is.
  const bool writesLocked = (lockBits & kLockBitsMask) != kLockBitsMask;
  const bool readsBeforeErase = options.listFlash || options.readToFile || options.testEmpty ||
                                (options.verifyFile && !options.burnFile);
  const bool writes = options.burnFile || options.writeFuseLow || options.writeFuseHigh ||
                      options.writeFuseExtended;
  // Lock bits only ever get programmed: a lock write cannot unprogram one.
  const bool unlocks = options.writeLocks && (options.locks & ~lockBits & kLockBitsMask) != 0;
  const bool forbidden =
      (readsLocked && readsBeforeErase) ||
      (!options.eraseFlash && ((writesLocked && writes) || unlocks));
  if (!forbidden) return;
  ReleaseTarget(port);
  Fail(msg::kChipLocked);
}

// `label` tells on the progress line what the read is for.
void ReadWhole(ChipOperations& chipOps, const Memory& memory, FlashImage& chipImage,
               std::string_view label) {
  const ProgressDisplay display(label, msg::kBytes);
  chipOps.ReadMemory(memory, 0, memory.bytes / memory.unitBytes - 1, chipImage);
}

void ListFlash(std::span<const uint8_t> flash) {
  for (uint32_t i = 0; i < flash.size(); ++i) {
    if (i % kListingBytesPerLine == 0) WriteLn();
    WriteHexByte(flash[i]);
  }
  WriteLn();
}

// Returns whether the flash is erased.
bool TestEmpty(std::span<const uint8_t> flash) {
  const bool empty = std::ranges::all_of(flash, [](uint8_t byte) { return byte == kErasedByte; });
  WriteLine(empty ? msg::kFlashEmpty : msg::kFlashNotEmpty);
  return empty;
}

std::string HexWord(uint32_t value) {
  std::string digits;
  for (const uint8_t byte : {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)}) {
    const std::array<char, 2> pair = HexDigits(byte);
    digits.append(pair.begin(), pair.end());
  }
  return digits;
}

// Returns whether the file and the memory are equal. The count is followed by where the first
// difference lies, the place to look at first, and which memory holds the second byte.
bool ReportDifferences(std::span<const uint8_t> file, std::span<const uint8_t> flash,
                       bool eeprom) {
  uint32_t count = 0;
  uint32_t first = 0;
  for (uint32_t i = 0; i < flash.size(); ++i) {
    if (file[i] == flash[i]) continue;
    if (count == 0) first = i;
    ++count;
  }
  if (count == 0) return true;
  WriteCard(count, 1);
  WriteLine(msg::kByteDifferent);
  WriteString(msg::kFirstDifferenceAt);
  WriteString(HexWord(first));
  WriteString(msg::kFirstDifferenceFile);
  WriteHexByte(file[first]);
  WriteString(eeprom ? msg::kFirstDifferenceEeprom : msg::kFirstDifferenceFlash);
  WriteHexByte(flash[first]);
  WriteLn();
  return false;
}

// The chip's name in the table, or its signature bytes when the table does not know it.
std::string ChipName(const Signature& signature) {
  if (const ChipRow* row = FindChip(signature)) return std::string(row->name);
  std::string bytes;
  for (const uint8_t byte : signature) {
    if (!bytes.empty()) bytes += ' ';
    const std::array<char, 2> digits = HexDigits(byte);
    bytes.append(digits.begin(), digits.end());
  }
  return bytes;
}

bool NamesEepFile(std::string_view name) {
  constexpr std::string_view kEepSuffix = ".eep";
  return name.size() >= kEepSuffix.size() &&
         std::ranges::equal(name.substr(name.size() - kEepSuffix.size()), kEepSuffix,
                            [](char a, char b) {
                              return std::tolower(static_cast<unsigned char>(a)) == b;
                            });
}

// Refuses an image that cannot be what the chip should hold, before the verify reads the flash
// or the erase clears it. A chip that -o let through has no known signature to match.
void CheckImage(const ImageFacts& facts, const Signature& chipSignature, const Memory& memory) {
  const std::string& name = options.fileName;
  const uint32_t flashSize = memory.bytes;
  if (facts.empty) FailWithName(msg::kEmptyImage, name);
  // What avr-objcopy writes for the EEPROM would land in the flash at address 0.
  if (memory.kind == MemoryKind::kFlash && options.burnFile && facts.intelHex &&
      NamesEepFile(name)) {
    Fail(std::string(msg::kEepForFlash) + name + std::string(msg::kEepUseE));
  }
  const bool knownChip = FindChip(chipSignature) != nullptr;
  if (facts.signature && knownChip && *facts.signature != chipSignature) {
    Fail(std::string(msg::kOtherChipImage) + name + std::string(msg::kDetailsOpen) +
         ChipName(*facts.signature) + std::string(msg::kOtherChipIs) + ChipName(chipSignature) +
         std::string(msg::kDetailsClose));
  }
  if (memory.kind == MemoryKind::kEeprom && facts.extent > flashSize) {
    Fail(std::string(msg::kImageTooLargeEeprom) + name + std::string(msg::kDetailsOpen) +
         std::to_string(facts.extent) + std::string(msg::kImageBytesEeprom) +
         std::to_string(flashSize) + std::string(msg::kFlashSizeBytes) +
         std::string(msg::kDetailsClose));
  }
  if (facts.extent > flashSize) {
    Fail(std::string(msg::kImageTooLarge) + name + std::string(msg::kDetailsOpen) +
         std::to_string(facts.extent) + std::string(msg::kImageBytesFlash) +
         std::to_string(flashSize) + std::string(msg::kFlashSizeBytes) +
         std::string(msg::kDetailsClose));
  }
  if (facts.deviceFlashBytes && facts.extent > *facts.deviceFlashBytes) {
    Fail(std::string(msg::kImageTooLargeForItsChip) + name + std::string(msg::kDetailsOpen) +
         std::to_string(facts.extent) + std::string(msg::kImageBytesFlash) +
         std::to_string(*facts.deviceFlashBytes) + std::string(msg::kFlashSizeBytes) +
         std::string(msg::kDetailsClose));
  }
}

// Returns whether the value was written; the chip's own fuse bits decide, and the lines say
// why a value was refused or how to come back after one that shuts out serial programming.
bool WriteFuse(ChipOperations& chipOps, const ChipRow& chip, FuseByte byte, uint8_t value) {
  const FuseVerdict verdict = JudgeFuse(chip, byte, value, parallelMode, onEngine);
  if (verdict.write) chipOps.WriteFuse(byte, value);
  for (const std::string_view line : verdict.lines) WriteLine(line);
  return verdict.write;
}

// -E on a chip that -o let through: its EEPROM's size is not guessed.
void RefuseUnknownEeprom(int32_t port, const ChipRow& chip) {
  if (!options.eeprom || chip.eepromBytes > 0) return;
  ReleaseTarget(port);
  Fail(msg::kEepromUnknown);
}


// Reads what the EEPROM holds into `known`, as it will be after the run's erase, which clears
// it unless EESAVE is programmed. Where a write can only clear bits and a byte of the image
// needs one set, the run ends before anything is written.
void RefuseRefusedEepromWrite(int32_t port, ChipOperations& chipOps, const ChipRow& chip,
                              const Memory& eeprom, std::span<const uint8_t> image,
                              FlashImage& known) {
  ReadWhole(chipOps, eeprom, known, msg::kReading);
  const bool kept = Programmed(chip.fuses.eesave, chipOps.ReadFuse(chip.fuses.eesave.byte));
  if (options.eraseFlash && !kept) std::ranges::fill(known, kErasedByte);
  if (!chipOps.WriteClearsBitsOnly(eeprom)) return;
  for (uint32_t i = 0; i < eeprom.bytes; ++i) {
    if ((known[i] & image[i]) == image[i]) continue;
    ReleaseTarget(port);
    Fail(kept ? msg::kEepromEraseFirstKept : msg::kEepromEraseFirst);
  }
}

// -X on a chip without an extended fuse ends the run before anything is written.
void RefuseMissingExtendedFuse(int32_t port, const ChipRow& chip) {
  if (!options.writeFuseExtended || chip.fuseBytes > 2) return;
  ReleaseTarget(port);
  Fail(msg::kNoExtendedFuse);
}

}  // namespace

bool RunOperations(int32_t port) {
  FlashImage chipImage{};
  FlashImage fileImage{};

  if (!ProbeAdapter(port)) Fail(msg::kProgrammerSilent);
  // Chosen once: with -b, or with an adapter that is not ours, every byte is the plain stream's.
  SerialLink& line = ProcessLink(port);
  std::optional<EngineLink> engine;
  onEngine = !options.plainStream && AdapterIsOurs(line);
  if (onEngine) {
    engine.emplace(line);
    UseEngine(&*engine);
  }
  if (parallelMode) {
    EnterHvMode(port);
  } else {
    EnterIspMode(port);
  }
  std::unique_ptr<ChipLink> link;
  if (onEngine) {
    link = std::make_unique<EngineChipLink>(*engine, line, parallelMode);
  } else {
    link = std::make_unique<PinStreamLink>(port);
  }
  const std::unique_ptr<ChipOperations> operations = MakeChipOperations(parallelMode, *link);
  ChipOperations& chipOps = *operations;

  const ChipRow& chip = IdentifyChip(port, chipOps, chipImage);
  // -E points the image operations at the EEPROM; the rest of the run is the same.
  const Memory flash = options.eeprom ? EepromOf(chip) : FlashOf(chip);
  const uint32_t flashSize = flash.bytes;
  const uint8_t lockBits = WriteConfigurationBytes(chipOps, *link, chip);
  RefuseMissingExtendedFuse(port, chip);
  RefuseUnknownEeprom(port, chip);
  RefuseWhatTheLockForbids(port, lockBits);
  // Cleared by every requested operation that is not carried out, by every verify that finds
  // differences and by an erased test that finds the flash not erased.
  bool allDone = true;
  const std::span<const uint8_t> chipFlash(chipImage.data(), flashSize);
  const std::span<const uint8_t> fileFlash(fileImage.data(), flashSize);
  // Kept before the flash reads overwrite it.
  const Signature chipSignature = {chipImage[0], chipImage[1], chipImage[2]};
  // The image file is read at most once per run: standard input ("-") can be read only once.
  bool fileLoaded = false;
  ImageFacts facts;
  const auto loadFile = [&] {
    if (fileLoaded) return;
    facts = LoadImage(options.fileName, std::span(fileImage).first(flashSize), flash.kind);
    CheckImage(facts, chipSignature, flash);
    fileLoaded = true;
  };

  if (options.listFlash || options.readToFile) {
    ReadWhole(chipOps, flash, chipImage, msg::kReading);
    ListFlash(chipFlash);
    if (options.readToFile) {
      if (options.fileName.empty()) {
        allDone = false;
      } else {
        SaveImage(options.fileName, chipImage, flashSize);
      }
    }
  }
  if (options.testEmpty) {
    ReadWhole(chipOps, flash, chipImage, msg::kTesting);
    // A script asks -t whether the chip is ready for a burn.
    if (!TestEmpty(chipFlash)) allDone = false;
  }
  const auto verify = [&] {
    loadFile();
    ReadWhole(chipOps, flash, chipImage, msg::kVerifying);
    if (!ReportDifferences(fileFlash, chipFlash, options.eeprom)) allDone = false;
  };
  // With a burn the verify checks what was burned; without one, the flash as the run found it.
  if (options.verifyFile && !options.burnFile) verify();
  // The burn's image is loaded before the erase, so a file that cannot be read never leaves
  // an erased chip behind.
  if (options.burnFile) loadFile();
  // What the EEPROM will hold when the write begins: the pages that already hold the image are
  // left out, and at high voltage no bit can go from 0 to 1.
  FlashImage known{};
  const std::span<const uint8_t> knownMemory(known.data(), flashSize);
  if (options.burnFile && options.eeprom) {
    RefuseRefusedEepromWrite(port, chipOps, chip, flash, fileFlash, known);
  }
  if (options.eraseFlash) {
    const ProgressDisplay display(msg::kErasing, msg::kMilliseconds);
    NoteFlashChangeBegun();
    chipOps.ChipErase();
  }
  if (options.burnFile) {
    {
      const ProgressDisplay display(msg::kBurning, msg::kBytes);
      if (options.eeprom) {
        NoteEepromChangeBegun();
        chipOps.WriteMemory(flash, flashSize - 1, fileFlash, knownMemory);
      } else {
        NoteFlashChangeBegun();
        chipOps.WriteMemory(flash, flashSize - 1, fileImage);
      }
    }
    // Before the fuse and lock writes: a lock would make the flash unreadable. The EEPROM is
    // small, and every write of it is checked.
    if (options.verifyFile || options.eeprom) verify();
    if (!options.eeprom && facts.otherMemoryData) {
      WriteLine(std::string(msg::kEepromNotWritten) + options.fileName +
                std::string(msg::kEepromWriteWith) + options.fileName);
    }
  }
  if (options.writeFuseLow && !WriteFuse(chipOps, chip, FuseByte::kLow, options.fuseLow)) {
    allDone = false;
  }
  if (options.writeFuseHigh && !WriteFuse(chipOps, chip, FuseByte::kHigh, options.fuseHigh)) {
    allDone = false;
  }
  if (options.writeFuseExtended &&
      !WriteFuse(chipOps, chip, FuseByte::kExtended, options.fuseExtended)) {
    allDone = false;
  }
  if (options.writeLocks) chipOps.WriteLockBits(options.locks);
  ReleaseTarget(port);
  return allDone;
}

}  // namespace tinyburn
