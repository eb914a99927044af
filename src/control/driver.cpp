// SPDX-License-Identifier: GPL-3.0-or-later
// The operation driver: identifies the chip and runs the requested operations in a fixed order.
#include "control/driver.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "chip/config_bytes.h"
#include "chip/erased_byte.h"
#include "chip/flash.h"
#include "chip/image_file.h"
#include "chip/protocol.h"
#include "control/control_messages.h"
#include "control/main_program.h"
#include "control/options.h"
#include "control/progress_display.h"
#include "host/console.h"
#include "host/text.h"
#include "link/program_mode.h"
#include "link/serial_port.h"

namespace tinyburn {
namespace {

namespace msg = control_messages;

// Large enough for the whole flash of either chip.
constexpr uint32_t kImageCapacity = 2048;
using FlashImage = std::array<uint8_t, kImageCapacity>;

struct ChipRow {
  std::array<uint8_t, 3> signature;
  std::string_view text;
  uint32_t flashSizeBytes;
  // High fuse bits (RSTDISBL, DWEN) that, programmed, take the RESET pin away from serial
  // programming.
  uint8_t resetPinFuseBits;
  // Whether the chip has the high-voltage serial mode of -p, which reaches it all the same.
  bool highVoltageSerial;
  // Low fuse bits CKDIV8 and CKSEL, and their value for the 128 kHz oscillator divided by 8:
  // 16 kHz, whose two clocks (125 us) outlast a serial clock phase of one line byte (95 us).
  uint8_t slowClockMask;
  uint8_t slowClockValue;
};

// A signature is known only when all three bytes match a row.
constexpr std::array kChipTable = {
    // RSTDISBL is bit 0 of the high fuse, DWEN bit 3; CKDIV8 is bit 4 of the low fuse,
    // CKSEL1:0 bits 1:0.
    ChipRow{{0x1E, 0x90, 0x07}, msg::kTiny13, 1024, 0x09, true, 0x13, 0x03},
    // RSTDISBL is bit 0, DWEN bit 7; CKDIV8 bit 7, CKSEL3:0 bits 3:0. The ATtiny2313 has
    // parallel high voltage only.
    ChipRow{{0x1E, 0x91, 0x0A}, msg::kTiny2313, 2048, 0x81, false, 0x8F, 0x06},
};
// The smaller chip's size is the safe guess for a chip the table does not know; where its
// fuse bits are is not guessed.
constexpr uint32_t kGuessedFlashSizeBytes = 1024;
// No chip has these: nothing drives the data line (all 0) or the lines are stuck (all 1).
constexpr std::array<std::array<uint8_t, 3>, 2> kNoChipSignatures = {{
    {0x00, 0x00, 0x00},
    {0xFF, 0xFF, 0xFF},
}};

// Low fuse bits 3 and 2 both 0 select the shortest start-up on the ATtiny13 and, on the
// ATtiny2313, an external clock, the 4 MHz oscillator or a reserved code; the tool never writes
// such a value, since some of them leave the chip unreachable without a clock or a high voltage.
constexpr uint8_t kStartupBitsMask = 0x0C;
constexpr uint32_t kListingBytesPerLine = 16;

// Writes the signature bytes and the chip's text; returns the chip's row. Ends the run on an
// unknown signature unless -o asks to go on, and -o never goes on where no chip answered.
ChipRow IdentifyChip(int32_t port, FlashImage& chipImage) {
  WriteString(msg::kSignatureLabel);
  ReadSignature(port, chipImage);
  const std::array<uint8_t, 3> signature = {chipImage[0], chipImage[1], chipImage[2]};
  for (const uint8_t byte : signature) WriteHexByte(byte);

  const auto row = std::ranges::find(kChipTable, signature, &ChipRow::signature);
  if (row != kChipTable.end()) {
    WriteString(row->text);
    return *row;
  }
  if (options.overrideSignature &&
      std::ranges::find(kNoChipSignatures, signature) == kNoChipSignatures.end()) {
    WriteString(msg::kOverridingSignature);
    return {signature, msg::kOverridingSignature, kGuessedFlashSizeBytes, 0, false, 0, 0};
  }
  // A chip we cannot name is left running rather than in programming mode.
  ReleaseTarget(port);
  Fail(msg::kNoSignatureMatch);
}

// Returns the two lock bits as shown.
uint8_t WriteConfigurationBytes(int32_t port) {
  WriteString(msg::kCalibrateLabel);
  WriteHexByte(ReadCalibration(port));
  WriteString(msg::kLockLabel);
  const uint8_t lockBits = ReadLockBits(port) & kLockBitsMask;
  WriteHexByte(lockBits);
  WriteString(msg::kFuseLowLabel);
  WriteHexByte(ReadFuseBits(port, false));
  WriteString(msg::kFuseHighLabel);
  WriteHexByte(ReadFuseBits(port, true));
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
  const bool writes = options.burnFile || options.writeFuseLow || options.writeFuseHigh;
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
void ReadWholeFlash(int32_t port, uint32_t flashSize, FlashImage& chipImage,
                    std::string_view label) {
  const ProgressDisplay display(label, msg::kBytes);
  ReadFlash(port, 0, flashSize / 2 - 1, chipImage);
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

// Returns whether the file and the flash are equal. The count is followed by where the first
// difference lies, the place to look at first.
bool ReportDifferences(std::span<const uint8_t> file, std::span<const uint8_t> flash) {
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
  WriteString(msg::kFirstDifferenceFlash);
  WriteHexByte(flash[first]);
  WriteLn();
  return false;
}

// The chip's name in the table, or its signature bytes when the table does not know it.
std::string ChipName(const std::array<uint8_t, 3>& signature) {
  const auto row = std::ranges::find(kChipTable, signature, &ChipRow::signature);
  if (row != kChipTable.end()) return std::string(row->text.substr(row->text.rfind(' ') + 1));
  std::string bytes;
  for (const uint8_t byte : signature) {
    if (!bytes.empty()) bytes += ' ';
    const std::array<char, 2> digits = HexDigits(byte);
    bytes.append(digits.begin(), digits.end());
  }
  return bytes;
}

// Refuses an image that cannot be what the chip should hold, before the verify reads the flash
// or the erase clears it. A chip that -o let through has no known signature to match.
void CheckImage(const ImageFacts& facts, const std::array<uint8_t, 3>& chipSignature,
                uint32_t flashSize) {
  const std::string& name = options.fileName;
  if (facts.empty) FailWithName(msg::kEmptyImage, name);
  const bool knownChip =
      std::ranges::find(kChipTable, chipSignature, &ChipRow::signature) != kChipTable.end();
  if (facts.signature && knownChip && *facts.signature != chipSignature) {
    Fail(std::string(msg::kOtherChipImage) + name + std::string(msg::kDetailsOpen) +
         ChipName(*facts.signature) + std::string(msg::kOtherChipIs) + ChipName(chipSignature) +
         std::string(msg::kDetailsClose));
  }
  if (facts.extent > flashSize) {
    Fail(std::string(msg::kImageTooLarge) + name + std::string(msg::kDetailsOpen) +
         std::to_string(facts.extent) + std::string(msg::kImageBytesFlash) +
         std::to_string(flashSize) + std::string(msg::kFlashSizeBytes) +
         std::string(msg::kDetailsClose));
  }
}

// Returns whether the value was written. A clock too slow for serial programming leaves the
// ATtiny13 to -p and the ATtiny2313 to no mode of this tool.
bool WriteLowFuse(int32_t port, const ChipRow& chip) {
  if ((options.fuseLow & kStartupBitsMask) == 0) {
    WriteLine(msg::kDangerousStartupFuse);
    return false;
  }
  const bool slowClock =
      chip.slowClockMask != 0 && (options.fuseLow & chip.slowClockMask) == chip.slowClockValue;
  if (slowClock && !chip.highVoltageSerial) {
    WriteLine(msg::kDangerousClockFuse);
    return false;
  }
  WriteFuseBits(port, options.fuseLow, true);
  if (slowClock && !parallelMode) WriteLine(msg::kSlowClockHighVoltageOnly);
  return true;
}

// Returns whether the value was written. Without its RESET pin a chip is reached only in high
// voltage: the ATtiny13 through -p, the ATtiny2313 never again by this tool.
bool WriteHighFuse(int32_t port, const ChipRow& chip) {
  const bool takesResetPin = (~options.fuseHigh & chip.resetPinFuseBits) != 0;
  if (takesResetPin && !chip.highVoltageSerial) {
    WriteLine(msg::kDangerousHighFuse);
    return false;
  }
  WriteFuseBits(port, options.fuseHigh, false);
  if (takesResetPin && !parallelMode) WriteLine(msg::kHighVoltageOnly);
  return true;
}

}  // namespace

bool RunOperations(int32_t port) {
  FlashImage chipImage{};
  FlashImage fileImage{};

  if (!ProbeAdapter(port)) Fail(msg::kProgrammerSilent);
  if (parallelMode) {
    EnterHvMode(port);
  } else {
    EnterIspMode(port);
  }

  const ChipRow chip = IdentifyChip(port, chipImage);
  const uint32_t flashSize = chip.flashSizeBytes;
  RefuseWhatTheLockForbids(port, WriteConfigurationBytes(port));
  // Cleared by every requested operation that is not carried out, by every verify that finds
  // differences and by an erased test that finds the flash not erased.
  bool allDone = true;
  const std::span<const uint8_t> chipFlash(chipImage.data(), flashSize);
  const std::span<const uint8_t> fileFlash(fileImage.data(), flashSize);
  // Kept before the flash reads overwrite it.
  const std::array<uint8_t, 3> chipSignature = {chipImage[0], chipImage[1], chipImage[2]};
  // The image file is read at most once per run: standard input ("-") can be read only once.
  bool fileLoaded = false;
  const auto loadFile = [&] {
    if (fileLoaded) return;
    CheckImage(LoadImage(options.fileName, std::span(fileImage).first(flashSize)), chipSignature,
               flashSize);
    fileLoaded = true;
  };

  if (options.listFlash || options.readToFile) {
    ReadWholeFlash(port, flashSize, chipImage, msg::kReading);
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
    ReadWholeFlash(port, flashSize, chipImage, msg::kTesting);
    // A script asks -t whether the chip is ready for a burn.
    if (!TestEmpty(chipFlash)) allDone = false;
  }
  const auto verify = [&] {
    loadFile();
    ReadWholeFlash(port, flashSize, chipImage, msg::kVerifying);
    if (!ReportDifferences(fileFlash, chipFlash)) allDone = false;
  };
  // With a burn the verify checks what was burned; without one, the flash as the run found it.
  if (options.verifyFile && !options.burnFile) verify();
  // The burn's image is loaded before the erase, so a file that cannot be read never leaves
  // an erased chip behind.
  if (options.burnFile) loadFile();
  if (options.eraseFlash) {
    const ProgressDisplay display(msg::kErasing, msg::kMilliseconds);
    NoteFlashChangeBegun();
    ChipErase(port);
  }
  if (options.burnFile) {
    const ProgressDisplay display(msg::kBurning, msg::kBytes);
    NoteFlashChangeBegun();
    WriteFlash(port, flashSize - 1, fileImage);
    // Before the fuse and lock writes: a lock would make the flash unreadable.
    if (options.verifyFile) verify();
  }
  if (options.writeFuseLow && !WriteLowFuse(port, chip)) allDone = false;
  if (options.writeFuseHigh && !WriteHighFuse(port, chip)) allDone = false;
  if (options.writeLocks) WriteLockBits(port, options.locks);
  ReleaseTarget(port);
  return allDone;
}

}  // namespace tinyburn
