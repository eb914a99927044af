// SPDX-License-Identifier: GPL-3.0-or-later
// What both simulated adapters share: the pseudo-terminal, the thread that serves it, when an
// asked-for stop may end the serving, the record of the line, the trace and the snapshot. Each
// adapter adds its board: how the host's bytes reach it and how its answers leave.
#pragma once

#include <termios.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sim/chip_facts.h"
#include "sim/config.h"
#include "sim/event.h"
#include "sim/line_faults.h"
#include "sim/line_log.h"
#include "sim/served_pty.h"
#include "sim/serving_clock.h"
#include "sim/sim_state.h"
#include "sim/simulator.h"
#include "sim/stamp.h"

namespace tinysim {

// Pause before opening the tty again after it was hung up, so that a lost tty cannot spin.
inline constexpr double kReopenPauseS = 0.01;

// The trace's notes of a board that resets when its port opens, the same for either adapter.
std::string BoardResetNote(uint32_t bootMs);
std::string SwallowedNote(size_t hostBytes);
// A board reset played as a line fault.
std::string FaultResetNote(uint32_t bootMs);

class ServingSimulator : public Simulator {
 public:
  ~ServingSimulator() override;
  ServingSimulator(const ServingSimulator&) = delete;
  ServingSimulator& operator=(const ServingSimulator&) = delete;

  const std::string& SlavePath() const final { return pty_.SlavePath(); }
  termios SlaveSettings() const final { return pty_.SlaveSettings(); }
  void Stop(uint32_t quietMs = 100) final { Finish(true, quietMs); }
  SimState Snapshot() const final;
  LineCounts Counts() const final;

 protected:
  // Opens the pseudo-terminal; a board's constructor starts serving once it stands.
  // `stopGiveUpS`: how long after a stop was asked for the serving ends even if the board never
  // goes quiet.
  ServingSimulator(const Config& config, double stopGiveUpS);

  // The last step of a board's constructor.
  void StartServing();
  // The first step of a board's destructor: the serving thread uses the board's members.
  void EndServing() { Finish(false, 0); }

  // Serves until StopDue says the serving may end.
  virtual void Serve() = 0;
  // Makes a serving loop that waits for its next event look at once.
  virtual void Wake() {}
  // Runs once the serving thread has ended, before the trace is written.
  virtual void Stopped() {}
  // The trace's title.
  virtual std::string RunTitle() const = 0;
  // The chip and what happened to it, under `mutex_`.
  virtual const Chip& BoardChip() const = 0;
  virtual std::vector<Event> BoardEvents() const = 0;
  virtual ClockPhases BoardPhases() const = 0;
  virtual std::vector<std::string> BoardViolations() const = 0;

  double Now() const { return clock_.Now(); }
  // On the serving thread: whether the serving may end, a stop having been asked for, now that
  // the board is `boardIdle` (it holds no host byte and no answer).
  bool StopDue(double now, bool boardIdle);
  // When StopDue may first change its mind without a new event; never while no stop was asked.
  double NextStopLook() const;
  // The title's part that both adapters share, `board` and `timing` named by the adapter.
  std::string LineTitle(std::string_view board, std::string_view timing) const;

  const Config config_;
  const ServingClock clock_;
  // The serving thread's; its slave side is safe from any thread.
  ServedPty pty_;
  LineFaults faults_;  // the serving thread's
  double lastHostRead_ = 0;  // the serving thread's
  // Guards `log_` and what each board says it guards.
  mutable std::mutex mutex_;
  LineLog log_;

 private:
  void Finish(bool graceful, uint32_t quietMs);
  void WriteTrace();

  const double stopGiveUpS_;
  std::thread thread_;
  std::atomic<bool> stopAsked_{false};
  std::atomic<bool> stopNow_{false};
  std::atomic<uint32_t> stopQuietMs_{0};
  double stopAskedAt_ = -1;  // the serving thread's
  std::mutex finishMutex_;   // guards `finished_` and the join
  bool finished_ = false;
};

}  // namespace tinysim
