// SPDX-License-Identifier: GPL-3.0-or-later
// The operation driver: identifies the chip and runs the requested operations in a fixed order.
#include "control/driver.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "chip/config_bytes.h"
#include "chip/flash.h"
#include "chip/image_file.h"
#include "chip/protocol.h"
#include "control/driver_messages.h"
#include "control/main_program.h"
#include "control/options.h"
#include "control/progress_display.h"
#include "host/console.h"
#include "host/text.h"
#include "link/program_mode.h"
#include "link/serial_port.h"

namespace tinyburn {
namespace {

namespace msg = driver_messages;
namespace labels = progress_labels;

// Large enough for the whole flash of either chip.
constexpr uint32_t kImageCapacity = 2048;
using FlashImage = std::array<uint8_t, kImageCapacity>;

struct ChipRow {
  std::array<uint8_t, 3> signature;
  std::string_view text;
  uint32_t flashSizeBytes;
};

// A signature is known only when all three bytes match a row.
constexpr std::array kChipTable = {
    ChipRow{{0x1E, 0x90, 0x07}, " Signature tiny13", 1024},
    ChipRow{{0x1E, 0x91, 0x0A}, " Signature tiny2313", 2048},
};
// The smaller chip's size is the safe guess for a chip the table does not know.
constexpr uint32_t kGuessedFlashSizeBytes = 1024;

// Low fuse bits 3 and 2 both 0 select the shortest start-up on the ATtiny13 and, on the
// ATtiny2313, an external clock, the 4 MHz oscillator or a reserved code; the tool never writes
// such a value, since some of them leave the chip unreachable without a clock or a high voltage.
constexpr uint8_t kStartupBitsMask = 0x0C;
constexpr uint32_t kListingBytesPerLine = 16;
constexpr uint8_t kBlankByte = 0xFF;

// Writes the signature bytes and the chip's text; returns the flash size in bytes. Ends the run
// on an unknown signature unless -o asks to go on.
uint32_t IdentifyChip(int32_t port, FlashImage& chipImage) {
  WriteString(msg::kSignatureLabel);
  ReadSignature(port, chipImage);
  const std::array<uint8_t, 3> signature = {chipImage[0], chipImage[1], chipImage[2]};
  for (const uint8_t byte : signature) WriteHexByte(byte);

  const auto row = std::ranges::find(kChipTable, signature, &ChipRow::signature);
  if (row != kChipTable.end()) {
    WriteString(row->text);
    return row->flashSizeBytes;
  }
  if (options.overrideSignature) {
    WriteString(msg::kOverridingSignature);
    return kGuessedFlashSizeBytes;
  }
  // A chip we cannot name is left running rather than in programming mode.
  ReleaseTarget(port);
  Fail(msg::kNoSignatureMatch);
}

void WriteConfigurationBytes(int32_t port) {
  WriteString(msg::kCalibrateLabel);
  WriteHexByte(ReadCalibration(port));
  WriteString(msg::kLockLabel);
  WriteHexByte(ReadLockBits(port) & kLockBitsMask);
  WriteString(msg::kFuseLowLabel);
  WriteHexByte(ReadFuseBits(port, false));
  WriteString(msg::kFuseHighLabel);
  WriteHexByte(ReadFuseBits(port, true));
  WriteLn();
}

// `label` tells on the progress line what the read is for.
void ReadWholeFlash(int32_t port, uint32_t flashSize, FlashImage& chipImage,
                    std::string_view label) {
  const ProgressDisplay display(label, labels::kBytes);
  ReadFlash(port, 0, flashSize / 2 - 1, chipImage);
}

void ListFlash(std::span<const uint8_t> flash) {
  for (uint32_t i = 0; i < flash.size(); ++i) {
    if (i % kListingBytesPerLine == 0) WriteLn();
    WriteHexByte(flash[i]);
  }
  WriteLn();
}

void TestEmpty(std::span<const uint8_t> flash) {
  const bool empty = std::ranges::all_of(flash, [](uint8_t byte) { return byte == kBlankByte; });
  WriteLine(empty ? msg::kFlashEmpty : msg::kFlashNotEmpty);
}

void ReportDifferences(std::span<const uint8_t> file, std::span<const uint8_t> flash) {
  uint32_t count = 0;
  for (uint32_t i = 0; i < flash.size(); ++i) {
    if (file[i] != flash[i]) ++count;
  }
  if (count == 0) return;
  WriteCard(count, 1);
  WriteLine(msg::kByteDifferent);
}

void WriteLowFuse(int32_t port) {
  if ((options.fuseLow & kStartupBitsMask) == 0) {
    WriteLine(msg::kDangerousStartupFuse);
    return;
  }
  WriteFuseBits(port, options.fuseLow, true);
}

}  // namespace

void RunOperations(int32_t port) {
  FlashImage chipImage{};
  FlashImage fileImage{};
  // The image file is read at most once per run: standard input ("-") can be read only once.
  bool fileLoaded = false;
  const auto loadFile = [&] {
    if (fileLoaded) return;
    LoadImage(options.fileName, fileImage);
    fileLoaded = true;
  };

  if (!ProbeAdapter(port)) Fail(msg::kProgrammerSilent);
  if (parallelMode) {
    EnterHvMode(port);
  } else {
    EnterIspMode(port);
  }

  const uint32_t flashSize = IdentifyChip(port, chipImage);
  WriteConfigurationBytes(port);
  const std::span<const uint8_t> chipFlash(chipImage.data(), flashSize);
  const std::span<const uint8_t> fileFlash(fileImage.data(), flashSize);

  if (options.listFlash || options.readToFile) {
    ReadWholeFlash(port, flashSize, chipImage, labels::kReading);
    ListFlash(chipFlash);
    if (options.readToFile && !TextContent(options.fileName).empty()) {
      SaveImage(options.fileName, chipImage, flashSize);
    }
  }
  if (options.testEmpty) {
    ReadWholeFlash(port, flashSize, chipImage, labels::kTesting);
    TestEmpty(chipFlash);
  }
  if (options.verifyFile) {
    loadFile();
    ReadWholeFlash(port, flashSize, chipImage, labels::kVerifying);
    ReportDifferences(fileFlash, chipFlash);
  }
  // The burn's image is loaded before the erase, so a file that cannot be read never leaves
  // an erased chip behind.
  if (options.burnFile) loadFile();
  if (options.eraseFlash) {
    const ProgressDisplay display(labels::kErasing, labels::kMilliseconds);
    NoteFlashChangeBegun();
    ChipErase(port);
  }
  if (options.burnFile) {
    const ProgressDisplay display(labels::kBurning, labels::kBytes);
    NoteFlashChangeBegun();
    WriteFlash(port, flashSize - 1, fileImage);
  }
  if (options.writeFuseLow) WriteLowFuse(port);
  if (options.writeFuseHigh) WriteFuseBits(port, options.fuseHigh, false);
  if (options.writeLocks) WriteLockBits(port, options.locks);
  ReleaseTarget(port);
}

}  // namespace tinyburn
