// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/isp_target.h"

#include <algorithm>
#include <cstdio>

#include "adapter/wire.h"

namespace tinysim {

namespace {

constexpr uint8_t kMosi = tinyburn::wire::kLine7;
constexpr uint8_t kSck = tinyburn::wire::kLine5;

constexpr uint8_t kEnable1 = 0xAC;
// Programming Enable shares its first byte with the write group, so `enabled_` decides how 0xAC is
// read. Once enabled, a repeated AC 53 matches none of the write group's tests (0x53 & 0xE0 is
// 0x40) and changes nothing.
constexpr uint8_t kEnable2 = 0x53;
constexpr uint8_t kWriteGroup = 0xAC;  // erase, fuse and lock writes share the first byte
constexpr uint8_t kReadFlashLow = 0x20;
constexpr uint8_t kReadFlashHigh = 0x28;
constexpr uint8_t kLoadLow = 0x40;
constexpr uint8_t kLoadHigh = 0x48;
constexpr uint8_t kWritePage = 0x4C;
constexpr uint8_t kReadEeprom = 0xA0;
constexpr uint8_t kWriteEeprom = 0xC0;
constexpr uint8_t kLoadEepromPage = 0xC1;
constexpr uint8_t kWriteEepromPage = 0xC2;
constexpr uint8_t kReadLockOrHigh = 0x58;
constexpr uint8_t kReadLowOrExtended = 0x50;
constexpr uint8_t kReadSignature = 0x30;
constexpr uint8_t kReadCalibration = 0x38;
constexpr uint8_t kPoll = 0xF0;
constexpr uint8_t kSecondSelectsHigh = 0x08;  // byte 2 bit 3 of the fuse and lock reads
// Erase and lock writes are told by the top three bits of byte 2 alone, so 0x80 to 0x9F all erase.
// The fuse writes need an exact match.
constexpr uint8_t kEraseMask = 0xE0, kErase = 0x80;
constexpr uint8_t kLockMask = 0xE0, kLock = 0xE0;
constexpr uint8_t kFuseLow = 0xA0, kFuseHigh = 0xA8, kFuseExtended = 0xA4;

// The chip needs 20 ms after power-up before Programming Enable.
constexpr double kPowerUpS = 20e-3;

constexpr const char* kNoteEnabled = "serial programming enabled";
constexpr const char* kNoteEnded = "serial programming ended";
constexpr const char* kNoteBlocked = "serial programming ignored: ";
constexpr const char* kTooEarly = "Programming Enable %.1f ms after power-up; the chip needs 20 ms";
constexpr const char* kWhileBusy = "instruction %s %s %s %s while the chip is busy with %s";
constexpr const char* kHighFirst = "high byte of page word %u loaded before its low byte";
constexpr const char* kShortPhase =
    "SCK %s for %.3f ms; the chip at %.0f kHz needs more than %.3f ms: the edge is lost";

}  // namespace

// Starts a session with nothing carried over in the shift state, the page buffers or the once-only
// flags. The clock limit and the blocking reason are read here once and hold until the next
// activation.
void IspTarget::Activate(Stamp when, double poweredAt, uint8_t pins) {
  active_ = true;
  const double cpuHz = chip_.CpuClockHz();
  // With no clock rate the limit is 0, so a level of any length above zero counts as seen.
  phaseMinS_ = cpuHz > 0 ? SckPhaseMinS(cpuHz) : 0;
  phaseStart_ = when;
  phaseSteps_ = 0;
  phaseNoted_ = false;
  enabled_ = false;
  blocked_ = chip_.IspBlockedReason();
  blockedNoted_ = false;
  poweredAt_ = poweredAt;
  // Taking the present level keeps the first Step from seeing an edge that never happened.
  sck_ = pins & kSck;
  miso_ = false;
  shift_ = 0;
  bitCount_ = 0;
  byteCount_ = 0;
  out_ = 0;
  buffer_.Clear();
  eepromBuffer_.Clear();
}

void IspTarget::Deactivate(double time) {
  if (enabled_) log_.Note(time, kNoteEnded);
  active_ = false;
  enabled_ = false;
  miso_ = false;
}

void IspTarget::Step(uint8_t pins, Stamp when) {
  if (!active_) return;
  ++phaseSteps_;
  bool sck = pins & kSck;
  // PhaseSeen must run only on a level change: it closes the level's measurement and starts the
  // next one.
  if (sck != sck_ && PhaseSeen(when)) {
    if (sck) {
      Rising(pins & kMosi, when);
    } else {
      // The output changes on the falling edge, most significant bit first.
      miso_ = blocked_.empty() && ((out_ >> (7 - bitCount_)) & 1);
    }
  }
  // The level is followed even when the edge was lost. After a lost rising edge `bitCount_` has
  // not moved, so the next falling edge puts out the same bit again.
  sck_ = sck;
}

// The chip samples SCK with its own clock: a level that ends before two of its clocks have
// passed is never seen, and the edge that ends it does nothing, so bits slip and the answers
// are garbled. A level lasts at least as many line steps as went by, as each is one host byte.
bool IspTarget::PhaseSeen(Stamp when) {
  // Takes the longer of two estimates: the widest gap the stamps allow, and the steps counted
  // times the least time one takes. A host is thus blamed only if even the kindest reading is too
  // short.
  const double lastedS = std::max(when.latest - phaseStart_.earliest, phaseSteps_ * leastStepS_);
  const bool seen = lastedS > phaseMinS_;
  if (shortestPhaseS_ == 0 || lastedS < shortestPhaseS_) shortestPhaseS_ = lastedS;
  // One violation per activation is enough, as a host that clocks too fast would otherwise fill
  // the trace with one per edge.
  if (!seen && blocked_.empty() && !phaseNoted_) {
    char text[160];
    std::snprintf(text, sizeof text, kShortPhase, sck_ ? "high" : "low", lastedS * 1e3,
                  chip_.CpuClockHz() / 1e3, phaseMinS_ * 1e3);
    log_.Violation(when.latest, text);
    phaseNoted_ = true;
  }
  phaseStart_ = when;
  phaseSteps_ = 0;
  return seen;
}

void IspTarget::Rising(bool mosi, Stamp when) {
  // A blocked chip counts no bits, so no instruction completes and it can't become enabled. The
  // reason is noted at the first rising edge only.
  if (!blocked_.empty()) {
    if (!blockedNoted_) log_.Note(when.latest, kNoteBlocked + blocked_);
    blockedNoted_ = true;
    return;
  }
  // The instruction's start is kept because both the busy check and the power-up check measure
  // from its first bit, not its last.
  if (bitCount_ == 0 && byteCount_ == 0) started_ = when.latest;
  shift_ = static_cast<uint8_t>((shift_ << 1) | (mosi ? 1 : 0));
  if (++bitCount_ == 8) {
    // Cleared before the falling edge that follows, which then puts out bit 7 of the `out_` that
    // ByteDone chooses.
    bitCount_ = 0;
    ByteDone(when);
  }
}

bool IspTarget::IsProgrammingEnable() const {
  return bytes_[0] == kEnable1 && bytes_[1] == kEnable2;
}

// During bytes 2 to 4 an enabled chip shifts out the byte it took before, except that byte 4
// of a read carries the data. Before Programming Enable it only echoes the enable's 0x53.
void IspTarget::ByteDone(Stamp when) {
  // The count is raised while storing, so each case number below is the number of bytes taken so
  // far.
  bytes_[byteCount_++] = shift_;
  switch (byteCount_) {
    case 1:
      out_ = enabled_ ? bytes_[0] : 0;
      break;
    case 2:
      out_ = enabled_ ? bytes_[1] : (IsProgrammingEnable() ? kEnable2 : 0);
      break;
    case 3:
      out_ = enabled_ ? ReadAnswer(when.latest) : 0;
      byte4Out_ = out_;
      break;
    default:
      // Runs before `out_` is set, so the instruction that enables the chip already has its fourth
      // byte echoed during the next one's first byte.
      Execute(when);
      out_ = enabled_ ? bytes_[3] : 0;
      byteCount_ = 0;
      break;
  }
}

// Called after the third byte, as the answer must be ready before byte 4 is clocked; `bytes_[3]`
// is still the previous instruction's here.
uint8_t IspTarget::ReadAnswer(double time) const {
  uint8_t second = bytes_[1], third = bytes_[2];
  uint32_t word = (static_cast<uint32_t>(second) << 8) | third;
  switch (bytes_[0]) {
    case kReadFlashLow:
      return chip_.ReadFlash(word, false);
    case kReadFlashHigh:
      return chip_.ReadFlash(word, true);
    case kReadSignature:
      return chip_.Signature(third);
    case kReadCalibration:
      return chip_.Calibration(third, time);
    case kReadLowOrExtended:
      // 50 00 reads the low fuse and 50 08 the extended one.
      return chip_.Fuse(second & kSecondSelectsHigh ? FuseByte::kExtended : FuseByte::kLow);
    case kReadLockOrHigh:
      return second & kSecondSelectsHigh ? chip_.Fuse(FuseByte::kHigh) : chip_.Lock();
    case kReadEeprom:
      return chip_.ReadEeprom(word);
    case kPoll:
      // Bit 0 is the busy flag and the rest echoes byte 3: F0 00 00 answers 01 while busy and 00
      // when ready.
      return static_cast<uint8_t>((third & 0xFE) | (chip_.ReportsBusy(time) ? 1 : 0));
    default:
      return third;
  }
}

void IspTarget::Execute(Stamp when) {
  const double time = when.latest;
  Event event{Event::Kind::kIsp, time, bytes_, byte4Out_, {}};
  log_.Add(event);
  // Polling is the one instruction allowed during a write. Any other is recorded as a violation if
  // it began while busy, but still carried out below.
  if (bytes_[0] != kPoll && chip_.Busy(started_)) {
    char text[128];
    std::snprintf(text, sizeof text, kWhileBusy, HexText(bytes_[0]).c_str(),
                  HexText(bytes_[1]).c_str(), HexText(bytes_[2]).c_str(),
                  HexText(bytes_[3]).c_str(), chip_.BusyWhat());
    log_.Violation(time, text);
  }
  if (!enabled_) {
    if (IsProgrammingEnable()) Enable(time);
    return;
  }
  uint8_t second = bytes_[1], third = bytes_[2], fourth = bytes_[3];
  uint32_t word = (static_cast<uint32_t>(second) << 8) | third;
  // Assumes a write; every branch that starts none must clear this, or the chip would be marked
  // busy for a mere load or read.
  bool wrote = true;
  switch (bytes_[0]) {
    case kWriteGroup:
      if ((second & kEraseMask) == kErase) {
        chip_.Erase(time);
      } else if ((second & kLockMask) == kLock) {
        chip_.WriteLock(fourth, time);
      } else if (second == kFuseLow) {
        chip_.WriteFuse(FuseByte::kLow, fourth, true, time);
      } else if (second == kFuseHigh) {
        chip_.WriteFuse(FuseByte::kHigh, fourth, true, time);
      } else if (second == kFuseExtended) {
        chip_.WriteFuse(FuseByte::kExtended, fourth, true, time);
      } else {
        wrote = false;
      }
      break;
    case kLoadLow:
      buffer_.Load(third, false, fourth);
      wrote = false;
      break;
    case kLoadHigh:
      // The load goes ahead after the violation. The text gives the word within the page: byte 3
      // of 0x13 on a 16-word page is word 3.
      if (!buffer_.LowLoaded(third)) {
        char text[96];
        std::snprintf(text, sizeof text, kHighFirst,
                      static_cast<unsigned>(third % buffer_.Words()));
        log_.Violation(time, text);
      }
      buffer_.Load(third, true, fourth);
      wrote = false;
      break;
    case kWritePage:
      chip_.WritePage(word, buffer_, time);
      buffer_.Clear();
      break;
    // In serial programming the EEPROM cells erase themselves before they are written.
    case kWriteEeprom:
      chip_.WriteEepromByte(word, fourth, true, time);
      break;
    case kLoadEepromPage:
      eepromBuffer_.LoadByte(third, fourth);
      wrote = false;
      break;
    case kWriteEepromPage:
      chip_.WriteEepromPage(word, eepromBuffer_, true, time);
      eepromBuffer_.Clear();
      break;
    default:
      wrote = false;
      break;
  }
  // The write began somewhere within the span of the instruction's last byte.
  if (wrote) chip_.RestartBusy(when);
}

void IspTarget::Enable(double time) {
  // With power at 1.000 s and the first bit at 1.015 s this gives 15 ms, a violation, yet the chip
  // is enabled all the same.
  double sincePowerS = started_ - poweredAt_;
  if (sincePowerS < kPowerUpS) {
    char text[96];
    std::snprintf(text, sizeof text, kTooEarly, sincePowerS * 1e3);
    log_.Violation(time, text);
  }
  enabled_ = true;
  buffer_.Clear();
  eepromBuffer_.Clear();
  log_.Note(time, kNoteEnabled);
}

}  // namespace tinysim
