// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/target.h"

#include <cstdio>

#include "adapter/wire.h"
#include "sim/control_bits.h"
#include "sim/line_model.h"

namespace tinysim {
namespace {

// Turns switch settings and line levels into calls on the ISP and high-voltage models, which work
// on one chip and one log. Control compares the old and new switches to see which interface ends
// or begins, Pins feeds the active one and counts SCI pulses in reset, and Outputs reports what
// they drive.
constexpr uint8_t kSci = tinyburn::wire::kLine4;
// SDI, SII and SDO must be low when 12 V arrives.
constexpr uint8_t kEntryLines =
    tinyburn::wire::kLine7 | tinyburn::wire::kLine6 | tinyburn::wire::kLine5;
constexpr uint32_t kEntryPulses = 6;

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

// Config is kept by reference and must outlive the Target. Members are built in declaration order,
// so the log and chip exist before the interfaces that take them.
Target::Target(const Config& config)
    : config_(config),
      chip_(config, log_),
      // Behind the built-in adapter each step is one host byte on the serial line; the
      // firmware clocks the lines itself, and its steps carry their own times.
      isp_(chip_, log_, config.adapterElf.empty() ? kByteTimeS : 0),
      hv_(chip_, log_) {}

void Target::Control(uint8_t value, Stamp when) {
  const double time = when.latest;
  Event event{Event::Kind::kControl, time, {value, 0, 0, 0}, 0, {}};
  log_.Add(event);
  uint8_t was = control_;
  control_ = value;
  if (Has(FaultKind::kNoTarget)) return;

  char text[160];
  // Checked before the interfaces are shut down below, while `hv_` still tells whether it was
  // active. Losing power and 12 V together logs only the power violation.
  if (PowerOn(was) && !PowerOn(value) && chip_.Busy(time)) {
    std::snprintf(text, sizeof text, kPowerLost, chip_.BusyWhat());
    log_.Violation(time, text);
    chip_.StopBusy();
  } else if (hv_.Active() && !HighVoltageOn(value) && chip_.Busy(time)) {
    std::snprintf(text, sizeof text, kHighVoltageLost, chip_.BusyWhat());
    log_.Violation(time, text);
    chip_.StopBusy();
  }

  bool ispWas = PowerOn(was) && ResetHeld(was);
  bool ispNow = PowerOn(value) && ResetHeld(value);
  if (ispWas && !ispNow) isp_.Deactivate(time);
  if (hv_.Active() && !(PowerOn(value) && HighVoltageOn(value))) hv_.Leave(time);
  if (!PowerOn(was) && PowerOn(value)) poweredAt_ = when.earliest;
  // RESET low masks 12 V, so releasing RESET with the 12 V switch already on counts as its
  // arrival. Releasing RESET in one call and switching 12 V on in the next leaves `ispWas` false,
  // and entry is refused.
  if (PowerOn(value) && HighVoltageOn(value) && !(PowerOn(was) && HighVoltageOn(was))) {
    TryHighVoltageEntry(time, ispWas);
  }
  if (!ispWas && ispNow) {
    isp_.Activate(when, poweredAt_, pins_);
    // Cleared when a reset period starts, not when it ends, so the entry check above still sees
    // the count of the period just left.
    entryPulses_ = 0;
  }
}

void Target::TryHighVoltageEntry(double time, bool fromReset) {
  char text[160];
  if (chip_.Facts().hvSerial == HvWordLoad::kNone) {
    std::snprintf(text, sizeof text, kNoHvSerial, chip_.Facts().name);
    log_.Note(time, text);
    return;
  }
  // Six or more pulses pass, five do not; SCI itself may be high.
  if (!fromReset || entryPulses_ < kEntryPulses || (pins_ & kEntryLines)) {
    std::snprintf(text, sizeof text, kHvRefused,
                  static_cast<unsigned>(fromReset ? entryPulses_ : 0), HexText(pins_).c_str());
    log_.Note(time, text);
    return;
  }
  hv_.Enter(time, pins_);
}

void Target::Pins(uint8_t lines, Stamp when) {
  // The edge needs the old level, so it is taken before `pins_` is overwritten.
  bool sciRising = (lines & kSci) && !(pins_ & kSci);
  pins_ = lines;
  if (Has(FaultKind::kNoTarget)) return;
  if (isp_.Active()) isp_.Step(lines, when);
  if (hv_.Active()) hv_.Step(lines, when);
  if (sciRising && PowerOn(control_) && ResetHeld(control_)) ++entryPulses_;
}

LineDrive Target::Outputs(double time) const {
  // Stuck low: both outputs pulled down whatever the chip does.
  if (Has(FaultKind::kNoTarget)) return {kMisoLine | kSdoLine, 0};
  LineDrive drive;
  if (isp_.Active()) {
    drive.driven |= kMisoLine;
    if (isp_.Miso()) drive.high |= kMisoLine;
  }
  if (hv_.Active()) {
    drive.driven |= kSdoLine;
    if (hv_.Sdo(time)) drive.high |= kSdoLine;
  }
  return drive;
}

}  // namespace tinysim
