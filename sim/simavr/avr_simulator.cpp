// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/simavr/avr_simulator.h"

#include <poll.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <span>
#include <stdexcept>
#include <thread>

#include "adapter/pin_map.h"
#include "avr_ioport.h"
#include "avr_uart.h"
#include "sim/chip_facts.h"
#include "sim/control_bits.h"
#include "sim/line_faults.h"
#include "sim/line_log.h"
#include "sim/line_model.h"
#include "sim/served_pty.h"
#include "sim/serving_clock.h"
#include "sim/simavr/pin_watch.h"
#include "sim/target.h"
#include "sim_avr.h"
#include "sim_elf.h"

// The accessors of the UART's input FIFO, from simavr's own header.
DEFINE_FIFO(uint16_t, uart_fifo);

namespace tinysim {
namespace {

static_assert(TB_CONTROL_RESET_LOW == kControlResetLow &&
                  TB_CONTROL_HIGH_VOLTAGE == kControlHighVoltage &&
                  TB_CONTROL_SUPPLY == kControlPower,
              "a control value's bits are the control port's pins");

constexpr const char* kMcu = "atmega328p";
constexpr char kUart = '0';
constexpr double kClockHz = static_cast<double>(TB_ADAPTER_CLOCK_HZ);
// UART0's registers (data-space addresses) and the data-register-empty interrupt enable.
constexpr uint16_t kUcsr0a = 0xC0, kUcsr0b = 0xC1, kUcsr0c = 0xC2, kUbrr0l = 0xC4, kUbrr0h = 0xC5;
constexpr uint8_t kUdrie0 = 0x20, kRxen0 = 0x10, kUcsz02 = 0x04;  // UCSR0B
constexpr uint8_t kU2x0 = 0x02;                                   // UCSR0A
constexpr uint8_t kUpm0 = 0x30, kUsbs0 = 0x08, kUcsz0 = 0x06;     // UCSR0C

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
// Answers that the host has stopped reading are given up this long after a stop was asked for;
// a board that never goes quiet, after the longer time.
constexpr double kStopStallS = 0.5;
constexpr double kStopGiveUpS = 5.0;
// Pause before opening the tty again after it was hung up, so that a lost tty cannot spin.
constexpr double kReopenPauseS = 0.01;
// How long the transistor stages in front of RESET and the supply take to switch.
constexpr double kStageSettleS = 20e-6;
constexpr double kNever = 1e300;

constexpr const char* kShorted =
    "12 V and RESET held low switched on together: the 12 V stage shorts to ground";
constexpr const char* kFirmwareStopped = "the adapter firmware stopped (%s at cycle %llu)";

// simavr's own chatter would mix with the program's output; only its errors are shown.
void QuietLogger(avr_t*, const int level, const char* format, va_list args) {
  if (level != LOG_ERROR) return;
  std::fputs("tinysim: simavr: ", stderr);
  std::vfprintf(stderr, format, args);
}

}  // namespace

struct AvrSimulator::Impl {
  explicit Impl(const Config& configIn);
  ~Impl();

  double Now() const { return clock.Now(); }
  double SimTime(avr_cycle_count_t cycle) const { return runOffset + cycle / kClockHz; }
  void LoadFirmware();
  void Serve();
  void RunBatch();
  void StartBoard(double now);
  void ResetBoard(double now);
  void NoteOpens(double now);
  bool WaitForHost(double seconds);
  void ReadHost(double now);
  void Take(const uint8_t* bytes, size_t count, double now);
  void FeedUart();
  void CorrectByteTime();
  bool Busy() const;
  double NextFeed() const { return toUart.front().wire + feedOffset; }
  bool Due() const { return !toUart.empty() && NextFeed() <= SimTime(avr->cycle); }
  double ByteTimeS() const {
    return correctedByteCycles > 0 ? correctedByteCycles / kClockHz : kByteTimeS;
  }
  bool TxPending() const;
  void Sleep(avr_cycle_count_t howLong);
  void CheckPins();
  void SettleControl(double now);
  void UpdateInputs(double time);
  void Answer(uint8_t value);
  void ReleaseAnswers(double now);
  void Reconnect(double now);
  void DropLine();
  bool Finished(double now);
  void Finish(bool graceful, uint32_t quietMs);
  void WriteTrace();

  const Config config;
  const bool wire;
  const ServingClock clock;

  // Shared with the callers; guarded by `mutex`.
  mutable std::mutex mutex;
  Target target;
  LineModel line;  // echo, latency and split answers, on the wall clock
  LineLog log;
  UartSetup uartSetup;
  PinWatch pinWatch;

  // Made once the firmware is loaded; a board that resets on open learns of the host's opens
  // through it.
  std::unique_ptr<ServedPty> pty;
  avr_t* avr = nullptr;
  avr_uart_t* uart = nullptr;
  avr_irq_t* uartInput = nullptr;
  avr_irq_t* lineIrq[8] = {};
  std::thread thread;
  std::atomic<bool> stopAsked{false};
  std::atomic<bool> stopNow{false};
  std::atomic<uint32_t> stopQuietMs{0};
  std::mutex finishMutex;
  bool finished = false;

  // The serving thread's own.
  // Taken from the terminal, not yet in the UART, each with the time it would have entered
  // the wire, on the wall clock: right after the byte before it, or when it was written.
  struct Waiting {
    uint8_t value;
    double wire;
    double late;  // how long before its read the host may have written it
  };
  std::deque<Waiting> toUart;
  double lastWire = -1;
  // How far behind the wire the UART takes the bytes: the board's time ahead of the wall
  // clock, or its backlog. It only grows, so that every gap between the host's writes reaches
  // the board whole.
  double feedOffset = 0;
  bool xoff = false;
  std::vector<Released> released;
  bool running = true;     // the firmware runs (no bootloader has the line)
  bool opened = false;     // the host has opened the terminal, or sent its first byte
  uint64_t swallowed = 0;  // host bytes the bootloader took since the last reset
  bool firmwareStopped = false;
  double bootUntil = 0;
  double runOffset = 0;  // simulated time at cycle 0
  double lastHostRead = 0;
  double hangupPauseUntil = 0;
  double stopAskedAt = -1;
  bool lookAtLine = false;  // the board waited in its sleep: the terminal may have news
  LineFaults faults;
  // The board's pins as last seen, the levels the adapter sets on lines 7..4, the control
  // value they make, and the levels the chip leaves on lines 6 and 5.
  uint8_t linePort = 0, lineDdr = 0, controlPort = 0, controlDdr = 0;
  uint8_t lines = 0;
  avr_cycle_count_t correctedByteCycles = 0;
  uint8_t control = 0;    // as the chip sees it
  uint8_t switching = 0;  // as the outputs stand, since `switchedAt`
  double switchedAt = 0;
  // A host byte is known to have been written only after the last look that found the terminal
  // empty. The firmware's pin changes carry the span of the host byte it took last, so that a
  // late read never shortens a pause the host kept.
  double quietSince = 0;
  double fedLate = 0;
  double switchedLate = 0;
  int inputs = -1;
};

namespace {

// simavr's callbacks carry no context of ours; they all run on the serving thread.
thread_local AvrSimulator::Impl* serving = nullptr;

void SleepHook(avr_t*, avr_cycle_count_t howLong) { serving->Sleep(howLong); }

void OnUartOutput(avr_irq_t*, uint32_t value, void* param) {
  static_cast<AvrSimulator::Impl*>(param)->Answer(static_cast<uint8_t>(value));
}

void OnXoff(avr_irq_t*, uint32_t, void* param) {
  static_cast<AvrSimulator::Impl*>(param)->xoff = true;
}

void OnXon(avr_irq_t*, uint32_t, void* param) {
  static_cast<AvrSimulator::Impl*>(param)->xoff = false;
}

std::string RunTitle(const Config& config) {
  std::string title =
      std::string(FactsOf(config.chip).name) + ", adapter firmware " + config.adapterElf + ", " +
      (config.timing == Timing::kWire ? "wire" : "free-running") + " timing, latency " +
      std::to_string(config.latencyMs) + " ms, fault " + FaultName(config.fault.kind);
  if (config.fault.kind == FaultKind::kDropAfter) {
    title += " after " + std::to_string(config.fault.count) + " bytes";
  }
  return title + ", boot " + std::to_string(config.bootMs) + " ms";
}

}  // namespace

AvrSimulator::Impl::Impl(const Config& configIn)
    : config(configIn),
      wire(configIn.timing == Timing::kWire),
      target(config),
      line(Timing::kInstant, configIn.latencyMs, LineFaults(configIn.fault).SplitAnswers(),
           configIn.noiseSeed),
      log(config),
      faults(config.fault) {
  if (!FaultAppliesToFirmware(config.fault.kind)) {
    throw std::runtime_error(std::string("tinysim: the fault ") + FaultName(config.fault.kind) +
                             " does not apply to adapter firmware, which decides its answers");
  }
  LoadFirmware();
  try {
    pty = std::make_unique<ServedPty>(config.bootMs > 0);
  } catch (...) {
    avr_terminate(avr);
    free(avr);
    throw;
  }
  thread = std::thread([this] { Serve(); });
}

AvrSimulator::Impl::~Impl() {
  pty.reset();
  if (avr) {
    avr_terminate(avr);
    free(avr);
  }
}

void AvrSimulator::Impl::LoadFirmware() {
  static std::once_flag quiet;
  std::call_once(quiet, [] { avr_global_logger_set(QuietLogger); });
  const std::string cannot = "tinysim: cannot load adapter firmware '" + config.adapterElf + "'";
  if (access(config.adapterElf.c_str(), R_OK) != 0) {
    throw std::runtime_error(cannot + ": " + std::strerror(errno));
  }
  elf_firmware_t firmware{};
  if (elf_read_firmware(config.adapterElf.c_str(), &firmware) != 0 || firmware.flashsize == 0) {
    throw std::runtime_error(cannot + ": not an AVR ELF file with code");
  }
  if (firmware.mmcu[0] != '\0' && std::strcmp(firmware.mmcu, kMcu) != 0) {
    free(firmware.flash);
    throw std::runtime_error(cannot + ": built for " + firmware.mmcu + ", not the " + kMcu);
  }
  avr = avr_make_mcu_by_name(kMcu);
  if (!avr || avr_init(avr) != 0) {
    free(firmware.flash);
    throw std::runtime_error(cannot + ": simavr has no " + kMcu);
  }
  avr->log = LOG_ERROR;
  // The ELF carries no clock: the boards run at 16 MHz.
  firmware.frequency = TB_ADAPTER_CLOCK_HZ;
  avr_load_firmware(avr, &firmware);
  avr->frequency = TB_ADAPTER_CLOCK_HZ;
  free(firmware.flash);
  free(firmware.eeprom);
  avr->sleep = SleepHook;

  uint32_t flags = 0;
  avr_ioctl(avr, AVR_IOCTL_UART_GET_FLAGS(kUart), &flags);
  // No console copy on standard output, and no pause at each poll of the status register.
  flags &= ~(AVR_UART_FLAG_STDIO | AVR_UART_FLAG_POLL_SLEEP);
  avr_ioctl(avr, AVR_IOCTL_UART_SET_FLAGS(kUart), &flags);
  uartInput = avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ(kUart), UART_IRQ_INPUT);
  avr_irq_register_notify(avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ(kUart), UART_IRQ_OUTPUT),
                          OnUartOutput, this);
  avr_irq_register_notify(avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ(kUart), UART_IRQ_OUT_XOFF),
                          OnXoff, this);
  avr_irq_register_notify(avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ(kUart), UART_IRQ_OUT_XON), OnXon,
                          this);
  for (avr_io_t* io = avr->io_port; io; io = io->next) {
    if (io->kind && std::strcmp(io->kind, "uart") == 0 &&
        reinterpret_cast<avr_uart_t*>(io)->name == kUart) {
      uart = reinterpret_cast<avr_uart_t*>(io);
    }
  }
  for (int pin = 0; pin < 8; ++pin) {
    lineIrq[pin] = avr_io_getirq(avr, AVR_IOCTL_IOPORT_GETIRQ(TB_LINE_PORT_NAME), pin);
  }
  pinWatch.Attach(avr,
                  {TB_LINE_DDR_ADDR, TB_LINE_PORT_ADDR, TB_CONTROL_DDR_ADDR, TB_CONTROL_PORT_ADDR});
  if (!uartInput || !uart || !lineIrq[7]) {
    avr_terminate(avr);
    free(avr);
    avr = nullptr;
    throw std::runtime_error(cannot + ": simavr's " + kMcu + " lacks UART0 or port D");
  }
}

void AvrSimulator::Impl::StartBoard(double now) {
  if (swallowed > 0) {
    std::lock_guard lock(mutex);
    target.Log().Note(SimTime(avr->cycle), SwallowedNote(swallowed));
  }
  running = true;
  swallowed = 0;
  // The board's time goes on from where it stopped, and not behind the wall clock.
  runOffset = std::max(now, SimTime(avr->cycle)) - avr->cycle / kClockHz;
}

// The host opened the terminal: the board resets, and its bootloader has the line for a while.
// Its pins go back to inputs, which takes the target's supply, RESET and 12 V away.
void AvrSimulator::Impl::ResetBoard(double now) {
  const double time = std::max(now, SimTime(avr->cycle));
  opened = true;
  avr_reset(avr);
  runOffset = time - avr->cycle / kClockHz;
  running = false;
  bootUntil = now + config.bootMs / 1000.0;
  toUart.clear();
  inputs = -1;
  {
    std::lock_guard lock(mutex);
    target.Log().Note(time, BoardResetNote(config.bootMs));
  }
  CheckPins();
  std::lock_guard lock(mutex);
  SettleControl(kNever);  // at once: the board stands still until its bootloader is done
}

void AvrSimulator::Impl::NoteOpens(double now) {
  if (pty->TakeOpens() > 0) ResetBoard(now);
}

// Waits up to `seconds` for the host's bytes; true when some are there.
bool AvrSimulator::Impl::WaitForHost(double seconds) {
  if (seconds <= 0) return false;
  const double whole = std::floor(seconds);
  const timespec timeout{static_cast<time_t>(whole), static_cast<long>((seconds - whole) * 1e9)};
  const bool lineUp = pty->Master() >= 0 && !faults.Down() && toUart.size() < kHostQueueBytes;
  pollfd fd{lineUp ? pty->Master() : -1, POLLIN, 0};
  const double started = lineUp ? Now() : 0;
  const int ready = ppoll(&fd, 1, &timeout, nullptr);
  // A wait that ran out looked at the terminal all along.
  if (lineUp && ready == 0) quietSince = std::max(quietSince, started + seconds);
  return ready > 0;
}

void AvrSimulator::Impl::ReadHost(double now) {
  if (pty->Master() < 0 || faults.Down() || now < hangupPauseUntil) return;
  while (toUart.size() < kHostQueueBytes) {
    std::array<uint8_t, ServedPty::kReadChunkBytes> buffer;
    const ServedPty::HostRead got = pty->ReadHost(
        std::span(buffer).first(std::min(buffer.size(), kHostQueueBytes - toUart.size())));
    if (got.hungUp) {
      Reconnect(now);
      return;
    }
    if (got.count == 0) {
      quietSince = std::max(quietSince, now);
      return;
    }
    lastHostRead = now;
    // A host opens before it writes, so an open that shows only now came before these bytes.
    NoteOpens(now);
    Take(buffer.data(), got.count, now);
  }
}

void AvrSimulator::Impl::Take(const uint8_t* bytes, size_t count, double now) {
  count = faults.Admit(count);
  if (count == 0) return;  // the line is gone: nothing more reaches the adapter
  if (config.bootMs > 0 && !opened && !pty->SeesOpens()) {
    // Without a way to see the open, the first byte stands for it.
    ResetBoard(now);
  }
  std::lock_guard lock(mutex);
  const double time = running ? std::max(SimTime(avr->cycle), now) : now;
  const double late = std::max(0.0, now - quietSince);
  log.Took(bytes, count, time);
  for (size_t i = 0; i < count; ++i) {
    log.Arrived(bytes[i], {time - late, time});
    if (faults.Echo()) line.QueueAnswer(bytes[i], now);
    // What comes while the bootloader runs goes to it, and no further.
    if (!running) ++swallowed;
    if (running) {
      lastWire = std::max(now, lastWire + ByteTimeS());
      toUart.push_back({bytes[i], lastWire, late});
    }
  }
}

void AvrSimulator::Impl::FeedUart() {
  // A board is up long before a host talks to it; here the host may be quicker than the
  // firmware's start, so bytes wait until the receiver is on.
  if (!(avr->data[kUcsr0b] & kRxen0)) return;
  CorrectByteTime();
  // The UART's FIFO would silently lose a byte written while it is full.
  const double simNow = SimTime(avr->cycle);
  while (!toUart.empty() && NextFeed() <= simNow && !xoff && !uart_fifo_isfull(&uart->input)) {
    const uint8_t byte = toUart.front().value;
    fedLate = toUart.front().late;
    // Late by more than a byte: the board's time runs ahead, or bytes wait behind others.
    // A byte's worth is the look's own granularity and is not carried on.
    const double late = simNow - NextFeed();
    if (late > ByteTimeS()) feedOffset += late;
    toUart.pop_front();
    avr_raise_irq(uartInput, byte);
  }
}

// simavr counts a parity bit into every frame, parity or not (12 bits at 8N2, where the data
// sheet has 11), and takes the byte time only at a write of UBRR0L. The byte time here is the
// data sheet's, from the registers as they stand: a start bit, the data bits, the parity bit
// if any and the stop bits, at f / (16 (UBRR + 1)), or / 8 with U2X.
void AvrSimulator::Impl::CorrectByteTime() {
  if (uart->cycles_per_byte == correctedByteCycles) return;
  const uint8_t* data = avr->data;
  const unsigned ubrr = ((data[kUbrr0h] & 0x0F) << 8) | data[kUbrr0l];
  const unsigned divisor = (data[kUcsr0a] & kU2x0) ? 8 : 16;
  const unsigned size = ((data[kUcsr0c] & kUcsz0) >> 1) | ((data[kUcsr0b] & kUcsz02) ? 4 : 0);
  const unsigned dataBits = size >= 4 ? 9 : 5 + size;
  const unsigned bits =
      1 + dataBits + ((data[kUcsr0c] & kUpm0) ? 1 : 0) + ((data[kUcsr0c] & kUsbs0) ? 2 : 1);
  correctedByteCycles = static_cast<avr_cycle_count_t>(bits) * divisor * (ubrr + 1);
  uart->cycles_per_byte = correctedByteCycles;
}

bool AvrSimulator::Impl::TxPending() const {
  return (avr->data[kUcsr0b] & kUdrie0) != 0 || uart->tx_cnt > 0;
}

// The board has work while host bytes wait or are on their way in, or answers go out.
bool AvrSimulator::Impl::Busy() const {
  return Due() || !uart_fifo_isempty(&uart->input) || TxPending();
}

// The firmware sleeps until its next interrupt, `howLong` cycles away at the latest. Under
// wire timing the board keeps to the wall clock. Otherwise it runs free: at full speed while
// it has work, and while idle its time passes faster than the wall clock, so that every pause
// of the host's is longer still for the chip, however far ahead of the wall clock the board
// has run meanwhile.
void AvrSimulator::Impl::Sleep(avr_cycle_count_t howLong) {
  // simavr adds the whole sleep to the clock after this returns; taking cycles off here makes
  // it shorter. The firmware's timer may be far off: its sleep ends at the host's next byte.
  const auto shorten = [this, &howLong](avr_cycle_count_t to) {
    avr->cycle -= howLong - to;
    howLong = to;
  };
  if (!toUart.empty()) {
    const double gapS = NextFeed() - SimTime(avr->cycle + 1);
    const auto gap = static_cast<avr_cycle_count_t>(std::max(0.0, gapS * kClockHz));
    if (gap < howLong) {
      shorten(gap);
      lookAtLine = true;
      return;
    }
  }
  const bool busy = Busy();
  if (!wire && busy) return;
  // With no timer of simavr's pending, nothing happens until the host sends: the sleep may
  // last as long as the host lets it.
  const bool nothingDue = avr->cycle_timers.timer == nullptr && !busy;
  if (nothingDue && !toUart.empty()) {
    // The board's time is behind the host's next byte: nothing happens before it comes.
    const double gapS = NextFeed() - SimTime(avr->cycle + howLong + 1);
    if (gapS > 0) avr->cycle += static_cast<avr_cycle_count_t>(gapS * kClockHz) + 1;
    lookAtLine = true;
    return;
  }
  const double sleepS = howLong / kClockHz;
  const double started = Now();
  const double end = wire ? SimTime(avr->cycle + howLong) : started + sleepS / kFreeSpeedup;
  // A long sleep is taken in slices, so that the terminal is looked at as often as when idle.
  const double until =
      nothingDue ? std::max(end, started + kIdleWaitS) : std::min(end, started + kIdleWaitS);
  double now = started;
  if (until > now) {
    WaitForHost(until - now);
    lookAtLine = true;
    now = Now();
  }
  const double longerS =
      wire ? now - SimTime(avr->cycle + howLong) : (now - started) * kFreeSpeedup - sleepS;
  if (!nothingDue) {
    // Woken by the host, or at the end of a slice: the board's time has got as far as the wait.
    if (longerS < 0)
      shorten(howLong - std::min(howLong, static_cast<avr_cycle_count_t>(-longerS * kClockHz)));
    return;
  }
  if (longerS > 0) avr->cycle += static_cast<avr_cycle_count_t>(longerS * kClockHz);
}

void AvrSimulator::Impl::CheckPins() {
  const uint8_t* data = avr->data;
  const uint8_t lp = data[TB_LINE_PORT_ADDR], ld = data[TB_LINE_DDR_ADDR];
  const uint8_t cp = data[TB_CONTROL_PORT_ADDR], cd = data[TB_CONTROL_DDR_ADDR];
  const double time = SimTime(avr->cycle);
  if (lp != linePort || ld != lineDdr || cp != controlPort || cd != controlDdr) {
    linePort = lp, lineDdr = ld, controlPort = cp, controlDdr = cd;
    // A control output is on when it drives high.
    const uint8_t newControl = cp & cd & TB_CONTROL_MASK;
    // A line is what its output drives, high by its pull-up when released, and keeps its
    // level for the moment it floats between the two.
    uint8_t newLines = lines;
    for (uint8_t bit = 0x10; bit != 0; bit = static_cast<uint8_t>(bit << 1)) {
      if (ld & bit) {
        newLines = static_cast<uint8_t>((newLines & ~bit) | (lp & bit));
      } else if (lp & bit) {
        newLines |= bit;
      }
    }
    std::lock_guard lock(mutex);
    if ((newControl & kControlResetLow) && (newControl & kControlHighVoltage)) {
      target.Log().Violation(time, kShorted);
    }
    if (newControl != switching) {
      switching = newControl;
      switchedAt = time;
      switchedLate = fedLate;
    }
    if (newLines != lines) {
      // The switches settled before the lines moved.
      SettleControl(kNever);
      lines = newLines;
      target.Pins(lines, time);
    }
  }
  if (switching != control) {
    std::lock_guard lock(mutex);
    SettleControl(time);
  }
  UpdateInputs(time);
}

// The chip sees the control outputs through transistor stages, which pass on no state
// shorter than they take to switch: the firmware's step through "all off" between RESET-low
// and 12 V does not reach RESET.
void AvrSimulator::Impl::SettleControl(double now) {
  if (switching == control || now - switchedAt < kStageSettleS) return;
  control = switching;
  target.Control(control, Stamp{switchedAt - switchedLate, switchedAt});
}

void AvrSimulator::Impl::UpdateInputs(double time) {
  const LineDrive drive = target.Outputs(time);
  // A released line reads high by its pull-up unless the chip pulls it low.
  const uint8_t levels = TB_LINE_OPEN_DRAIN & ~(drive.driven & ~drive.high);
  if (levels == inputs) return;
  inputs = levels;
  // The external level, unlike a raised pin, survives the pull-up the port applies at each of
  // the firmware's writes.
  avr_ioport_external_t external{};
  external.name = TB_LINE_PORT_NAME;
  external.mask = TB_LINE_OPEN_DRAIN;
  external.value = levels;
  avr_ioctl(avr, AVR_IOCTL_IOPORT_SET_EXTERNAL(TB_LINE_PORT_NAME), &external);
  for (int pin = 0; pin < 8; ++pin) {
    if (TB_LINE_OPEN_DRAIN & (1u << pin)) avr_raise_irq(lineIrq[pin], (levels >> pin) & 1u);
  }
}

void AvrSimulator::Impl::Answer(uint8_t value) {
  std::lock_guard lock(mutex);
  line.QueueAnswer(value, Now());
}

void AvrSimulator::Impl::ReleaseAnswers(double now) {
  std::lock_guard lock(mutex);
  released.clear();
  line.Release(now, released);
  if (released.empty()) return;
  // The board's time, which the raw log shares with the host's bytes.
  const double time = running ? std::max(SimTime(avr->cycle), now) : now;
  for (Released& answer : released) {
    answer.time = time;
    // Once the line is down the answers go nowhere, but they did leave the adapter.
    if (!faults.Down()) pty->Send(answer.value);
  }
  log.Left(released);
}

void AvrSimulator::Impl::Reconnect(double now) {
  // Only a hang-up of the tty gets here; a fresh open of our own brings the line back.
  pty->Reopen();
  hangupPauseUntil = now + kReopenPauseS;
}

void AvrSimulator::Impl::DropLine() {
  faults.Dropped();
  toUart.clear();
  pty->HangUp();
}

bool AvrSimulator::Impl::Finished(double now) {
  if (stopNow) return true;
  if (!stopAsked) return false;
  if (stopAskedAt < 0) stopAskedAt = now;
  if (now - stopAskedAt > kStopGiveUpS) return true;
  const bool boardDone = !running || firmwareStopped || (toUart.empty() && !Busy());
  if (!boardDone || !line.Idle()) return false;
  if (pty->Sending()) {
    if (now - pty->LastProgress() < kStopStallS) return false;
    pty->DiscardOutgoing();  // nobody reads the tty any more
  }
  if (faults.Down()) return true;
  if (now - lastHostRead < stopQuietMs / 1000.0) return false;
  return pty->HostQuiet();
}

void AvrSimulator::Impl::RunBatch() {
  FeedUart();
  lookAtLine = false;
  for (int i = 0; i < kRunBatch && !lookAtLine; ++i) {
    const int state = avr_run(avr);
    if (state == cpu_Done || state == cpu_Crashed) {
      firmwareStopped = true;
      char text[120];
      std::snprintf(text, sizeof text, kFirmwareStopped,
                    state == cpu_Done ? "asleep with interrupts off" : "crashed",
                    static_cast<unsigned long long>(avr->cycle));
      std::fprintf(stderr, "tinysim: %s\n", text);
      std::lock_guard lock(mutex);
      target.Log().Note(SimTime(avr->cycle), text);
      return;
    }
    CheckPins();
    if (Due() && !xoff) FeedUart();
  }
  if (wire) {
    const double ahead = SimTime(avr->cycle) - Now();
    if (ahead > kWireLeadS) WaitForHost(ahead);
  }
}

void AvrSimulator::Impl::Serve() {
  serving = this;
  for (;;) {
    double now = Now();
    NoteOpens(now);
    ReadHost(now);
    if (!running && now >= bootUntil) StartBoard(now);
    ReleaseAnswers(now);
    if (!faults.Down()) pty->Flush(now);
    if (faults.DropDue()) DropLine();
    if (Finished(now)) break;
    if (!running || firmwareStopped) {
      WaitForHost(kIdleWaitS);
      continue;
    }
    RunBatch();
  }
  serving = nullptr;
}

void AvrSimulator::Impl::Finish(bool graceful, uint32_t quietMs) {
  std::lock_guard finishing(finishMutex);
  if (finished) return;
  stopQuietMs = quietMs;
  if (graceful) {
    stopAsked = true;
  } else {
    stopNow = true;
  }
  thread.join();
  finished = true;
  {
    std::lock_guard lock(mutex);
    const uint8_t* data = avr->data;
    uartSetup = {data[kUcsr0a], data[kUcsr0b], data[kUcsr0c], data[kUbrr0h], data[kUbrr0l]};
  }
  WriteTrace();
}

void AvrSimulator::Impl::WriteTrace() {
  if (!log.Tracing()) return;
  TraceRun run;
  {
    std::lock_guard lock(mutex);
    run = log.Trace(RunTitle(config), target.Log().Events(), target.Log().Violations().size());
  }
  log.WriteTrace(run);
}

AvrSimulator::AvrSimulator(const Config& config) : impl_(std::make_unique<Impl>(config)) {}

AvrSimulator::~AvrSimulator() { impl_->Finish(false, 0); }

const std::string& AvrSimulator::SlavePath() const { return impl_->pty->SlavePath(); }

termios AvrSimulator::SlaveSettings() const { return impl_->pty->SlaveSettings(); }

void AvrSimulator::Stop(uint32_t quietMs) { impl_->Finish(true, quietMs); }

SimState AvrSimulator::Snapshot() const {
  std::lock_guard lock(impl_->mutex);
  const Target& target = impl_->target;
  SimState state;
  state.flash = target.ChipState().Flash();
  state.lowFuse = target.ChipState().Fuse(FuseByte::kLow);
  state.highFuse = target.ChipState().Fuse(FuseByte::kHigh);
  state.lockBits = target.ChipState().Lock();
  state.events = target.Log().Events();
  state.violations = target.Log().Violations();
  impl_->log.Fill(state);
  return state;
}

LineCounts AvrSimulator::Counts() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log.Counts();
}

AvrSimulator::UartSetup AvrSimulator::Uart() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->uartSetup;
}

std::vector<PortWrite> AvrSimulator::PortWrites() const { return impl_->pinWatch.Writes(); }

}  // namespace tinysim

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TINYSIM_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(TINYSIM_ASAN)
// simavr 1.6 keeps what it allocates for a board's IRQs and the firmware's symbols until the
// process ends; that is the library's, not ours to report.
extern "C" const char* __lsan_default_suppressions() { return "leak:libsimavr.so\n"; }
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif
