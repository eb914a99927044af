// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/chip_facts.h"

#include <algorithm>
#include <cstdio>

namespace tinysim {

namespace {

// Local aliases, so each clock table row can name its source in one word.
constexpr ClockSource kInternal = ClockSource::kInternal;
constexpr ClockSource kExternal = ClockSource::kExternal;

// The fuse maps and clock-select codes each family shares.
constexpr FuseBit kTiny13Spien{FuseByte::kLow, 0x80}, kTiny13Dwen{FuseByte::kHigh, 0x08},
    kTiny13Rstdisbl{FuseByte::kHigh, 0x01}, kTiny13Ckdiv8{FuseByte::kLow, 0x10},
    kTiny13Eesave{FuseByte::kLow, 0x40};
// On AVR chips a fuse bit counts as programmed when it is 0. The ATtiny2313's default high fuse
// 0xDF has only bit 0x20 clear, so SPIEN is programmed while DWEN, EESAVE and RSTDISBL are not.
constexpr FuseBit kTiny2313Spien{FuseByte::kHigh, 0x20}, kTiny2313Dwen{FuseByte::kHigh, 0x80},
    kTiny2313Rstdisbl{FuseByte::kHigh, 0x01}, kLowCkdiv8{FuseByte::kLow, 0x80},
    kTiny2313Eesave{FuseByte::kHigh, 0x40};
// The ATtiny24/44/84 rows use these positions too, so a change here reaches six chips.
constexpr FuseBit kTiny85Spien{FuseByte::kHigh, 0x20}, kTiny85Dwen{FuseByte::kHigh, 0x40},
    kTiny85Rstdisbl{FuseByte::kHigh, 0x80}, kTiny85Eesave{FuseByte::kHigh, 0x08};

// Every chip here has 4-byte EEPROM pages and gives 4.0 ms for an EEPROM write.
constexpr uint32_t kEepromPageBytes = 4;
// In seconds, like the other times in the chip table. The ATtiny4313 row does not use it and gives
// its own value.
constexpr double kEepromWriteS = 4.0e-3;

// Each row holds a mask, the code expected under that mask, the clock source and its frequency in
// kHz. External rows carry 0 because their frequency comes from the clock fitted in the
// configuration.
constexpr std::array<ClockCode, 7> kTiny13Clocks{{
    {0x03, 0x00, kExternal, 0},
    {0x03, 0x01, kInternal, 4800},
    {0x03, 0x02, kInternal, 9600},
    {0x03, 0x03, kInternal, 128},
}};
// CKSEL 1xxx: a crystal or resonator, whatever the range bits say.
constexpr std::array<ClockCode, 7> kTiny2313Clocks{{
    {0x0F, 0x00, kExternal, 0},
    {0x0F, 0x02, kInternal, 4000},
    {0x0F, 0x04, kInternal, 8000},
    {0x0F, 0x06, kInternal, 128},
    {0x08, 0x08, kExternal, 0},
}};
// 0001 is the PLL (64 MHz / 4), 0011 the ATtiny15-compatible oscillator, 0110 a watch crystal.
constexpr std::array<ClockCode, 7> kTiny85Clocks{{
    {0x0F, 0x00, kExternal, 0},
    {0x0F, 0x01, kInternal, 16000},
    {0x0F, 0x02, kInternal, 8000},
    {0x0F, 0x03, kInternal, 6400},
    {0x0F, 0x04, kInternal, 128},
    {0x0F, 0x06, kExternal, 0},
    {0x08, 0x08, kExternal, 0},
}};
// Shared by the ATtiny24, 44 and 84. Their default low fuse 0x62 has CKSEL 2, the 8000 kHz row,
// and bit 0x80 clear, so CKDIV8 brings the CPU down to 1 MHz.
constexpr std::array<ClockCode, 7> kTiny84Clocks{{
    {0x0F, 0x00, kExternal, 0},
    {0x0F, 0x02, kInternal, 8000},
    {0x0F, 0x04, kInternal, 128},
    {0x0F, 0x06, kExternal, 0},
    {0x08, 0x08, kExternal, 0},
}};

// The later chips' rows are partly derived from the data sheets rather than read from a table:
// the ATtiny25/45/85 five-frame page load, the ATtiny4313's low-fuse default (0x62) and its
// ATtiny2313 fuse map, and where the ATtiny25/45/85 keep their 6.4 MHz calibration byte (address
// 1, which no sheet documents). The calibration values are examples; each chip has its own.
constexpr ChipFacts kChips[] = {
    {.kind = ChipKind::kTiny13,
     .option = "t13",
     .name = "ATtiny13",
     .signature = {0x1E, 0x90, 0x07},
     .calibration = {0x33, 0x4C},
     .calibrationBytes = 2,
     .calibration1Documented = true,
     .flashBytes = 1024,
     .pageWords = 16,
     .eepromBytes = 64,
     .eepromPageBytes = kEepromPageBytes,
     .eepromWriteS = kEepromWriteS,
     .fuses = {0x6A, 0xFF, 0xFF},
     .unused = {0x00, 0xE0, 0xFF},
     .hasExtendedFuse = false,
     .hvSerial = HvWordLoad::kFiveFrames,
     .spien = kTiny13Spien,
     .dwen = kTiny13Dwen,
     .rstdisbl = kTiny13Rstdisbl,
     .ckdiv8 = kTiny13Ckdiv8,
     .eesave = kTiny13Eesave,
     .ckselMask = 0x03,
     .clocks = kTiny13Clocks,
     .chipEraseS = 9.0e-3},  // the ATtiny13A's
    {.kind = ChipKind::kTiny2313,
     .option = "t2313",
     .name = "ATtiny2313",
     .signature = {0x1E, 0x91, 0x0A},
     .calibration = {0x5A, 0x2E},
     .calibrationBytes = 2,
     .calibration1Documented = true,
     .flashBytes = 2048,
     .pageWords = 16,
     .eepromBytes = 128,
     .eepromPageBytes = kEepromPageBytes,
     .eepromWriteS = kEepromWriteS,
     .fuses = {0x64, 0xDF, 0xFF},
     .unused = {0x00, 0x00, 0xFE},
     .hasExtendedFuse = true,
     .hvSerial = HvWordLoad::kNone,
     .spien = kTiny2313Spien,
     .dwen = kTiny2313Dwen,
     .rstdisbl = kTiny2313Rstdisbl,
     .ckdiv8 = kLowCkdiv8,
     .eesave = kTiny2313Eesave,
     .ckselMask = 0x0F,
     .clocks = kTiny2313Clocks,
     .chipEraseS = 9.0e-3},  // the ATtiny2313A's and the newer ATtiny2313 sheets'
    {.kind = ChipKind::kTiny25,
     .option = "t25",
     .name = "ATtiny25",
     .signature = {0x1E, 0x91, 0x08},
     .calibration = {0x9C, 0x7E},
     .calibrationBytes = 2,
     .calibration1Documented = false,
     .flashBytes = 2048,
     .pageWords = 16,
     .eepromBytes = 128,
     .eepromPageBytes = kEepromPageBytes,
     .eepromWriteS = kEepromWriteS,
     .fuses = {0x62, 0xDF, 0xFF},
     .unused = {0x00, 0x00, 0xFE},
     .hasExtendedFuse = true,
     .hvSerial = HvWordLoad::kFiveFrames,
     .spien = kTiny85Spien,
     .dwen = kTiny85Dwen,
     .rstdisbl = kTiny85Rstdisbl,
     .ckdiv8 = kLowCkdiv8,
     .eesave = kTiny85Eesave,
     .ckselMask = 0x0F,
     .clocks = kTiny85Clocks,
     .chipEraseS = 9.0e-3},
    {.kind = ChipKind::kTiny45,
     .option = "t45",
     .name = "ATtiny45",
     .signature = {0x1E, 0x92, 0x06},
     .calibration = {0x98, 0x7A},
     .calibrationBytes = 2,
     .calibration1Documented = false,
     .flashBytes = 4096,
     .pageWords = 32,
     .eepromBytes = 256,
     .eepromPageBytes = kEepromPageBytes,
     .eepromWriteS = kEepromWriteS,
     .fuses = {0x62, 0xDF, 0xFF},
     .unused = {0x00, 0x00, 0xFE},
     .hasExtendedFuse = true,
     .hvSerial = HvWordLoad::kFiveFrames,
     .spien = kTiny85Spien,
     .dwen = kTiny85Dwen,
     .rstdisbl = kTiny85Rstdisbl,
     .ckdiv8 = kLowCkdiv8,
     .eesave = kTiny85Eesave,
     .ckselMask = 0x0F,
     .clocks = kTiny85Clocks,
     .chipEraseS = 9.0e-3},
    {.kind = ChipKind::kTiny85,
     .option = "t85",
     .name = "ATtiny85",
     .signature = {0x1E, 0x93, 0x0B},
     .calibration = {0x94, 0x76},
     .calibrationBytes = 2,
     .calibration1Documented = false,
     .flashBytes = 8192,
     .pageWords = 32,
     .eepromBytes = 512,
     .eepromPageBytes = kEepromPageBytes,
     .eepromWriteS = kEepromWriteS,
     .fuses = {0x62, 0xDF, 0xFF},
     .unused = {0x00, 0x00, 0xFE},
     .hasExtendedFuse = true,
     .hvSerial = HvWordLoad::kFiveFrames,
     .spien = kTiny85Spien,
     .dwen = kTiny85Dwen,
     .rstdisbl = kTiny85Rstdisbl,
     .ckdiv8 = kLowCkdiv8,
     .eesave = kTiny85Eesave,
     .ckselMask = 0x0F,
     .clocks = kTiny85Clocks,
     .chipEraseS = 9.0e-3},
    {.kind = ChipKind::kTiny24,
     .option = "t24",
     .name = "ATtiny24",
     .signature = {0x1E, 0x91, 0x0B},
     .calibration = {0xA1, 0xFF},
     .calibrationBytes = 1,
     .calibration1Documented = false,
     .flashBytes = 2048,
     .pageWords = 16,
     .eepromBytes = 128,
     .eepromPageBytes = kEepromPageBytes,
     .eepromWriteS = kEepromWriteS,
     .fuses = {0x62, 0xDF, 0xFF},
     .unused = {0x00, 0x00, 0xFE},
     .hasExtendedFuse = true,
     .hvSerial = HvWordLoad::kSevenFrames,
     .spien = kTiny85Spien,
     .dwen = kTiny85Dwen,
     .rstdisbl = kTiny85Rstdisbl,
     .ckdiv8 = kLowCkdiv8,
     .eesave = kTiny85Eesave,
     .ckselMask = 0x0F,
     .clocks = kTiny84Clocks,
     .chipEraseS = 9.0e-3},
    {.kind = ChipKind::kTiny44,
     .option = "t44",
     .name = "ATtiny44",
     .signature = {0x1E, 0x92, 0x07},
     .calibration = {0xA5, 0xFF},
     .calibrationBytes = 1,
     .calibration1Documented = false,
     .flashBytes = 4096,
     .pageWords = 32,
     .eepromBytes = 256,
     .eepromPageBytes = kEepromPageBytes,
     .eepromWriteS = kEepromWriteS,
     .fuses = {0x62, 0xDF, 0xFF},
     .unused = {0x00, 0x00, 0xFE},
     .hasExtendedFuse = true,
     .hvSerial = HvWordLoad::kSevenFrames,
     .spien = kTiny85Spien,
     .dwen = kTiny85Dwen,
     .rstdisbl = kTiny85Rstdisbl,
     .ckdiv8 = kLowCkdiv8,
     .eesave = kTiny85Eesave,
     .ckselMask = 0x0F,
     .clocks = kTiny84Clocks,
     .chipEraseS = 9.0e-3},
    {.kind = ChipKind::kTiny84,
     .option = "t84",
     .name = "ATtiny84",
     .signature = {0x1E, 0x93, 0x0C},
     .calibration = {0xA9, 0xFF},
     .calibrationBytes = 1,
     .calibration1Documented = false,
     .flashBytes = 8192,
     .pageWords = 32,
     .eepromBytes = 512,
     .eepromPageBytes = kEepromPageBytes,
     .eepromWriteS = kEepromWriteS,
     .fuses = {0x62, 0xDF, 0xFF},
     .unused = {0x00, 0x00, 0xFE},
     .hasExtendedFuse = true,
     .hvSerial = HvWordLoad::kSevenFrames,
     .spien = kTiny85Spien,
     .dwen = kTiny85Dwen,
     .rstdisbl = kTiny85Rstdisbl,
     .ckdiv8 = kLowCkdiv8,
     .eesave = kTiny85Eesave,
     .ckselMask = 0x0F,
     .clocks = kTiny84Clocks,
     .chipEraseS = 9.0e-3},
    {.kind = ChipKind::kTiny4313,
     .option = "t4313",
     .name = "ATtiny4313",
     .signature = {0x1E, 0x92, 0x0D},
     .calibration = {0x5C, 0x2C},
     .calibrationBytes = 2,
     .calibration1Documented = true,
     .flashBytes = 4096,
     .pageWords = 32,
     .eepromBytes = 256,
     .eepromPageBytes = kEepromPageBytes,
     .eepromWriteS = 4.5e-3,  // the longer of the values given for it
     .fuses = {0x62, 0xDF, 0xFF},
     .unused = {0x00, 0x00, 0xFE},
     .hasExtendedFuse = true,
     .hvSerial = HvWordLoad::kNone,
     .spien = kTiny2313Spien,
     .dwen = kTiny2313Dwen,
     .rstdisbl = kTiny2313Rstdisbl,
     .ckdiv8 = kLowCkdiv8,
     .eesave = kTiny2313Eesave,
     .ckselMask = 0x0F,
     .clocks = kTiny2313Clocks,
     .chipEraseS = 9.0e-3},
};

// These six bits are ORed into each lock value and so stay 1; only bits 0 and 1 can ever be
// cleared.
constexpr uint8_t kLockUnused = 0xFC;
// Each SCK level must last more than this many CPU clocks, and one more from 12 MHz on.
constexpr double kSckPhaseClocks = 2;
// The limit is inclusive: a CPU at exactly 12 MHz already needs the longer level.
constexpr double kFastClockHz = 12e6;

// The trace's texts.
constexpr const char* kNoteErased = "chip erased";
// The page's first word address is appended as four hex digits.
constexpr const char* kNotePageWritten = "page written at word ";
// A format string whose one %s takes the Hex16 text; keep the two in step, and keep the result
// within the 96-byte buffer of the caller.
constexpr const char* kNotePageRefused = "page write at word %s refused: the lock bits forbid it";
constexpr const char* kNoteEepromKept = "EEPROM kept: EESAVE is programmed";
constexpr const char* kNoteEepromWritten = "EEPROM written at ";
constexpr const char* kNoteEepromRefused = "EEPROM write at %s refused: the lock bits forbid it";
constexpr const char* kNoteFuseRefused = "fuse write refused: the lock bits forbid it";
// These reasons are what IspBlockedReason returns, one for each check it makes.
constexpr const char* kBlockedSpien = "SPIEN is unprogrammed";
constexpr const char* kBlockedRstdisbl = "RSTDISBL is programmed: RESET is an I/O pin";
constexpr const char* kBlockedDwen = "DWEN is programmed: RESET carries debugWIRE";
constexpr const char* kBlockedNoClock = "the fuses select a clock source that is not there";
constexpr const char* kBlockedReserved = "the fuses select a reserved clock code";
// The %s takes the chip's name from its facts.
constexpr const char* kUndocumentedCalibration =
    "calibration byte 1 read: the %s data sheet documents only byte 0";
// The kWhat texts name the operation that StartBusy records for the busy period.
constexpr const char* kWhatErase = "a chip erase";
constexpr const char* kWhatPage = "a page write";
constexpr const char* kWhatEeprom = "an EEPROM write";
constexpr const char* kWhatFuse = "a fuse write";
constexpr const char* kWhatLock = "a lock write";

// The mask keeps the text at four digits for any input, so it fits the buffer with its NUL: 0x1F
// gives "001f" and 0x12345 gives "2345".
std::string Hex16(uint32_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(value & 0xFFFF));
  return text;
}

}  // namespace

// A linear search through the table. The reference points into static storage and so stays valid
// for the whole run.
const ChipFacts& FactsOf(ChipKind kind) {
  for (const ChipFacts& facts : kChips) {
    if (facts.kind == kind) return facts;
  }
  // A kind with no row gets the ATtiny13's facts, because that row stands first; moving the rows
  // would change this fallback.
  return kChips[0];
}

// The span views the static table itself, in the table's order, and copies nothing.
std::span<const ChipFacts> AllChips() { return kChips; }

// Seconds that each SCK level must exceed: 2 clocks at 1 MHz make 2 us, while 3 clocks at 12 MHz
// make 0.25 us. The clock must be above 0, which CpuClockHz does not promise: it returns 0 when no
// clock runs.
double SckPhaseMinS(double cpuHz) {
  return (cpuHz >= kFastClockHz ? kSckPhaseClocks + 1 : kSckPhaseClocks) / cpuHz;
}

// Always two lowercase digits, so 0x0A gives "0a"; the buffer has room for them and the NUL.
std::string HexText(uint8_t value) {
  char text[4];
  std::snprintf(text, sizeof text, "%02x", value);
  return text;
}

// The memories take their sizes, and the fuses their defaults, from facts_, so facts_ has to be
// initialised before them. Without configured lock bits the lock starts at 0xFF, unlocked. A
// configured erase time is in microseconds and is turned into seconds: 9000 becomes 0.009.
Chip::Chip(const Config& config, EventLog& log)
    : facts_(FactsOf(config.chip)),
      log_(log),
      flash_(facts_.flashBytes, kErased),
      eeprom_(facts_.eepromBytes, kErased),
      fuses_(facts_.fuses),
      lock_(static_cast<uint8_t>(config.lockBits.value_or(0xFF) | kLockUnused)),
      signature_(config.fault.kind == FaultKind::kSignature ? config.fault.signature
                                                            : facts_.signature),
      staysBusy_(config.fault.kind == FaultKind::kStaysBusy),
      chipEraseS_(config.eraseUs ? *config.eraseUs * 1e-6 : facts_.chipEraseS),
      clockFittedKhz_(config.clockFittedKhz) {
  // Configured fuse bytes replace the defaults whole, with no SPIEN protection as in WriteFuse, so
  // a run can start with a chip that ISP cannot enter.
  if (config.lowFuse) fuses_[Index(FuseByte::kLow)] = *config.lowFuse;
  if (config.highFuse) fuses_[Index(FuseByte::kHigh)] = *config.highFuse;
  // Copies no more than the chip holds: of 3000 configured bytes an ATtiny13 takes the first 1024.
  // A shorter image leaves the rest erased.
  size_t count = std::min(config.flash.size(), flash_.size());
  std::copy_n(config.flash.begin(), count, flash_.begin());
  count = std::min(config.eeprom.size(), eeprom_.size());
  std::copy_n(config.eeprom.begin(), count, eeprom_.begin());
}

// Word addresses past the end wrap round. The low byte of a word comes first in flash_, so word 5
// is bytes 10 (low) and 11 (high). Under read protection every address looks erased, whatever the
// cells hold.
uint8_t Chip::ReadFlash(uint32_t wordAddress, bool high) const {
  if (ReadProtected()) return kErased;
  uint32_t word = wordAddress % FlashWords();
  return flash_[2 * word + (high ? 1 : 0)];
}

// Follows the same protection rule as ReadFlash. The address wraps at the EEPROM's size: 70 on the
// 64-byte ATtiny13 reads cell 6.
uint8_t Chip::ReadEeprom(uint32_t address) const {
  if (ReadProtected()) return kErased;
  return eeprom_[address % facts_.eepromBytes];
}

// Only the two low address bits count, so index 5 reads byte 1. The bytes may be those of a
// configured signature fault instead of the chip's own.
uint8_t Chip::Signature(uint32_t index) const {
  index &= 0x03;
  // There is no fourth signature byte; the bus floats high.
  return index < signature_.size() ? signature_[index] : 0xFF;
}

// Chips with a single calibration byte return it for every address. On the others the lowest
// address bit chooses the byte. Reading an undocumented byte 1 is logged as a violation but still
// answered: an ATtiny85 logs it and returns 0x76. The time serves only to stamp that entry.
uint8_t Chip::Calibration(uint32_t index, double time) const {
  if (facts_.calibrationBytes < 2) return facts_.calibration[0];
  index &= 0x01;
  if (index == 1 && !facts_.calibration1Documented) {
    char text[96];
    std::snprintf(text, sizeof text, kUndocumentedCalibration, facts_.name);
    log_.Violation(time, text);
  }
  return facts_.calibration[index];
}

// Unused bits are forced to 1 in the answer only; fuses_ keeps what was written. An ATtiny13 high
// fuse stored as 0x1F reads as 0xFF because its unused mask is 0xE0.
uint8_t Chip::Fuse(FuseByte which) const {
  if (which == FuseByte::kExtended && !facts_.hasExtendedFuse) return 0xFF;
  return fuses_[Index(which)] | facts_.unused[Index(which)];
}

// The first row that matches wins. A row with mask 0x08 and code 0x08 covers CKSEL 8 to 15, as
// 0x0A & 0x08 is 0x08. In the ATtiny25/45/85 table codes 5 and 7 match no row and give null, so
// callers must check the result.
const ClockCode* Chip::SelectedClock() const {
  const uint8_t cksel = fuses_[Index(FuseByte::kLow)] & facts_.ckselMask;
  for (const ClockCode& code : facts_.clocks) {
    if ((cksel & code.mask) == code.code) return &code;
  }
  return nullptr;
}

// The result is in Hz, after the CKDIV8 prescaler. A default ATtiny13 has low fuse 0x6A: CKSEL 2
// selects 9600 kHz, bit 0x10 is clear, and the CPU runs at 1.2 MHz. It is 0 when no row matches or
// when an external source is selected with 0 kHz fitted.
double Chip::CpuClockHz() const {
  const ClockCode* code = SelectedClock();
  if (code == nullptr) return 0;
  const uint32_t kHz = code->source == ClockSource::kExternal ? clockFittedKhz_ : code->kHz;
  return kHz * 1e3 / (Programmed(facts_.ckdiv8) ? 8 : 1);
}

// Returns the first obstacle found, or an empty string when none of these checks stops ISP entry.
std::string Chip::IspBlockedReason() const {
  if (!Programmed(facts_.spien)) return kBlockedSpien;
  if (Programmed(facts_.rstdisbl)) return kBlockedRstdisbl;
  if (Programmed(facts_.dwen)) return kBlockedDwen;
  // This has to come before the frequency check: CpuClockHz also gives 0 for a code without a row,
  // which would then be reported as a missing clock source.
  if (SelectedClock() == nullptr) return kBlockedReserved;
  if (CpuClockHz() <= 0) return kBlockedNoClock;
  return {};
}

// Starts a new busy period in place of any earlier one; periods do not add up. An erase of 0.009 s
// begun at 1.0 ends at 1.009. Both end times start out equal.
void Chip::StartBusy(double time, double lengthS, const char* what) {
  busyLength_ = lengthS;
  busyUntil_ = reportedUntil_ = time + lengthS;
  busyWhat_ = what;
  everBusy_ = true;
}

// Works whatever the lock bits say, which makes it the way out of a locked chip.
void Chip::Erase(double time) {
  std::fill(flash_.begin(), flash_.end(), kErased);
  // Follows the clearing of the flash, so protection is lifted only once the protected program is
  // gone.
  lock_ = 0xFF;
  log_.Note(time, kNoteErased);
  // EESAVE acts as soon as it is written, unlike the fuses latched at entry.
  if (Programmed(facts_.eesave)) {
    log_.Note(time, kNoteEepromKept);
  } else {
    std::fill(eeprom_.begin(), eeprom_.end(), kErased);
  }
  StartBusy(time, chipEraseS_, kWhatErase);
}

// The chip turns busy before any check, so a refused or ignored write takes as long as a
// successful one. A write to an extended fuse the chip lacks is dropped without a note.
void Chip::WriteFuse(FuseByte which, uint8_t value, bool fromIsp, double time) {
  StartBusy(time, kFuseWriteS, kWhatFuse);
  if (WriteProtected()) {
    log_.Note(time, kNoteFuseRefused);
    return;
  }
  if (which == FuseByte::kExtended && !facts_.hasExtendedFuse) return;
  uint8_t& target = fuses_[Index(which)];
  const FuseBit spien = facts_.spien;
  if (fromIsp && which == spien.byte) {
    // Through ISP the SPIEN bit keeps its old state, so a host cannot shut itself out with it.
    // Writing 0xFF to an ATtiny2313 high fuse of 0xDF stores (0xFF & ~0x20) | (0xDF & 0x20), which
    // is 0xDF again. Writes that do not come from ISP change the bit too.
    value = static_cast<uint8_t>((value & ~spien.mask) | (target & spien.mask));
  }
  target = value;
}

void Chip::WriteLock(uint8_t value, double time) {
  // Lock bits only go from 1 to 0; only an erase brings them back.
  lock_ &= static_cast<uint8_t>(value | kLockUnused);
  // No lock state refuses this write, but it can only tighten: 0x00 on an unlocked chip leaves
  // 0xFC, and a later 0xFF changes nothing.
  StartBusy(time, kFuseWriteS, kWhatLock);
}

// Programs a whole page by ANDing the buffer into the cells, so a page that was not erased first
// ends up mixed: 0xF0 over 0x3C leaves 0x30.
void Chip::WritePage(uint32_t wordAddress, const PageBuffer& buffer, double time) {
  const uint32_t pageWords = facts_.pageWords;
  // Wraps the address, then drops the offset within the page; the mask works only for page sizes
  // that are powers of two. With 16-word pages, word 0x25 gives 0x20, and the bytes start at 0x40.
  uint32_t first = (wordAddress % FlashWords()) & ~(pageWords - 1);
  StartBusy(time, kPageWriteS, kWhatPage);
  if (WriteProtected()) {
    char text[96];
    std::snprintf(text, sizeof text, kNotePageRefused, Hex16(first).c_str());
    log_.Note(time, text);
    return;
  }
  // Flash cells only go from 1 to 0 when programmed.
  for (uint32_t i = 0; i < 2 * pageWords; ++i) flash_[2 * first + i] &= buffer.Byte(i);
  log_.Note(time, kNotePageWritten + Hex16(first));
}

// Writes the refusal note itself, so a caller that gets true only has to return without touching
// the cells.
bool Chip::EepromRefused(uint32_t address, double time) const {
  if (!WriteProtected()) return false;
  char text[96];
  std::snprintf(text, sizeof text, kNoteEepromRefused, Hex16(address).c_str());
  log_.Note(time, text);
  return true;
}

// The address must already lie inside the EEPROM, since nothing wraps it here. With auto-erase the
// value replaces the cell; without it bits can only fall: 0x3C over 0xF0 leaves 0x30.
void Chip::ProgramEeprom(uint32_t address, uint8_t value, bool autoErase) {
  uint8_t& cell = eeprom_[address];
  cell = autoErase ? value : static_cast<uint8_t>(cell & value);
}

void Chip::WriteEepromPage(uint32_t address, const PageBuffer& buffer, bool autoErase,
                           double time) {
  // Wraps, then aligns to the 4-byte page: address 0x1E gives 0x1C, so bytes 0x1C to 0x1F are
  // candidates.
  const uint32_t first = (address % facts_.eepromBytes) & ~(facts_.eepromPageBytes - 1);
  StartBusy(time, facts_.eepromWriteS, kWhatEeprom);
  if (EepromRefused(first, time)) return;
  // Only the bytes that were loaded change.
  for (uint32_t i = 0; i < facts_.eepromPageBytes; ++i) {
    // The index is the offset within the page, both in the buffer and from the page's first
    // address.
    if (buffer.Loaded(i)) ProgramEeprom(first + i, buffer.Byte(i), autoErase);
  }
  log_.Note(time, kNoteEepromWritten + Hex16(first));
}

// Writes one cell without page alignment. The log shows the wrapped address, so 0x45 on a 64-byte
// EEPROM appears as 0005. As with pages, the busy time starts even if the lock bits then refuse
// the write.
void Chip::WriteEepromByte(uint32_t address, uint8_t value, bool autoErase, double time) {
  const uint32_t at = address % facts_.eepromBytes;
  StartBusy(time, facts_.eepromWriteS, kWhatEeprom);
  if (EepromRefused(at, time)) return;
  ProgramEeprom(at, value, autoErase);
  log_.Note(time, kNoteEepromWritten + Hex16(at));
}

}  // namespace tinysim
