// SPDX-License-Identifier: GPL-3.0-or-later
// The chips this tool knows, one row each: everything the operations and the driver need to
// tell one chip from another.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tinyburn {

using Signature = std::array<uint8_t, 3>;

// The fuse bytes in the order the chip has them; a chip with two has no extended fuse.
enum class FuseByte : uint8_t { kLow, kHigh, kExtended };
inline constexpr uint32_t kMaxFuseBytes = 3;

// One fuse bit (or field): the byte it sits in and its mask there. A mask of 0 means the chip
// has no such bit.
struct FuseField {
  FuseByte byte = FuseByte::kLow;
  uint8_t mask = 0;
};

// What a clock-select code of the low fuse gives the chip.
enum class ClockSource : uint8_t {
  kInternal,       // an oscillator on the chip: always there
  kExternalClock,  // a clock fed into a pin
  kCrystal,        // a crystal or resonator on the pins
};

struct ClockCode {
  uint8_t cksel;  // the CKSEL bits, in place (already masked by the row's cksel field)
  ClockSource source;
  uint32_t hz;  // the oscillator's frequency before CKDIV8; 0 where a fitted part decides
};

// How the high-voltage serial mode loads one flash word into the page buffer.
enum class HvPageLoad : uint8_t {
  kFiveFrames,   // both bytes, then one latch
  kSevenFrames,  // the low byte latched, then the high byte latched
};

// Where the bits that decide how the chip can be reached sit.
struct FuseMap {
  FuseField rstdisbl{};
  FuseField dwen{};
  FuseField spien{};
  FuseField eesave{};
  FuseField ckdiv8{};
  FuseField sut{};
  FuseField cksel{};
};

struct ChipRow {
  Signature signature{};
  // The name other messages call the chip by ("tiny13").
  std::string_view name{};
  uint32_t flashBytes = 0;
  uint32_t pageWords = 0;
  // Carried for the EEPROM.
  uint32_t eepromBytes = 0;
  uint32_t eepromPageBytes = 0;
  uint32_t fuseBytes = 2;  // 2 or 3: low, high and, with 3, extended
  std::array<uint8_t, kMaxFuseBytes> fuseDefaults{};
  uint32_t calibrationBytes = 1;
  // The lock byte values of the lock modes, LB2:LB1 in bits 1:0: none, no further programming,
  // no programming and no verification.
  std::array<uint8_t, 3> lockModes{0x03, 0x02, 0x00};
  // Whether the chip has the high-voltage serial mode of -p; without it, only parallel high
  // voltage (which this tool does not drive) reaches a chip that ISP cannot.
  bool highVoltageSerial = false;
  HvPageLoad hvPageLoad = HvPageLoad::kFiveFrames;
  // The data sheets' longest waits; the operations poll, these bound nothing yet.
  uint32_t eraseUs = 0;
  uint32_t flashWriteUs = 0;
  uint32_t fuseWriteUs = 0;
  FuseMap fuses{};
  // The ATtiny13's rule: the shortest start-up (SUT = 00) is never written.
  bool refusesShortestStartup = false;
  // Every code not listed here is reserved.
  std::span<const ClockCode> clocks{};
};

// Every known chip.
std::span<const ChipRow> ChipTable();
// The row whose three signature bytes all match, or nullptr.
const ChipRow* FindChip(const Signature& signature);
// What a run goes on with for a signature the table does not know (-o): 1 KB of flash and the
// smaller chips' page; where its fuse bits are is not guessed.
const ChipRow& GuessedChip();
// The largest flash of the table: what an image array must hold.
inline constexpr uint32_t kLargestFlashBytes = 8192;

// The clock-select entry the low fuse value selects, or nullopt for a reserved code.
std::optional<ClockCode> ClockOf(const ChipRow& chip, uint8_t lowFuse);
// Whether the field's bits are all programmed (0) in `value`, the fuse byte the field sits in.
bool Programmed(const FuseField& field, uint8_t value);

}  // namespace tinyburn
