// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/simavr/avr_board.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "adapter/pin_map.h"
#include "avr_ioport.h"
#include "sim_elf.h"

// The accessors of the UART's input FIFO, from simavr's own header.
DEFINE_FIFO(uint16_t, uart_fifo);

namespace tinysim {
namespace {

constexpr const char* kMcu = "atmega328p";
constexpr char kUart = '0';
constexpr uint8_t kUdrie0 = 0x20, kRxen0 = 0x10, kUcsz02 = 0x04;  // UCSR0B
constexpr uint8_t kU2x0 = 0x02;                                   // UCSR0A
constexpr uint8_t kUpm0 = 0x30, kUsbs0 = 0x08, kUcsz0 = 0x06;     // UCSR0C

// simavr's own chatter would mix with the program's output; only its errors are shown.
void QuietLogger(avr_t*, const int level, const char* format, va_list args) {
  if (level != LOG_ERROR) return;
  std::fputs("tinysim: simavr: ", stderr);
  std::vfprintf(stderr, format, args);
}

// What simavr read from the ELF file, in buffers of its own allocation.
struct Firmware {
  Firmware() = default;
  Firmware(const Firmware&) = delete;
  Firmware& operator=(const Firmware&) = delete;
  ~Firmware() {
    free(image.flash);
    free(image.eeprom);
  }
  elf_firmware_t image{};
};

struct FreeCore {
  void operator()(avr_t* avr) const { free(avr); }
};

}  // namespace

void AvrBoard::Terminate::operator()(avr_t* avr) const {
  avr_terminate(avr);
  free(avr);
}

AvrBoard::AvrBoard(const std::string& elfPath, const Hooks& hooks) {
  static std::once_flag quiet;
  std::call_once(quiet, [] { avr_global_logger_set(QuietLogger); });
  const std::string cannot = "tinysim: cannot load adapter firmware '" + elfPath + "'";
  if (access(elfPath.c_str(), R_OK) != 0) {
    throw std::runtime_error(cannot + ": " + std::strerror(errno));
  }
  Firmware firmware;
  if (elf_read_firmware(elfPath.c_str(), &firmware.image) != 0 || firmware.image.flashsize == 0) {
    throw std::runtime_error(cannot + ": not an AVR ELF file with code");
  }
  if (firmware.image.mmcu[0] != '\0' && std::strcmp(firmware.image.mmcu, kMcu) != 0) {
    throw std::runtime_error(cannot + ": built for " + firmware.image.mmcu + ", not the " + kMcu);
  }
  // Until its init has run, a core has nothing to terminate.
  std::unique_ptr<avr_t, FreeCore> made(avr_make_mcu_by_name(kMcu));
  if (!made || avr_init(made.get()) != 0) {
    throw std::runtime_error(cannot + ": simavr has no " + kMcu);
  }
  avr_.reset(made.release());
  avr_t* avr = avr_.get();
  avr->log = LOG_ERROR;
  // The ELF carries no clock: the boards run at 16 MHz.
  firmware.image.frequency = TB_ADAPTER_CLOCK_HZ;
  avr_load_firmware(avr, &firmware.image);
  // .data and .bss lie at the start of the RAM, right above the I/O space.
  variablesEnd_ = static_cast<uint16_t>(avr->ioend + 1 + firmware.image.datasize +
                                        firmware.image.bsssize);
  avr->frequency = TB_ADAPTER_CLOCK_HZ;
  avr->sleep = hooks.sleep;

  uint32_t flags = 0;
  avr_ioctl(avr, AVR_IOCTL_UART_GET_FLAGS(kUart), &flags);
  // No console copy on standard output, and no pause at each poll of the status register.
  flags &= ~(AVR_UART_FLAG_STDIO | AVR_UART_FLAG_POLL_SLEEP);
  avr_ioctl(avr, AVR_IOCTL_UART_SET_FLAGS(kUart), &flags);
  uartInput_ = avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ(kUart), UART_IRQ_INPUT);
  avr_irq_register_notify(avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ(kUart), UART_IRQ_OUTPUT),
                          hooks.uartOutput, hooks.param);
  avr_irq_register_notify(avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ(kUart), UART_IRQ_OUT_XOFF),
                          hooks.xoff, hooks.param);
  avr_irq_register_notify(avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ(kUart), UART_IRQ_OUT_XON),
                          hooks.xon, hooks.param);
  for (avr_io_t* io = avr->io_port; io; io = io->next) {
    if (io->kind && std::strcmp(io->kind, "uart") == 0 &&
        reinterpret_cast<avr_uart_t*>(io)->name == kUart) {
      uart_ = reinterpret_cast<avr_uart_t*>(io);
    }
  }
  for (int pin = 0; pin < 8; ++pin) {
    lineIrq_[pin] = avr_io_getirq(avr, AVR_IOCTL_IOPORT_GETIRQ(TB_LINE_PORT_NAME), pin);
  }
  if (!uartInput_ || !uart_ || !lineIrq_[7]) {
    throw std::runtime_error(cannot + ": simavr's " + kMcu + " lacks UART0 or port D");
  }
}

bool AvrBoard::Receiving() const { return (avr_->data[kUcsr0b] & kRxen0) != 0; }

bool AvrBoard::InputFull() const { return uart_fifo_isfull(&uart_->input); }

bool AvrBoard::InputEmpty() const { return uart_fifo_isempty(&uart_->input); }

void AvrBoard::Receive(uint8_t byte) { avr_raise_irq(uartInput_, byte); }

bool AvrBoard::Transmitting() const {
  return (avr_->data[kUcsr0b] & kUdrie0) != 0 || uart_->tx_cnt > 0;
}

// simavr counts a parity bit into every frame, parity or not (12 bits at 8N2, where the data
// sheet has 11), and takes the byte time only at a write of UBRR0L. The byte time here is the
// data sheet's, from the registers as they stand: a start bit, the data bits, the parity bit
// if any and the stop bits, at f / (16 (UBRR + 1)), or / 8 with U2X.
avr_cycle_count_t AvrBoard::CorrectByteTime() {
  if (uart_->cycles_per_byte == correctedByteCycles_) return correctedByteCycles_;
  const uint8_t* data = avr_->data;
  const unsigned ubrr = ((data[kUbrr0h] & 0x0F) << 8) | data[kUbrr0l];
  const unsigned divisor = (data[kUcsr0a] & kU2x0) ? 8 : 16;
  const unsigned size = ((data[kUcsr0c] & kUcsz0) >> 1) | ((data[kUcsr0b] & kUcsz02) ? 4 : 0);
  const unsigned dataBits = size >= 4 ? 9 : 5 + size;
  const unsigned bits =
      1 + dataBits + ((data[kUcsr0c] & kUpm0) ? 1 : 0) + ((data[kUcsr0c] & kUsbs0) ? 2 : 1);
  correctedByteCycles_ = static_cast<avr_cycle_count_t>(bits) * divisor * (ubrr + 1);
  uart_->cycles_per_byte = correctedByteCycles_;
  return correctedByteCycles_;
}

// The external level, unlike a raised pin, survives the pull-up the port applies at each of the
// firmware's writes.
void AvrBoard::SetExternalLines(uint8_t mask, uint8_t levels) {
  avr_ioport_external_t external{};
  external.name = TB_LINE_PORT_NAME;
  external.mask = mask;
  external.value = levels;
  avr_ioctl(avr_.get(), AVR_IOCTL_IOPORT_SET_EXTERNAL(TB_LINE_PORT_NAME), &external);
  for (int pin = 0; pin < 8; ++pin) {
    if (mask & (1u << pin)) avr_raise_irq(lineIrq_[pin], (levels >> pin) & 1u);
  }
}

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
