// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/chip_facts.h"

#include <algorithm>
#include <cstdio>

namespace tinysim {

namespace {

// Keeps the simulated chips' constants and applies the memory rules that programming interfaces go
// through. A Chip picks its row of this table once, then starts its own flash, fuse, lock and
// signature state from the Config, with the row's values where the Config sets none. Reads add the
// unused bits, address wrap and read protection on the way out. Writes open a busy window through
// StartBusy, and for pages and fuses the lock bits then decide whether memory changes. The rows
// are positional, so their order must follow ChipFacts.
constexpr ChipFacts kChips[] = {
    {ChipKind::kTiny13,
     "ATtiny13",
     {0x1E, 0x90, 0x07},
     {0x33, 0x4C},
     1024,
     /*fuses*/ 0x6A,
     0xFF,
     0xFF,
     /*unused*/ 0x00,
     0xE0,
     0xFF,
     /*ext*/ false,
     /*hv*/ true,
     /*spien in high*/ false,
     0x80,
     /*dwen*/ 0x08,
     /*rstdisbl*/ 0x01,
     /*erase: ATtiny13A*/ 9.0e-3},
    {ChipKind::kTiny2313,
     "ATtiny2313",
     {0x1E, 0x91, 0x0A},
     {0x5A, 0x2E},
     2048,
     /*fuses*/ 0x64,
     0xDF,
     0xFF,
     /*unused*/ 0x00,
     0x00,
     0xFE,
     /*ext*/ true,
     /*hv*/ false,
     /*spien in high*/ true,
     0x20,
     /*dwen*/ 0x80,
     /*rstdisbl*/ 0x01,
     /*erase: ATtiny2313A and the newer ATtiny2313 sheets*/ 9.0e-3},
};

// Bits 7 to 2 of the lock byte. The constructor and WriteLock OR them in, so only LB1 (0x01) and
// LB2 (0x02) can ever be 0.
constexpr uint8_t kLockUnused = 0xFC;

// The trace's texts.
constexpr const char* kNoteErased = "chip erased";
constexpr const char* kNotePageWritten = "page written at word ";
// Unlike its neighbours this is a printf format: WritePage passes exactly one string for the %s,
// and the result must fit its 96-byte buffer.
constexpr const char* kNotePageRefused = "page write at word %s refused: the lock bits forbid it";
constexpr const char* kNoteFuseRefused = "fuse write refused: the lock bits forbid it";
constexpr const char* kBlockedSpien = "SPIEN is unprogrammed";
constexpr const char* kBlockedRstdisbl = "RSTDISBL is programmed: RESET is an I/O pin";
constexpr const char* kBlockedDwen = "DWEN is programmed: RESET carries debugWIRE";
constexpr const char* kBlockedNoClock = "the fuses select a clock source that is not there";
// StartBusy keeps only the pointer to one of these, so they must outlive the chip, as string
// literals do.
constexpr const char* kWhatErase = "a chip erase";
constexpr const char* kWhatPage = "a page write";
constexpr const char* kWhatFuse = "a fuse write";
constexpr const char* kWhatLock = "a lock write";

std::string Hex16(uint32_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(value & 0xFFFF));
  return text;
}

// The chip cannot run without a clock, and the simulated board has neither an external clock
// nor a crystal.
bool ClockMissing(const ChipFacts& facts, uint8_t lowFuse) {
  // The ATtiny13 is judged by two bits: 0x6A gives 2 and runs, 0x68 gives 0 and has no clock.
  if (facts.kind == ChipKind::kTiny13) return (lowFuse & 0x03) == 0x00;
  // The ATtiny2313 is judged by four bits: 0x64 gives 4 and runs, 0x6F gives 15 and lacks its
  // crystal.
  uint8_t cksel = lowFuse & 0x0F;
  return cksel == 0x00 || cksel >= 0x08;
}

}  // namespace

const ChipFacts& FactsOf(ChipKind kind) {
  for (const ChipFacts& facts : kChips) {
    if (facts.kind == kind) return facts;
  }
  return kChips[0];
}

std::string HexText(uint8_t value) {
  char text[4];
  std::snprintf(text, sizeof text, "%02x", value);
  return text;
}

// facts_ must stay declared before the members whose initializers read it, as members are
// initialized in declaration order. The log is held by reference and must outlive the chip. An
// eraseUs of 9000 becomes 0.009 s.
Chip::Chip(const Config& config, EventLog& log)
    : facts_(FactsOf(config.chip)),
      log_(log),
      flash_(facts_.flashBytes, kErased),
      lowFuse_(config.lowFuse.value_or(facts_.lowFuse)),
      highFuse_(config.highFuse.value_or(facts_.highFuse)),
      extendedFuse_(facts_.extendedFuse),
      lock_(static_cast<uint8_t>(config.lockBits.value_or(0xFF) | kLockUnused)),
      signature_(config.fault.kind == FaultKind::kSignature ? config.fault.signature
                                                           : facts_.signature),
      staysBusy_(config.fault.kind == FaultKind::kStaysBusy),
      chipEraseS_(config.eraseUs ? *config.eraseUs * 1e-6 : facts_.chipEraseS) {
  // A short image leaves the rest of the flash erased, and a long one is cut at the flash size.
  size_t count = std::min(config.flash.size(), flash_.size());
  std::copy_n(config.flash.begin(), count, flash_.begin());
}

uint8_t Chip::ReadFlash(uint32_t wordAddress, bool high) const {
  if (ReadProtected()) return kErased;
  uint32_t word = wordAddress % FlashWords();
  return flash_[2 * word + (high ? 1 : 0)];
}

uint8_t Chip::Signature(uint32_t index) const {
  index &= 0x03;
  // There is no fourth signature byte; the bus floats high.
  return index < signature_.size() ? signature_[index] : 0xFF;
}

uint8_t Chip::Calibration(uint32_t index) const { return facts_.calibration[index & 0x01]; }

// The unused bits are set only on the way out; the stored byte keeps what was written. An ATtiny13
// high fuse written as 0x00 reads 0xE0.
uint8_t Chip::Fuse(FuseByte which) const {
  switch (which) {
    case FuseByte::kLow:
      return lowFuse_ | facts_.lowUnused;
    case FuseByte::kHigh:
      return highFuse_ | facts_.highUnused;
    case FuseByte::kExtended:
      return facts_.hasExtendedFuse ? (extendedFuse_ | facts_.extendedUnused) : 0xFF;
  }
  return 0xFF;
}

// A fuse bit is programmed when it is 0, so a set SPIEN bit blocks while a cleared RSTDISBL or
// DWEN bit does. The first reason that applies is the one returned.
std::string Chip::IspBlockedReason() const {
  uint8_t spienByte = facts_.spienInHighFuse ? highFuse_ : lowFuse_;
  if (spienByte & facts_.spienMask) return kBlockedSpien;
  if (!(highFuse_ & facts_.rstdisblMask)) return kBlockedRstdisbl;
  if (!(highFuse_ & facts_.dwenMask)) return kBlockedDwen;
  if (ClockMissing(facts_, lowFuse_)) return kBlockedNoClock;
  return {};
}

// The length is kept so that RestartBusy can move the window without knowing which write runs.
// everBusy_ is never cleared, so the stuck-busy fault shows from the first write on.
void Chip::StartBusy(double time, double lengthS, const char* what) {
  busyLength_ = lengthS;
  busyUntil_ = reportedUntil_ = time + lengthS;
  busyWhat_ = what;
  everBusy_ = true;
}

// Lock bits are not consulted, since an erase is the only way to lift them. The fuses stay as they
// are.
void Chip::Erase(double time) {
  std::fill(flash_.begin(), flash_.end(), kErased);
  lock_ = 0xFF;
  log_.Note(time, kNoteErased);
  StartBusy(time, chipEraseS_, kWhatErase);
}

void Chip::WriteFuse(FuseByte which, uint8_t value, bool fromIsp, double time) {
  // The busy time starts before the lock check, so a refused write takes as long as an accepted
  // one.
  StartBusy(time, kFuseWriteS, kWhatFuse);
  if (WriteProtected()) {
    log_.Note(time, kNoteFuseRefused);
    return;
  }
  if (which == FuseByte::kExtended && !facts_.hasExtendedFuse) return;
  uint8_t* target = which == FuseByte::kLow    ? &lowFuse_
                    : which == FuseByte::kHigh ? &highFuse_
                                              : &extendedFuse_;
  FuseByte spienByte = facts_.spienInHighFuse ? FuseByte::kHigh : FuseByte::kLow;
  if (fromIsp && which == spienByte) {
    // Takes every bit but SPIEN from the new value: 0xFA written over 0x6A on the ATtiny13 gives
    // 0x7A | 0x00 = 0x7A.
    value = static_cast<uint8_t>((value & ~facts_.spienMask) | (*target & facts_.spienMask));
  }
  *target = value;
}

void Chip::WriteLock(uint8_t value, double time) {
  // Lock bits only go from 1 to 0; only an erase brings them back.
  lock_ &= static_cast<uint8_t>(value | kLockUnused);
  StartBusy(time, kFuseWriteS, kWhatLock);
}

void Chip::WritePage(uint32_t wordAddress, const PageBuffer& buffer, double time) {
  // Rounds down to the first word of the page, which works only while kPageWords is a power of
  // two.
  uint32_t first = (wordAddress % FlashWords()) & ~(kPageWords - 1);
  StartBusy(time, kPageWriteS, kWhatPage);
  if (WriteProtected()) {
    char text[96];
    std::snprintf(text, sizeof text, kNotePageRefused, Hex16(first).c_str());
    log_.Note(time, text);
    return;
  }
  // Flash cells only go from 1 to 0 when programmed.
  for (uint32_t i = 0; i < kPageBytes; ++i) flash_[2 * first + i] &= buffer.Byte(i);
  log_.Note(time, kNotePageWritten + Hex16(first));
}

}  // namespace tinysim
