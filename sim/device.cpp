// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/device.h"

#include <cstdio>

#include "sim/chip_facts.h"
#include "sim/control_bits.h"
#include "sim/hv_target.h"
#include "sim/isp_target.h"

namespace tinysim {

namespace {

// Host bytes: bit 1 marks a control byte, whose value is the byte XOR 0x18 without bit 1.
constexpr uint8_t kControlFlag = 0x02;
constexpr uint8_t kControlXor = 0x18;
constexpr uint8_t kReplyRequest = 0x01;
constexpr uint8_t kSci = 0x10;
constexpr uint8_t kEntryLines = 0xE0;  // SDI, SII and SDO must be low when 12 V arrives
constexpr uint32_t kEntryPulses = 6;

// Answer bytes: the two target outputs; every other bit is noise the host must ignore.
constexpr uint8_t kMisoBit = 0x40;
constexpr uint8_t kSdoBit = 0x20;
constexpr uint8_t kNoiseMask = static_cast<uint8_t>(~(kMisoBit | kSdoBit));

constexpr const char* kPowerLost = "power removed while the chip is busy with %s";
constexpr const char* kHighVoltageLost = "12 V removed while the chip is busy with %s";
constexpr const char* kNoHvSerial = "12 V on RESET: the %s has no high-voltage serial interface";
constexpr const char* kHvRefused =
    "12 V on RESET without the entry sequence (%u SCI pulses in reset, lines %s): the chip "
    "does not enter high-voltage programming";

bool PowerOn(uint8_t control) { return control & kControlPower; }
bool ResetHeld(uint8_t control) { return control & kControlResetLow; }
// RESET held low wins over the 12 V switch.
bool HighVoltageOn(uint8_t control) {
  return (control & kControlHighVoltage) && !ResetHeld(control);
}

}  // namespace

struct Device::State {
  explicit State(const Config& config)
      : config(config), chip(this->config, log), isp(chip, log), hv(chip, log) {
    noise = config.noiseSeed;
  }

  void Control(uint8_t value, Stamp when);
  void TryHighVoltageEntry(double time, bool fromReset);
  void Pins(uint8_t value, Stamp when);
  uint8_t Noise();
  bool Has(FaultKind kind) const { return config.fault.kind == kind; }

  Config config;
  EventLog log;
  Chip chip;
  IspTarget isp;
  HvTarget hv;
  uint64_t noise = 0;
  uint8_t control = 0;  // the adapter starts with the target unpowered
  uint8_t pins = 0;
  double poweredAt = 0;
  uint32_t entryPulses = 0;  // SCI pulses while powered and held in reset
};

void Device::State::Control(uint8_t value, Stamp when) {
  const double time = when.latest;
  Event event{Event::Kind::Control, time, {value, 0, 0, 0}, 0, {}};
  log.Add(event);
  uint8_t was = control;
  control = value;
  if (Has(FaultKind::NoTarget)) return;

  char text[160];
  if (PowerOn(was) && !PowerOn(value) && chip.Busy(time)) {
    std::snprintf(text, sizeof text, kPowerLost, chip.BusyWhat());
    log.Violation(time, text);
    chip.StopBusy();
  } else if (hv.Active() && !HighVoltageOn(value) && chip.Busy(time)) {
    std::snprintf(text, sizeof text, kHighVoltageLost, chip.BusyWhat());
    log.Violation(time, text);
    chip.StopBusy();
  }

  bool ispWas = PowerOn(was) && ResetHeld(was);
  bool ispNow = PowerOn(value) && ResetHeld(value);
  if (ispWas && !ispNow) isp.Deactivate(time);
  if (hv.Active() && !(PowerOn(value) && HighVoltageOn(value))) hv.Leave(time);
  if (!PowerOn(was) && PowerOn(value)) poweredAt = when.earliest;
  if (PowerOn(value) && HighVoltageOn(value) && !(PowerOn(was) && HighVoltageOn(was))) {
    TryHighVoltageEntry(time, ispWas);
  }
  if (!ispWas && ispNow) {
    isp.Activate(poweredAt, pins);
    entryPulses = 0;
  }
}

void Device::State::TryHighVoltageEntry(double time, bool fromReset) {
  char text[160];
  if (!chip.Facts().hasHvSerial) {
    std::snprintf(text, sizeof text, kNoHvSerial, chip.Facts().name);
    log.Note(time, text);
    return;
  }
  if (!fromReset || entryPulses < kEntryPulses || (pins & kEntryLines)) {
    std::snprintf(text, sizeof text, kHvRefused, static_cast<unsigned>(fromReset ? entryPulses : 0),
                  HexText(pins).c_str());
    log.Note(time, text);
    return;
  }
  hv.Enter(time, pins);
}

void Device::State::Pins(uint8_t value, Stamp when) {
  bool sciRising = (value & kSci) && !(pins & kSci);
  pins = value;
  if (Has(FaultKind::NoTarget)) return;
  if (isp.Active()) isp.Step(value, when);
  if (hv.Active()) hv.Step(value, when);
  if (sciRising && PowerOn(control) && ResetHeld(control)) ++entryPulses;
}

// splitmix64: fast, and the same stream for the same seed on every machine.
uint8_t Device::State::Noise() {
  uint64_t z = (noise += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  return static_cast<uint8_t>(z >> 56) & kNoiseMask;
}

Device::Device(const Config& config) : state_(std::make_unique<State>(config)) {}

Device::~Device() = default;

void Device::Receive(uint8_t byte, Stamp when, std::vector<uint8_t>& answers) {
  State& s = *state_;
  if (s.Has(FaultKind::Echo)) answers.push_back(byte);
  if (byte & kControlFlag) {
    s.Control(static_cast<uint8_t>((byte ^ kControlXor) & ~kControlFlag), when);
    return;
  }
  s.Pins(byte, when);
  if (!(byte & kReplyRequest) || s.Has(FaultKind::Silent)) return;
  // A line that no chip drives reads low.
  uint8_t lines = 0;
  if (s.isp.Miso()) lines |= kMisoBit;
  if (s.hv.Sdo(when.latest)) lines |= kSdoBit;
  answers.push_back(lines | s.Noise());
  if (s.Has(FaultKind::DoubleAnswer)) answers.push_back(lines | s.Noise());
}

const std::vector<uint8_t>& Device::Flash() const { return state_->chip.Flash(); }
uint8_t Device::LowFuse() const { return state_->chip.Fuse(FuseByte::Low); }
uint8_t Device::HighFuse() const { return state_->chip.Fuse(FuseByte::High); }
uint8_t Device::LockBits() const { return state_->chip.Lock(); }
const std::vector<Event>& Device::Events() const { return state_->log.Events(); }
std::vector<std::string> Device::Violations() const { return state_->log.Violations(); }

}  // namespace tinysim
