// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/simavr/avr_simulator.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <span>
#include <stdexcept>

#include "adapter/pin_map.h"
#include "sim/control_bits.h"
#include "sim/line_faults.h"
#include "sim/served_pty.h"
#include "sim/simavr/avr_board.h"

namespace tinysim {
namespace {

static_assert(TB_CONTROL_RESET_LOW == kControlResetLow &&
                  TB_CONTROL_HIGH_VOLTAGE == kControlHighVoltage &&
                  TB_CONTROL_SUPPLY == kControlPower,
              "a control value's bits are the control port's pins");

constexpr double kClockHz = static_cast<double>(TB_ADAPTER_CLOCK_HZ);

// A real port takes no more than its transmit buffer ahead of the wire.
constexpr size_t kHostQueueBytes = 4096;
// Instructions run between two looks at the terminal while the firmware is awake.
constexpr int kRunBatch = 256;
// While nothing at all is due, the board sleeps this long at most before the terminal is
// looked at again; the host's bytes wake it at once.
constexpr double kIdleWaitS = 0.002;
// How much faster than the wall clock an idle board's time passes when it runs free.
constexpr double kFreeSpeedup = 8;
// Under wire timing an awake firmware may run this far ahead of the wall clock.
constexpr double kWireLeadS = 0.001;
// A board that never goes quiet is given up this long after a stop was asked for.
constexpr double kStopGiveUpS = 5.0;
// How long the transistor stages in front of RESET and the supply take to switch.
constexpr double kStageSettleS = 20e-6;

constexpr const char* kShorted =
    "12 V and RESET held low switched on together: the 12 V stage shorts to ground";
constexpr const char* kFirmwareStopped = "the adapter firmware stopped (%s at cycle %llu)";
// What the stack may come down to above the firmware's variables: less leaves a board one
// interrupt or one deeper call away from overwriting them.
constexpr uint16_t kStackHeadroomBytes = 48;
constexpr const char* kStackLow =
    "the adapter firmware's stack came within %u bytes of its variables (at cycle %llu)";

// The board whose thread this is.
thread_local AvrSimulator* serving = nullptr;

}  // namespace

struct AvrSimulator::Hooks {
  static void Sleep(avr_t*, avr_cycle_count_t howLong) { serving->Sleep(howLong); }
  static void UartOutput(avr_irq_t*, uint32_t value, void* param) {
    static_cast<AvrSimulator*>(param)->Answer(static_cast<uint8_t>(value));
  }
  static void Xoff(avr_irq_t*, uint32_t, void* param) {
    static_cast<AvrSimulator*>(param)->feed_.xoff = true;
  }
  static void Xon(avr_irq_t*, uint32_t, void* param) {
    static_cast<AvrSimulator*>(param)->feed_.xoff = false;
  }
};

AvrSimulator::AvrSimulator(const Config& config)
    : ServingSimulator(config, kStopGiveUpS),
      wire_(config.timing == Timing::kWire),
      target_(config_),
      line_(Timing::kInstant, config.latencyMs, faults_.SplitAnswers(), config.noiseSeed) {
  if (!FaultAppliesToFirmware(config.fault.kind)) {
    throw std::runtime_error(std::string("tinysim: the fault ") + FaultName(config.fault.kind) +
                             " does not apply to adapter firmware, which decides its answers");
  }
  board_ = std::make_unique<AvrBoard>(
      config.adapterElf, AvrBoard::Hooks{Hooks::Sleep, Hooks::UartOutput, Hooks::Xoff,
                                         Hooks::Xon, this});
  pinWatch_.Attach(board_->Avr(), {TB_LINE_DDR_ADDR, TB_LINE_PORT_ADDR, TB_CONTROL_DDR_ADDR,
                                   TB_CONTROL_PORT_ADDR});
  StartServing();
}

AvrSimulator::~AvrSimulator() { EndServing(); }

std::string AvrSimulator::RunTitle() const {
  return LineTitle("adapter firmware " + config_.adapterElf + ", ",
                   wire_ ? "wire" : "free-running") +
         ", boot " + std::to_string(config_.bootMs) + " ms";
}

double AvrSimulator::SimTime(uint64_t cycle) const { return runOffset_ + cycle / kClockHz; }

double AvrSimulator::SimNow() const { return SimTime(board_->Cycle()); }

bool AvrSimulator::Due() const { return !feed_.toUart.empty() && feed_.Next() <= SimNow(); }

double AvrSimulator::ByteTimeS() const {
  return board_->ByteCycles() > 0 ? board_->ByteCycles() / kClockHz : kByteTimeS;
}

void AvrSimulator::StartBoard(double now) {
  if (swallowed_ > 0) {
    std::lock_guard lock(mutex_);
    target_.Log().Note(SimNow(), SwallowedNote(swallowed_));
  }
  running_ = true;
  swallowed_ = 0;
  // The board's time goes on from where it stopped, and not behind the wall clock.
  runOffset_ = std::max(now, SimNow()) - board_->Cycle() / kClockHz;
}

// The host opened the terminal: the board resets, and its bootloader has the line for a while.
// Its pins go back to inputs, which takes the target's supply, RESET and 12 V away.
void AvrSimulator::ResetBoard(double now, const std::string& note) {
  const double time = std::max(now, SimNow());
  opened_ = true;
  board_->Reset();
  runOffset_ = time - board_->Cycle() / kClockHz;
  running_ = false;
  bootUntil_ = now + config_.bootMs / 1000.0;
  feed_.toUart.clear();
  pins_.inputs = -1;
  {
    std::lock_guard lock(mutex_);
    target_.Log().Note(time, note);
  }
  CheckPins();
  std::lock_guard lock(mutex_);
  SettleControl(kNever);  // at once: the board stands still until its bootloader is done
}

void AvrSimulator::NoteOpens(double now) {
  if (pty_.TakeOpens() > 0) ResetBoard(now, BoardResetNote(config_.bootMs));
}

// Waits up to `seconds` for the host's bytes; true when some are there.
bool AvrSimulator::WaitForHost(double seconds) {
  if (seconds <= 0) return false;
  const double whole = std::floor(seconds);
  const timespec timeout{static_cast<time_t>(whole), static_cast<long>((seconds - whole) * 1e9)};
  const bool lineUp =
      pty_.Master() >= 0 && !faults_.Down() && feed_.toUart.size() < kHostQueueBytes;
  pollfd fd{lineUp ? pty_.Master() : -1, POLLIN, 0};
  const double started = lineUp ? Now() : 0;
  const int ready = ppoll(&fd, 1, &timeout, nullptr);
  // A wait that ran out looked at the terminal all along.
  if (lineUp && ready == 0) quietSince_ = std::max(quietSince_, started + seconds);
  return ready > 0;
}

void AvrSimulator::ReadHost(double now) {
  if (pty_.Master() < 0 || faults_.Down() || now < hangupPauseUntil_) return;
  while (feed_.toUart.size() < kHostQueueBytes) {
    std::array<uint8_t, ServedPty::kReadChunkBytes> buffer;
    const ServedPty::HostRead got = pty_.ReadHost(
        std::span(buffer).first(std::min(buffer.size(), kHostQueueBytes - feed_.toUart.size())));
    if (got.hungUp) {
      Reconnect(now);
      return;
    }
    if (got.count == 0) {
      quietSince_ = std::max(quietSince_, now);
      return;
    }
    lastHostRead_ = now;
    // A host opens before it writes, so an open that shows only now came before these bytes.
    NoteOpens(now);
    Take(buffer.data(), got.count, now);
  }
}

void AvrSimulator::Take(const uint8_t* bytes, size_t count, double now) {
  while (count > 0) {
    const size_t admitted = faults_.Admit(count);
    if (admitted == 0) return;  // the line is gone: nothing more reaches the adapter
    TakeAdmitted(bytes, admitted, now);
    if (faults_.ResetDue()) {
      faults_.ResetDone();
      ResetBoard(now, FaultResetNote(config_.bootMs));
    }
    bytes += admitted;
    count -= admitted;
  }
}

void AvrSimulator::TakeAdmitted(const uint8_t* bytes, size_t count, double now) {
  if (config_.bootMs > 0 && !opened_ && !pty_.SeesOpens()) {
    // Without a way to see the open, the first byte stands for it.
    ResetBoard(now, BoardResetNote(config_.bootMs));
  }
  std::lock_guard lock(mutex_);
  const double time = running_ ? std::max(SimNow(), now) : now;
  const double late = std::max(0.0, now - quietSince_);
  log_.Took(bytes, count, time);
  for (size_t i = 0; i < count; ++i) {
    log_.Arrived(bytes[i], {time - late, time});
    if (faults_.Echo()) line_.QueueAnswer(bytes[i], now);
    // What comes while the bootloader runs goes to it, and no further.
    if (!running_) ++swallowed_;
    if (running_) {
      feed_.lastWire = std::max(now, feed_.lastWire + ByteTimeS());
      feed_.toUart.push_back({bytes[i], feed_.lastWire, late});
    }
  }
}

void AvrSimulator::FeedUart() {
  // A board is up long before a host talks to it; here the host may be quicker than the
  // firmware's start, so bytes wait until the receiver is on.
  if (!board_->Receiving()) return;
  board_->CorrectByteTime();
  // The UART's FIFO would silently lose a byte written while it is full.
  const double simNow = SimNow();
  while (!feed_.toUart.empty() && feed_.Next() <= simNow && !feed_.xoff &&
         !board_->InputFull()) {
    const uint8_t byte = feed_.toUart.front().value;
    feed_.fedLate = feed_.toUart.front().late;
    // Late by more than a byte: the board's time runs ahead, or bytes wait behind others.
    // A byte's worth is the look's own granularity and is not carried on.
    const double late = simNow - feed_.Next();
    if (late > ByteTimeS()) feed_.offset += late;
    feed_.toUart.pop_front();
    board_->Receive(byte);
  }
}

// The board has work while host bytes wait or are on their way in, or answers go out.
bool AvrSimulator::Busy() const {
  return Due() || !board_->InputEmpty() || board_->Transmitting();
}

// The firmware sleeps until its next interrupt, `howLong` cycles away at the latest. Under
// wire timing the board keeps to the wall clock. Otherwise it runs free: at full speed while
// it has work, and while idle its time passes faster than the wall clock, so that every pause
// of the host's is longer still for the chip, however far ahead of the wall clock the board
// has run meanwhile.
void AvrSimulator::Sleep(uint64_t howLong) {
  avr_t* avr = board_->Avr();
  // simavr adds the whole sleep to the clock after this returns; taking cycles off here makes
  // it shorter. The firmware's timer may be far off: its sleep ends at the host's next byte.
  const auto shorten = [avr, &howLong](uint64_t to) {
    avr->cycle -= howLong - to;
    howLong = to;
  };
  // Not while the UART's input is full: only the board's time passing drains it.
  if (!feed_.toUart.empty() && !feed_.xoff) {
    const double gapS = feed_.Next() - SimTime(avr->cycle + 1);
    const auto gap = static_cast<uint64_t>(std::max(0.0, gapS * kClockHz));
    if (gap < howLong) {
      shorten(gap);
      lookAtLine_ = true;
      return;
    }
  }
  const bool busy = Busy();
  // Running free, a board with host bytes still to take has work: its sleep passes at once
  // instead of on the wall clock, or it would take them no faster than the wire brings them.
  if (!wire_ && (busy || !feed_.toUart.empty())) return;
  // With no timer of simavr's pending, nothing happens until the host sends: the sleep may
  // last as long as the host lets it.
  const bool nothingDue = board_->TimersIdle() && !busy;
  if (nothingDue && !feed_.toUart.empty()) {
    // The board's time is behind the host's next byte: nothing happens before it comes.
    const double gapS = feed_.Next() - SimTime(avr->cycle + howLong + 1);
    if (gapS > 0) avr->cycle += static_cast<avr_cycle_count_t>(gapS * kClockHz) + 1;
    lookAtLine_ = true;
    return;
  }
  const double sleepS = howLong / kClockHz;
  const double started = Now();
  const double end = wire_ ? SimTime(avr->cycle + howLong) : started + sleepS / kFreeSpeedup;
  // A long sleep is taken in slices, so that the terminal is looked at as often as when idle.
  const double until =
      nothingDue ? std::max(end, started + kIdleWaitS) : std::min(end, started + kIdleWaitS);
  double now = started;
  if (until > now) {
    // The host may be waiting for what the board has answered so far.
    if (nothingDue) {
      ReleaseAnswers(now);
      if (!faults_.Down()) pty_.Flush(now);
    }
    WaitForHost(until - now);
    lookAtLine_ = true;
    now = Now();
  }
  const double longerS =
      wire_ ? now - SimTime(avr->cycle + howLong) : (now - started) * kFreeSpeedup - sleepS;
  if (!nothingDue) {
    // Woken by the host, or at the end of a slice: the board's time has got as far as the wait.
    if (longerS < 0) {
      shorten(howLong - std::min(howLong, static_cast<uint64_t>(-longerS * kClockHz)));
    }
    return;
  }
  if (longerS > 0) avr->cycle += static_cast<avr_cycle_count_t>(longerS * kClockHz);
}

void AvrSimulator::CheckPins() {
  const uint8_t lp = board_->Data(TB_LINE_PORT_ADDR), ld = board_->Data(TB_LINE_DDR_ADDR);
  const uint8_t cp = board_->Data(TB_CONTROL_PORT_ADDR), cd = board_->Data(TB_CONTROL_DDR_ADDR);
  const double time = SimNow();
  PinBridge& p = pins_;
  if (lp != p.linePort || ld != p.lineDdr || cp != p.controlPort || cd != p.controlDdr) {
    p.linePort = lp, p.lineDdr = ld, p.controlPort = cp, p.controlDdr = cd;
    // A control output is on when it drives high.
    const uint8_t newControl = cp & cd & TB_CONTROL_MASK;
    // A line is what its output drives, high by its pull-up when released, and keeps its
    // level for the moment it floats between the two.
    uint8_t newLines = p.lines;
    for (uint8_t bit = 0x10; bit != 0; bit = static_cast<uint8_t>(bit << 1)) {
      if (ld & bit) {
        newLines = static_cast<uint8_t>((newLines & ~bit) | (lp & bit));
      } else if (lp & bit) {
        newLines |= bit;
      }
    }
    std::lock_guard lock(mutex_);
    if ((newControl & kControlResetLow) && (newControl & kControlHighVoltage)) {
      target_.Log().Violation(time, kShorted);
    }
    if (newControl != p.switching) {
      p.switching = newControl;
      p.switchedAt = time;
      p.switchedLate = feed_.fedLate;
    }
    if (newLines != p.lines) {
      // The switches settled before the lines moved.
      SettleControl(kNever);
      p.lines = newLines;
      target_.Pins(p.lines, time);
    }
  }
  if (p.switching != p.control) {
    std::lock_guard lock(mutex_);
    SettleControl(time);
  }
  UpdateInputs(time);
}

// The chip sees the control outputs through transistor stages, which pass on no state
// shorter than they take to switch: the firmware's step through "all off" between RESET-low
// and 12 V does not reach RESET.
void AvrSimulator::SettleControl(double now) {
  if (pins_.switching == pins_.control || now - pins_.switchedAt < kStageSettleS) return;
  pins_.control = pins_.switching;
  target_.Control(pins_.control, Stamp{pins_.switchedAt - pins_.switchedLate, pins_.switchedAt});
}

void AvrSimulator::UpdateInputs(double time) {
  const LineDrive drive = target_.Outputs(time);
  // A released line reads high by its pull-up unless the chip pulls it low.
  const uint8_t levels = TB_LINE_OPEN_DRAIN & ~(drive.driven & ~drive.high);
  if (levels == pins_.inputs) return;
  pins_.inputs = levels;
  board_->SetExternalLines(TB_LINE_OPEN_DRAIN, levels);
}

void AvrSimulator::Answer(uint8_t value) { line_.QueueAnswer(value, Now()); }

void AvrSimulator::ReleaseAnswers(double now) {
  released_.clear();
  line_.Release(now, released_);
  if (released_.empty()) return;
  // The board's time, which the raw log shares with the host's bytes.
  const double time = running_ ? std::max(SimNow(), now) : now;
  for (Released& answer : released_) {
    answer.time = time;
    // Once the line is down the answers go nowhere, but they did leave the adapter.
    if (!faults_.Down()) pty_.Send(faults_.Answer(answer.value));
  }
  std::lock_guard lock(mutex_);
  log_.Left(released_);
}

void AvrSimulator::Reconnect(double now) {
  // Only a hang-up of the tty gets here; a fresh open of our own brings the line back.
  pty_.Reopen();
  hangupPauseUntil_ = now + kReopenPauseS;
}

void AvrSimulator::DropLine() {
  faults_.Dropped();
  feed_.toUart.clear();
  pty_.HangUp();
}

void AvrSimulator::CheckStack() {
  const uint16_t sp = board_->StackPointer();
  const uint16_t floor = board_->VariablesEnd();
  if (stackReported_ || sp >= floor + kStackHeadroomBytes) return;
  stackReported_ = true;
  char text[120];
  std::snprintf(text, sizeof text, kStackLow, sp > floor ? static_cast<unsigned>(sp - floor) : 0u,
                static_cast<unsigned long long>(board_->Cycle()));
  std::lock_guard lock(mutex_);
  target_.Log().Violation(SimNow(), text);
}

void AvrSimulator::RunBatch() {
  FeedUart();
  lookAtLine_ = false;
  for (int i = 0; i < kRunBatch && !lookAtLine_; ++i) {
    const int state = board_->Run();
    if (state == cpu_Done || state == cpu_Crashed) {
      firmwareStopped_ = true;
      char text[120];
      std::snprintf(text, sizeof text, kFirmwareStopped,
                    state == cpu_Done ? "asleep with interrupts off" : "crashed",
                    static_cast<unsigned long long>(board_->Cycle()));
      std::fprintf(stderr, "tinysim: %s\n", text);
      std::lock_guard lock(mutex_);
      target_.Log().Note(SimNow(), text);
      return;
    }
    CheckPins();
    CheckStack();
    if (Due() && !feed_.xoff) FeedUart();
  }
  if (wire_) {
    const double ahead = SimNow() - Now();
    if (ahead > kWireLeadS) WaitForHost(ahead);
  }
}

void AvrSimulator::Serve() {
  serving = this;
  for (;;) {
    double now = Now();
    NoteOpens(now);
    ReadHost(now);
    if (!running_ && now >= bootUntil_) StartBoard(now);
    const bool caughtUp =
        !running_ || firmwareStopped_ || (feed_.toUart.empty() && !Busy());
    // Running free, the board answers what it took together once it has caught up with the
    // host, as the built-in adapter answers a read; answers that trickle out one by one would
    // keep a host that times its waits by the wire's speed to that speed.
    if (wire_ || caughtUp) ReleaseAnswers(now);
    if (!faults_.Down()) pty_.Flush(now);
    if (faults_.DropDue()) DropLine();
    if (StopDue(now, caughtUp && line_.Idle())) break;
    if (!running_ || firmwareStopped_) {
      WaitForHost(kIdleWaitS);
      continue;
    }
    RunBatch();
  }
  serving = nullptr;
}

void AvrSimulator::Stopped() {
  std::lock_guard lock(mutex_);
  uartSetup_ = {board_->Data(kUcsr0a), board_->Data(kUcsr0b), board_->Data(kUcsr0c),
                board_->Data(kUbrr0h), board_->Data(kUbrr0l)};
}

AvrSimulator::UartSetup AvrSimulator::Uart() const {
  std::lock_guard lock(mutex_);
  return uartSetup_;
}

std::vector<PortWrite> AvrSimulator::PortWrites() const { return pinWatch_.Writes(); }

}  // namespace tinysim
