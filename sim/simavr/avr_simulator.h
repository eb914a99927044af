// SPDX-License-Identifier: GPL-3.0-or-later
// The adapter firmware running on a simulated ATmega328P (simavr), its UART0 bridged to a
// pseudo-terminal and its pins wired by the adapter's pin map to the simulated target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "sim/config.h"
#include "sim/event.h"
#include "sim/line_model.h"
#include "sim/serving_simulator.h"
#include "sim/simavr/pin_watch.h"
#include "sim/target.h"

namespace tinysim {

class AvrBoard;

class AvrSimulator final : public ServingSimulator {
 public:
  // Loads `config.adapterElf`, opens the pseudo-terminal and starts the board at once.
  explicit AvrSimulator(const Config& config);
  ~AvrSimulator() override;

  // UART0's registers as the firmware left them.
  struct UartSetup {
    uint8_t ucsra = 0, ucsrb = 0, ucsrc = 0, ubrrh = 0, ubrrl = 0;
  };
  UartSetup Uart() const;
  // Every write of the firmware to the line and control ports' DDR and PORT registers.
  std::vector<PortWrite> PortWrites() const;

 private:
  // simavr's callbacks, which carry no context of ours; they all run on the serving thread.
  struct Hooks;

  // The host's bytes taken from the terminal, not yet in the UART, each with the time it would
  // have entered the wire, on the wall clock: right after the byte before it, or when it was
  // written.
  struct HostFeed {
    struct Waiting {
      uint8_t value;
      double wire;
      double late;  // how long before its read the host may have written it
    };
    double Next() const { return toUart.front().wire + offset; }

    std::deque<Waiting> toUart;
    double lastWire = -1;
    // How far behind the wire the UART takes the bytes: the board's time ahead of the wall
    // clock, or its backlog. It only grows, so that every gap between the host's writes
    // reaches the board whole.
    double offset = 0;
    double fedLate = 0;  // `late` of the byte fed last
    bool xoff = false;   // the UART's FIFO asks for no more
  };

  // The board's pins as last seen, the levels the adapter sets on lines 7..4, the control value
  // they make, and the levels the chip leaves on lines 6 and 5.
  struct PinBridge {
    uint8_t linePort = 0, lineDdr = 0, controlPort = 0, controlDdr = 0;
    uint8_t lines = 0;
    uint8_t control = 0;    // as the chip sees it
    uint8_t switching = 0;  // as the outputs stand, since `switchedAt`
    double switchedAt = 0;
    // The firmware's pin changes carry the span of the host byte it took last, so that a late
    // read never shortens a pause the host kept.
    double switchedLate = 0;
    int inputs = -1;
  };

  void Serve() override;
  void Stopped() override;
  std::string RunTitle() const override;
  const Chip& BoardChip() const override { return target_.ChipState(); }
  std::vector<Event> BoardEvents() const override { return target_.Log().Events(); }
  ClockPhases BoardPhases() const override { return target_.Phases(); }
  std::vector<std::string> BoardViolations() const override {
    return target_.Log().Violations();
  }

  double SimTime(uint64_t cycle) const;
  double SimNow() const;
  void RunBatch();
  void StartBoard(double now);
  // `note`: why, in the board's log.
  void ResetBoard(double now, const std::string& note);
  void NoteOpens(double now);
  bool WaitForHost(double seconds);
  void ReadHost(double now);
  // The line's faults decide what of the host's bytes reaches the board, and when it resets.
  void Take(const uint8_t* bytes, size_t count, double now);
  void TakeAdmitted(const uint8_t* bytes, size_t count, double now);
  void FeedUart();
  bool Due() const;
  double ByteTimeS() const;
  bool Busy() const;
  void Sleep(uint64_t howLong);
  void CheckPins();
  // A stack grown down close to the firmware's variables is a violation, reported once.
  void CheckStack();
  void SettleControl(double now);  // under `mutex_`
  void UpdateInputs(double time);
  void Answer(uint8_t value);
  void ReleaseAnswers(double now);
  void Reconnect(double now);
  void DropLine();

  const bool wire_;
  // Guarded by `mutex_`, with the line log: what a snapshot and the trace read.
  Target target_;
  UartSetup uartSetup_;

  // Locks on its own: tests read it while the board runs. Outlives the board, whose writes it
  // hooks.
  PinWatch pinWatch_;
  // The serving thread's.
  std::unique_ptr<AvrBoard> board_;
  HostFeed feed_;
  PinBridge pins_;
  LineModel line_;  // echo, latency and split answers, on the wall clock
  std::vector<Released> released_;
  bool running_ = true;     // the firmware runs (no bootloader has the line)
  bool opened_ = false;     // the host has opened the terminal, or sent its first byte
  uint64_t swallowed_ = 0;  // host bytes the bootloader took since the last reset
  bool firmwareStopped_ = false;
  bool stackReported_ = false;
  double bootUntil_ = 0;
  double runOffset_ = 0;  // simulated time at cycle 0
  double hangupPauseUntil_ = 0;
  bool lookAtLine_ = false;  // the board waited in its sleep: the terminal may have news
  // A host byte is known to have been written only after the last look that found the terminal
  // empty.
  double quietSince_ = 0;
};

}  // namespace tinysim
