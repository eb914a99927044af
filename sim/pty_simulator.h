// SPDX-License-Identifier: GPL-3.0-or-later
// Serves a Device, the built-in adapter, on a real pseudo-terminal, from a thread of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/config.h"
#include "sim/device.h"
#include "sim/event.h"
#include "sim/line_pace.h"
#include "sim/serving_simulator.h"
#include "sim/stamp.h"

namespace tinysim {

class PtySimulator final : public ServingSimulator {
 public:
  // Opens the pseudo-terminal and starts serving at once.
  explicit PtySimulator(const Config& config);
  // Stops serving and writes the trace file when one was asked for.
  ~PtySimulator() override;

 private:
  void Serve() override;
  void Wake() override;
  std::string RunTitle() const override;
  const Chip& BoardChip() const override { return device_.ChipState(); }
  std::vector<Event> BoardEvents() const override;
  ClockPhases BoardPhases() const override { return device_.Phases(); }
  std::vector<std::string> BoardViolations() const override { return device_.Violations(); }

  void ReadHost(size_t room);
  // The line's faults decide what of the host's bytes reaches the adapter, and when it resets.
  void Take(const uint8_t* bytes, size_t count, Stamp read);
  void TakeAdmitted(const uint8_t* bytes, size_t count, Stamp read);
  void ResetBoard(double now);
  void Feed(uint8_t byte, Stamp when);  // under `mutex_`
  void Advance(double until);           // under `mutex_`
  void UpdateFlow();
  void Reconnect(double now);
  void DropLine();
  double NextWake(double now) const;
  void ArmTimer(double when);
  void NoteOpens(double now);

  // Guarded by `mutex_`.
  Device device_;
  std::vector<Event> boardNotes_;  // what the board's reset did, beside the device's events

  // The serving thread's.
  int wakeFd_ = -1;
  int timerFd_ = -1;
  LinePace pace_;
  std::vector<uint8_t> released_;
  std::vector<uint8_t> piece_;
  double quietSince_ = 0;  // before the last look that found nothing from the host
  double hangupPauseUntil_ = 0;
  // A board that resets on open: its bootloader takes the host's bytes until then.
  double bootUntil_ = -kNever;
  bool bootStarted_ = false;
};

}  // namespace tinysim
