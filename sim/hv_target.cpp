// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/hv_target.h"

#include <cstdio>

#include "adapter/wire.h"

namespace tinysim {

namespace {

constexpr uint8_t kSdi = tinyburn::wire::kLine7;
constexpr uint8_t kSii = tinyburn::wire::kLine6;
constexpr uint8_t kSci = tinyburn::wire::kLine4;
constexpr uint32_t kFrameEdges = 11;
constexpr uint32_t kLastDataEdge = 8;  // edges 1..8 carry the bits; 0, 9 and 10 must be 0
constexpr uint32_t kLastSdoEdge = 7;   // SDO bit 7 after edge 0, ..., bit 0 after edge 7

// SII: the parallel programming lines.
constexpr int kXaShift = 5;
constexpr uint8_t kBs1 = 0x10;
constexpr uint8_t kWriteLow = 0x08;   // /WR
constexpr uint8_t kOutputLow = 0x04;  // /OE
constexpr uint8_t kBs2 = 0x02;
constexpr uint8_t kPagel = 0x01;
// The two XA bits, SII bits 6 and 5. SII 0x4C gives 2 and loads a command, 0x0C gives 0 for an
// address, 0x2C gives 1 for data, and 0x6C gives 3 and loads nothing.
enum Load : uint8_t { kLoadAddress = 0, kLoadData = 1, kLoadCommand = 2, kLoadNothing = 3 };

// Commands, loaded with XA = 10.
constexpr uint8_t kChipErase = 0x80;
constexpr uint8_t kWriteFuse = 0x40;
constexpr uint8_t kWriteLock = 0x20;
constexpr uint8_t kWriteEeprom = 0x11;
constexpr uint8_t kWriteFlash = 0x10;
constexpr uint8_t kReadSignature = 0x08;
constexpr uint8_t kReadFuseLock = 0x04;
constexpr uint8_t kReadEeprom = 0x03;
constexpr uint8_t kReadFlash = 0x02;

constexpr uint8_t kUndriven = 0xFF;

constexpr const char* kNoteEntered = "high-voltage serial programming entered";
constexpr const char* kNoteLeft = "high-voltage serial programming left";
constexpr const char* kWhileBusy = "frame %s/%s while the chip is busy with %s";
constexpr const char* kBadFraming = "frame %s/%s: start or stop bits not 0";
constexpr const char* kHighFirst =
    "data high byte %s loaded without a data low byte since the last latch";
constexpr const char* kFiveFrameWord =
    "page word %u latched with its low byte in one PAGEL pulse: the %s latches the low byte "
    "first (PAGEL with BS1 = 0)";
constexpr const char* kSevenFrameWord =
    "page word %u low byte latched on its own (PAGEL with BS1 = 0): the %s latches a word in "
    "one pulse with BS1 = 1";

}  // namespace

void HvTarget::Enter(double time, uint8_t pins) {
  active_ = true;
  sci_ = pins & kSci;
  sciSince_ = Stamp{time, time};
  edge_ = 0;
  out_ = 0;
  inData_ = false;
  command_ = 0;
  addressLow_ = addressHigh_ = 0;
  dataLow_ = dataHigh_ = kUndriven;
  dataLowPending_ = dataLowSeen_ = false;
  lastSii_ = kIdleSii;
  writeJustStarted_ = false;
  buffer_.Clear();
  eepromBuffer_.Clear();
  log_.Note(time, kNoteEntered);
}

void HvTarget::Leave(double time) {
  if (active_) log_.Note(time, kNoteLeft);
  active_ = false;
}

// Busy outranks the data bit: a frame clocked during a write reads as zeros, whatever out_ holds.
bool HvTarget::Sdo(double time) const {
  if (!active_ || chip_.ReportsBusy(time)) return false;
  return inData_ ? dataBit_ : true;
}

void HvTarget::Step(uint8_t pins, Stamp when) {
  if (!active_) return;
  bool sci = pins & kSci;
  if (sci != sci_) {
    // As the ISP side counts it: the widest gap the stamps allow.
    const double lastedS = when.latest - sciSince_.earliest;
    if (shortestPhaseS_ == 0 || lastedS < shortestPhaseS_) shortestPhaseS_ = lastedS;
    sciSince_ = when;
  }
  if (sci && !sci_) Rising(pins, when);
  sci_ = sci;
}

void HvTarget::Rising(uint8_t pins, Stamp when) {
  const double time = when.latest;
  uint32_t edge = edge_;
  if (edge == 0) {
    started_ = time;
    sdi_ = sii_ = 0;
    framingBad_ = false;
    shown_ = 0;
  }
  bool sdiBit = pins & kSdi, siiBit = pins & kSii;
  if (edge >= 1 && edge <= kLastDataEdge) {
    sdi_ = static_cast<uint8_t>((sdi_ << 1) | (sdiBit ? 1 : 0));
    sii_ = static_cast<uint8_t>((sii_ << 1) | (siiBit ? 1 : 0));
  } else if (sdiBit || siiBit) {
    framingBad_ = true;
  }
  // SDO moves on after the rising edge: the host samples it before the next one.
  inData_ = edge <= kLastSdoEdge;
  if (inData_) {
    dataBit_ = (out_ >> (kLastSdoEdge - edge)) & 1;
    // Goes through Sdo rather than dataBit_, so the trace shows the zeros a busy chip gives.
    if (Sdo(time)) shown_ |= static_cast<uint8_t>(1 << (kLastSdoEdge - edge));
  }
  if (++edge_ == kFrameEdges) {
    edge_ = 0;
    FrameDone(when);
  }
}

void HvTarget::FrameDone(Stamp when) {
  const double time = when.latest;
  Event event{Event::Kind::kHvFrame, time, {sdi_, sii_, 0, 0}, shown_, {}};
  log_.Add(event);
  char text[128];
  if (framingBad_) {
    std::snprintf(text, sizeof text, kBadFraming, HexText(sdi_).c_str(), HexText(sii_).c_str());
    log_.Violation(time, text);
  }
  // The frame that raises /WR again right after the one that lowered it completes the same
  // write; the chip counts its busy time from there.
  bool completesWrite = writeJustStarted_ && sii_ == (lastSii_ | kWriteLow);
  writeJustStarted_ = false;
  if (completesWrite) {
    chip_.RestartBusy(when);
  } else if (chip_.Busy(started_)) {
    std::snprintf(text, sizeof text, kWhileBusy, HexText(sdi_).c_str(), HexText(sii_).c_str(),
                  chip_.BusyWhat());
    log_.Violation(time, text);
  }

  bool bs1 = sii_ & kBs1, bs2 = sii_ & kBs2;
  switch (static_cast<Load>((sii_ >> kXaShift) & 0x03)) {
    case kLoadAddress:
      (bs1 ? addressHigh_ : addressLow_) = sdi_;
      break;
    case kLoadData:
      if (bs1) {
        if (!dataLowSeen_) {
          std::snprintf(text, sizeof text, kHighFirst, HexText(sdi_).c_str());
          log_.Violation(time, text);
        }
        dataHigh_ = sdi_;
      } else {
        dataLow_ = sdi_;
        dataLowPending_ = dataLowSeen_ = true;
      }
      break;
    case kLoadCommand:
      command_ = sdi_;
      break;
    case kLoadNothing:
      break;
  }
  if ((lastSii_ & kPagel) && !(sii_ & kPagel)) Latch(lastSii_ & kBs1, time);
  if ((lastSii_ & kWriteLow) && !(sii_ & kWriteLow)) StartWrite(when, bs1, bs2);
  // With /OE high the chip does not drive the bus, which then holds the host's SDI byte.
  out_ = (sii_ & kOutputLow) ? sdi_ : ReadBus(bs1, bs2, time);
  lastSii_ = sii_;
}

// A pulse with BS1 = 0 latches the low byte; one with BS1 = 1 the high byte, and the low byte
// too while it waits, so both chips' word loads fill the same word. Each chip takes one of them.
void HvTarget::Latch(bool bs1, double time) {
  // The EEPROM's buffer takes the data low byte at the address's page offset.
  if (command_ == kWriteEeprom) {
    if (dataLowPending_) eepromBuffer_.LoadByte(addressLow_, dataLow_);
    dataLowPending_ = dataLowSeen_ = false;
    return;
  }
  if (command_ != kWriteFlash) return;
  const HvWordLoad form = chip_.Facts().hvSerial;
  const unsigned word = addressLow_ % buffer_.Words();
  char text[160];
  if (!bs1) {
    if (form == HvWordLoad::kFiveFrames) {
      std::snprintf(text, sizeof text, kSevenFrameWord, word, chip_.Facts().name);
      log_.Violation(time, text);
    }
    if (dataLowPending_) buffer_.Load(addressLow_, false, dataLow_);
    dataLowPending_ = false;
    return;
  }
  if (dataLowPending_) {
    if (form == HvWordLoad::kSevenFrames) {
      std::snprintf(text, sizeof text, kFiveFrameWord, word, chip_.Facts().name);
      log_.Violation(time, text);
    }
    buffer_.Load(addressLow_, false, dataLow_);
  }
  buffer_.Load(addressLow_, true, dataHigh_);
  dataLowPending_ = dataLowSeen_ = false;
}

void HvTarget::StartWrite(Stamp when, bool bs1, bool bs2) {
  const double time = when.latest;
  switch (command_) {
    case kChipErase:
      chip_.Erase(time);
      break;
    case kWriteFuse:
      chip_.WriteFuse(bs2   ? FuseByte::kExtended
                      : bs1 ? FuseByte::kHigh
                            : FuseByte::kLow,
                      dataLow_, false, time);
      break;
    case kWriteLock:
      chip_.WriteLock(dataLow_, time);
      break;
    case kWriteFlash:
      chip_.WritePage(Address(), buffer_, time);
      buffer_.Clear();
      break;
    // No erase before the write at high voltage: the cells keep the bits already cleared.
    case kWriteEeprom:
      chip_.WriteEepromPage(Address(), eepromBuffer_, false, time);
      eepromBuffer_.Clear();
      break;
    default:
      return;  // nothing to write: the strobe does nothing
  }
  chip_.RestartBusy(when);
  writeJustStarted_ = true;
}

uint8_t HvTarget::ReadBus(bool bs1, bool bs2, double time) const {
  switch (command_) {
    case kReadFlash:
      return chip_.ReadFlash(Address(), bs1);
    case kReadEeprom:
      return chip_.ReadEeprom(Address());
    case kReadSignature:
      return bs1 ? chip_.Calibration(addressLow_, time) : chip_.Signature(addressLow_);
    case kReadFuseLock:
      if (bs2) return chip_.Fuse(bs1 ? FuseByte::kHigh : FuseByte::kExtended);
      return bs1 ? chip_.Lock() : chip_.Fuse(FuseByte::kLow);
    default:
      return kUndriven;
  }
}

}  // namespace tinysim
