// SPDX-License-Identifier: GPL-3.0-or-later
#include "chip/chip_table.h"

#include <algorithm>
#include <array>

namespace tinyburn {
namespace {

using enum FuseByte;
using enum ClockSource;

constexpr uint32_t kKHz = 1000;
constexpr uint32_t kMHz = 1000 * kKHz;

// The crystal and resonator codes 1000 to 1111 (CKSEL3:1 the range, CKSEL0 with SUT the
// start-up); the crystal decides the frequency.
#define TINYBURN_CRYSTAL_CODES                                                                \
  ClockCode{0x08, kCrystal, 0}, ClockCode{0x09, kCrystal, 0}, ClockCode{0x0A, kCrystal, 0}, \
      ClockCode{0x0B, kCrystal, 0}, ClockCode{0x0C, kCrystal, 0},                           \
      ClockCode{0x0D, kCrystal, 0}, ClockCode{0x0E, kCrystal, 0}, ClockCode{0x0F, kCrystal, 0}

constexpr std::array kTiny13Clocks = {
    ClockCode{0x00, kExternalClock, 0},
    ClockCode{0x01, kInternal, 4800 * kKHz},
    ClockCode{0x02, kInternal, 9600 * kKHz},
    ClockCode{0x03, kInternal, 128 * kKHz},
};
// The ATtiny2313 and ATtiny4313.
constexpr std::array kTiny2313Clocks = {
    ClockCode{0x00, kExternalClock, 0}, ClockCode{0x02, kInternal, 4 * kMHz},
    ClockCode{0x04, kInternal, 8 * kMHz}, ClockCode{0x06, kInternal, 128 * kKHz},
    TINYBURN_CRYSTAL_CODES,
};
constexpr std::array kTiny25Clocks = {
    ClockCode{0x00, kExternalClock, 0},
    ClockCode{0x01, kInternal, 16 * kMHz},  // the 64 MHz PLL divided by 4
    ClockCode{0x02, kInternal, 8 * kMHz},
    ClockCode{0x03, kInternal, 6400 * kKHz},
    ClockCode{0x04, kInternal, 128 * kKHz},
    ClockCode{0x06, kCrystal, 32768},
    TINYBURN_CRYSTAL_CODES,
};
constexpr std::array kTiny24Clocks = {
    ClockCode{0x00, kExternalClock, 0}, ClockCode{0x02, kInternal, 8 * kMHz},
    ClockCode{0x04, kInternal, 128 * kKHz}, ClockCode{0x06, kCrystal, 32768},
    TINYBURN_CRYSTAL_CODES,
};
#undef TINYBURN_CRYSTAL_CODES

// The ATtiny13 keeps SPIEN, EESAVE and the clock in its low fuse.
constexpr FuseMap kTiny13Fuses{
    .rstdisbl = {kHigh, 0x01},
    .dwen = {kHigh, 0x08},
    .spien = {kLow, 0x80},
    .eesave = {kLow, 0x40},
    .ckdiv8 = {kLow, 0x10},
    .sut = {kLow, 0x0C},
    .cksel = {kLow, 0x03},
};
// The ATtiny2313 and ATtiny4313: RESET at the bottom of the high fuse, debugWIRE at the top.
constexpr FuseMap kTiny2313Fuses{
    .rstdisbl = {kHigh, 0x01},
    .dwen = {kHigh, 0x80},
    .spien = {kHigh, 0x20},
    .eesave = {kHigh, 0x40},
    .ckdiv8 = {kLow, 0x80},
    .sut = {kLow, 0x30},
    .cksel = {kLow, 0x0F},
};
// The ATtiny24/44/84 and ATtiny25/45/85: RESET, debugWIRE and SPIEN at the top of the high fuse.
constexpr FuseMap kTiny25Fuses{
    .rstdisbl = {kHigh, 0x80},
    .dwen = {kHigh, 0x40},
    .spien = {kHigh, 0x20},
    .eesave = {kHigh, 0x08},
    .ckdiv8 = {kLow, 0x80},
    .sut = {kLow, 0x30},
    .cksel = {kLow, 0x0F},
};

constexpr std::array<uint8_t, kMaxFuseBytes> kNewerFuseDefaults = {0x62, 0xDF, 0xFF};
// Every chip here erases within 9 ms by its newest data sheet (the ATtiny13A's, the longer of
// the two chips that share the ATtiny13's signature, included).
constexpr uint32_t kEraseUs = 9000;
constexpr uint32_t kFlashWriteUs = 4500;

// Rows and parts of rows derived from the data sheet, not read from a table: the
// ATtiny25/45/85 five-frame high-voltage page load and their fuse map; the high-voltage frames
// of the extended fuse (SII 66/6E to write, 6A/6E to read); the ATtiny24/44/84 high-voltage
// fuse, lock, signature and calibration frames, taken as the ATtiny13's; the ATtiny4313's low
// fuse default, write times and calibration bytes; the signatures, sizes and pages of the new
// rows, which come from the parts' header files.
constexpr std::array kChips = {
    ChipRow{.signature = {0x1E, 0x90, 0x07},
            .name = "tiny13",
            .flashBytes = 1024,
            .pageWords = 16,
            .eepromBytes = 64,
            .eepromPageBytes = 4,
            .fuseBytes = 2,
            .fuseDefaults = {0x6A, 0xFF, 0xFF},
            .calibrationBytes = 2,
            .highVoltageSerial = true,
            .hvPageLoad = HvPageLoad::kFiveFrames,
            .eraseUs = kEraseUs,
            .flashWriteUs = kFlashWriteUs,
            .fuseWriteUs = 4500,
            .fuses = kTiny13Fuses,
            .refusesShortestStartup = true,
            .clocks = kTiny13Clocks},
    // Its extended fuse (SELFPRGEN alone) is left alone, so that its runs stay as they always
    // were.
    ChipRow{.signature = {0x1E, 0x91, 0x0A},
            .name = "tiny2313",
            .flashBytes = 2048,
            .pageWords = 16,
            .eepromBytes = 128,
            .eepromPageBytes = 4,
            .fuseBytes = 2,
            .fuseDefaults = {0x64, 0xDF, 0xFF},
            .calibrationBytes = 2,
            .highVoltageSerial = false,
            .eraseUs = kEraseUs,
            .flashWriteUs = kFlashWriteUs,
            .fuseWriteUs = 9000,
            .fuses = kTiny2313Fuses,
            .clocks = kTiny2313Clocks},
    ChipRow{.signature = {0x1E, 0x91, 0x08},
            .name = "tiny25",
            .flashBytes = 2048,
            .pageWords = 16,
            .eepromBytes = 128,
            .eepromPageBytes = 4,
            .fuseBytes = 3,
            .fuseDefaults = kNewerFuseDefaults,
            .calibrationBytes = 2,
            .highVoltageSerial = true,
            .hvPageLoad = HvPageLoad::kFiveFrames,
            .eraseUs = kEraseUs,
            .flashWriteUs = kFlashWriteUs,
            .fuseWriteUs = 4500,
            .fuses = kTiny25Fuses,
            .clocks = kTiny25Clocks},
    ChipRow{.signature = {0x1E, 0x92, 0x06},
            .name = "tiny45",
            .flashBytes = 4096,
            .pageWords = 32,
            .eepromBytes = 256,
            .eepromPageBytes = 4,
            .fuseBytes = 3,
            .fuseDefaults = kNewerFuseDefaults,
            .calibrationBytes = 2,
            .highVoltageSerial = true,
            .hvPageLoad = HvPageLoad::kFiveFrames,
            .eraseUs = kEraseUs,
            .flashWriteUs = kFlashWriteUs,
            .fuseWriteUs = 4500,
            .fuses = kTiny25Fuses,
            .clocks = kTiny25Clocks},
    ChipRow{.signature = {0x1E, 0x93, 0x0B},
            .name = "tiny85",
            .flashBytes = 8192,
            .pageWords = 32,
            .eepromBytes = 512,
            .eepromPageBytes = 4,
            .fuseBytes = 3,
            .fuseDefaults = kNewerFuseDefaults,
            .calibrationBytes = 2,
            .highVoltageSerial = true,
            .hvPageLoad = HvPageLoad::kFiveFrames,
            .eraseUs = kEraseUs,
            .flashWriteUs = kFlashWriteUs,
            .fuseWriteUs = 4500,
            .fuses = kTiny25Fuses,
            .clocks = kTiny25Clocks},
    // The A parts answer with the same signatures.
    ChipRow{.signature = {0x1E, 0x91, 0x0B},
            .name = "tiny24",
            .flashBytes = 2048,
            .pageWords = 16,
            .eepromBytes = 128,
            .eepromPageBytes = 4,
            .fuseBytes = 3,
            .fuseDefaults = kNewerFuseDefaults,
            .calibrationBytes = 1,
            .highVoltageSerial = true,
            .hvPageLoad = HvPageLoad::kSevenFrames,
            .eraseUs = kEraseUs,
            .flashWriteUs = kFlashWriteUs,
            .fuseWriteUs = 4500,
            .fuses = kTiny25Fuses,
            .clocks = kTiny24Clocks},
    ChipRow{.signature = {0x1E, 0x92, 0x07},
            .name = "tiny44",
            .flashBytes = 4096,
            .pageWords = 32,
            .eepromBytes = 256,
            .eepromPageBytes = 4,
            .fuseBytes = 3,
            .fuseDefaults = kNewerFuseDefaults,
            .calibrationBytes = 1,
            .highVoltageSerial = true,
            .hvPageLoad = HvPageLoad::kSevenFrames,
            .eraseUs = kEraseUs,
            .flashWriteUs = kFlashWriteUs,
            .fuseWriteUs = 4500,
            .fuses = kTiny25Fuses,
            .clocks = kTiny24Clocks},
    ChipRow{.signature = {0x1E, 0x93, 0x0C},
            .name = "tiny84",
            .flashBytes = 8192,
            .pageWords = 32,
            .eepromBytes = 512,
            .eepromPageBytes = 4,
            .fuseBytes = 3,
            .fuseDefaults = kNewerFuseDefaults,
            .calibrationBytes = 1,
            .highVoltageSerial = true,
            .hvPageLoad = HvPageLoad::kSevenFrames,
            .eraseUs = kEraseUs,
            .flashWriteUs = kFlashWriteUs,
            .fuseWriteUs = 4500,
            .fuses = kTiny25Fuses,
            .clocks = kTiny24Clocks},
    // Parallel high voltage only, like the ATtiny2313.
    ChipRow{.signature = {0x1E, 0x92, 0x0D},
            .name = "tiny4313",
            .flashBytes = 4096,
            .pageWords = 32,
            .eepromBytes = 256,
            .eepromPageBytes = 4,
            .fuseBytes = 3,
            .fuseDefaults = kNewerFuseDefaults,
            .calibrationBytes = 2,
            .highVoltageSerial = false,
            .eraseUs = kEraseUs,
            .flashWriteUs = kFlashWriteUs,
            .fuseWriteUs = 9000,
            .fuses = kTiny2313Fuses,
            .clocks = kTiny2313Clocks},
};

static_assert(std::ranges::max(kChips, {}, &ChipRow::flashBytes).flashBytes ==
                  kLargestFlashBytes,
              "the image capacity is the largest flash of the table");

// The smaller chips' page and two fuse bytes; of the fuse bits only the start-up is guessed,
// and refused at its shortest as on the smallest chip.
constexpr ChipRow kGuessed{
    .name = "",
    .flashBytes = 1024,
    .pageWords = 16,
    .fuseBytes = 2,
    .highVoltageSerial = true,
    .hvPageLoad = HvPageLoad::kFiveFrames,
    .fuses = {.sut = {kLow, 0x0C}},
    .refusesShortestStartup = true,
};

}  // namespace

std::span<const ChipRow> ChipTable() { return kChips; }

const ChipRow* FindChip(const Signature& signature) {
  const auto row = std::ranges::find(kChips, signature, &ChipRow::signature);
  return row == kChips.end() ? nullptr : &*row;
}

const ChipRow& GuessedChip() { return kGuessed; }

std::optional<ClockCode> ClockOf(const ChipRow& chip, uint8_t lowFuse) {
  const uint8_t code = lowFuse & chip.fuses.cksel.mask;
  const auto found = std::ranges::find(chip.clocks, code, &ClockCode::cksel);
  if (found == chip.clocks.end()) return std::nullopt;
  return *found;
}

bool Programmed(const FuseField& field, uint8_t value) {
  return field.mask != 0 && (value & field.mask) == 0;
}

}  // namespace tinyburn
