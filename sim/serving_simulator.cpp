// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/serving_simulator.h"

#include <algorithm>
#include <string>

namespace tinysim {
namespace {

// Answers that the host has stopped reading are given up this long after a stop was asked for.
constexpr double kStopStallS = 0.5;

}  // namespace

std::string BoardResetNote(uint32_t bootMs) {
  return "tty opened: the board resets, and its bootloader takes the host's bytes for " +
         std::to_string(bootMs) + " ms";
}

// With `bootMs` 0 the note ends after "the board resets", since no bootloader then takes any
// bytes.
std::string FaultResetNote(uint32_t bootMs) {
  return "fault: the board resets" +
         (bootMs > 0 ? ", and its bootloader takes the host's bytes for " +
                           std::to_string(bootMs) + " ms"
                     : std::string());
}

std::string SwallowedNote(size_t hostBytes) {
  return "the bootloader swallowed " + std::to_string(hostBytes) + " host byte" +
         (hostBytes == 1 ? "" : "s");
}

// A board that resets on open learns of the host's opens through the terminal.
ServingSimulator::ServingSimulator(const Config& config, double stopGiveUpS)
    : config_(config),
      pty_(config.bootMs > 0),
      faults_(config.fault),
      log_(config),
      stopGiveUpS_(stopGiveUpS) {}

// A board that failed to stand never started the thread; one that stood has ended it.
ServingSimulator::~ServingSimulator() = default;

// The new thread calls the virtual `Serve` at once, so the board's members must all be set up by
// now.
void ServingSimulator::StartServing() {
  thread_ = std::thread([this] { Serve(); });
}

// Tests run from the most to the least urgent: an immediate stop and the give-up time end the
// serving even while the board is busy, whereas a graceful stop waits for an idle board, then for
// the answers to leave, then for a quiet host.
bool ServingSimulator::StopDue(double now, bool boardIdle) {
  if (stopNow_) return true;
  if (!stopAsked_) return false;
  // A negative value means no look has seen the request yet, so the give-up time runs from the
  // serving thread's first look after it.
  if (stopAskedAt_ < 0) stopAskedAt_ = now;
  if (now - stopAskedAt_ > stopGiveUpS_) return true;
  if (!boardIdle) return false;
  if (pty_.Sending()) {
    if (now - pty_.LastProgress() < kStopStallS) return false;
    // Nobody reads the tty any more; what it could not take is lost, as on a real line.
    pty_.DiscardOutgoing();
  }
  if (faults_.Down()) return true;
  // With 100 ms of quiet asked for and the last host read at 2.00 s, this holds the serving until
  // 2.10 s.
  if (now - lastHostRead_ < stopQuietMs_ / 1000.0) return false;
  return pty_.HostQuiet();
}

double ServingSimulator::NextStopLook() const {
  if (!stopAsked_) return kNever;
  // For a last read at 2.0 s, 100 ms of quiet and answers stalled since 1.5 s, the candidates are
  // 2.1 and 2.0, and the earlier one wins.
  double look = lastHostRead_ + stopQuietMs_ / 1000.0;
  if (pty_.Sending()) look = std::min(look, pty_.LastProgress() + kStopStallS);
  return look;
}

// The lock is held through the join and the trace, so a second caller returns only when all is
// done, and the first call alone decides how the serving ends.
void ServingSimulator::Finish(bool graceful, uint32_t quietMs) {
  std::lock_guard finishing(finishMutex_);
  if (finished_) return;
  // Stored before the flag is raised, so that a serving thread that sees the flag also sees this
  // quiet time.
  stopQuietMs_ = quietMs;
  if (graceful) {
    stopAsked_ = true;
  } else {
    stopNow_ = true;
  }
  // Comes after the flags, so that a loop woken here finds the stop already asked for.
  Wake();
  // Not joinable when `StartServing` was never reached.
  if (thread_.joinable()) thread_.join();
  finished_ = true;
  Stopped();
  WriteTrace();
}

std::string ServingSimulator::LineTitle(std::string_view board, std::string_view timing) const {
  std::string title = std::string(FactsOf(config_.chip).name) + ", " + std::string(board) +
                      std::string(timing) + " timing, latency " +
                      std::to_string(config_.latencyMs) + " ms, fault " +
                      FaultName(config_.fault.kind);
  if (config_.fault.kind == FaultKind::kDropAfter ||
      config_.fault.kind == FaultKind::kResetAfter) {
    title += " after " + std::to_string(config_.fault.count) + " bytes";
  } else if (config_.fault.kind == FaultKind::kFlipAnswer) {
    title += " of answer " + std::to_string(config_.fault.count);
  }
  return title;
}

void ServingSimulator::WriteTrace() {
  if (!log_.Tracing()) return;
  TraceRun run;
  {
    // Held only while the run is gathered; the writing below works on the local copy.
    std::lock_guard lock(mutex_);
    run = log_.Trace(RunTitle(), BoardEvents(), BoardViolations().size());
  }
  log_.WriteTrace(run);
}

// One lock spans all the reads, so memories, events and line log belong to the same instant.
SimState ServingSimulator::Snapshot() const {
  std::lock_guard lock(mutex_);
  const Chip& chip = BoardChip();
  SimState state;
  state.flash = chip.Flash();
  state.eeprom = chip.Eeprom();
  state.lowFuse = chip.Fuse(FuseByte::kLow);
  state.highFuse = chip.Fuse(FuseByte::kHigh);
  state.extendedFuse = chip.Fuse(FuseByte::kExtended);
  state.lockBits = chip.Lock();
  state.events = BoardEvents();
  state.violations = BoardViolations();
  state.phases = BoardPhases();
  state.cpuHz = chip.CpuClockHz();
  log_.Fill(state);
  return state;
}

LineCounts ServingSimulator::Counts() const {
  std::lock_guard lock(mutex_);
  return log_.Counts();
}

}  // namespace tinysim
