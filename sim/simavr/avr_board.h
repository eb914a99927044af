// SPDX-License-Identifier: GPL-3.0-or-later
// The simulated ATmega328P (simavr) with the adapter firmware loaded: the board's core, its
// UART0 and the port the target's lines are on, owned for the board's whole life.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "avr_uart.h"
#include "sim_avr.h"

namespace tinysim {

// UART0's registers (data-space addresses).
inline constexpr uint16_t kUcsr0a = 0xC0, kUcsr0b = 0xC1, kUcsr0c = 0xC2, kUbrr0l = 0xC4,
                          kUbrr0h = 0xC5;

class AvrBoard {
 public:
  // What simavr calls back on the serving thread, with `param`.
  struct Hooks {
    void (*sleep)(avr_t*, avr_cycle_count_t howLong);
    void (*uartOutput)(avr_irq_t*, uint32_t value, void* param);
    void (*xoff)(avr_irq_t*, uint32_t, void* param);
    void (*xon)(avr_irq_t*, uint32_t, void* param);
    void* param;
  };

  // Loads the firmware of `elfPath`; throws std::runtime_error, naming the file, when it cannot.
  AvrBoard(const std::string& elfPath, const Hooks& hooks);

  avr_t* Avr() const { return avr_.get(); }
  avr_cycle_count_t Cycle() const { return avr_->cycle; }
  uint8_t Data(uint16_t address) const { return avr_->data[address]; }
  // One step of the core: an instruction, or a stretch of sleep.
  int Run() { return avr_run(avr_.get()); }
  void Reset() { avr_reset(avr_.get()); }
  // No timer of simavr's is pending: nothing happens until a byte comes in.
  bool TimersIdle() const { return avr_->cycle_timers.timer == nullptr; }

  // The firmware has switched the receiver on.
  bool Receiving() const;
  bool InputFull() const;
  bool InputEmpty() const;
  // A byte into the receiver's FIFO; check InputFull first, or it is lost.
  void Receive(uint8_t byte);
  // An answer waits in the transmitter, or the firmware still wants to send.
  bool Transmitting() const;
  // Puts the data sheet's byte time for the UART's registers as they stand into simavr's
  // UART (which counts a parity bit into every frame); the cycles a byte takes.
  avr_cycle_count_t CorrectByteTime();
  // The byte time CorrectByteTime last set; 0 before the firmware set up the UART.
  avr_cycle_count_t ByteCycles() const { return correctedByteCycles_; }

  // Levels on the port's open-drain lines that the chip drives from outside.
  void SetExternalLines(uint8_t mask, uint8_t levels);

  // The stack pointer, and the first address above the firmware's variables, where the stack
  // must never reach.
  uint16_t StackPointer() const {
    return static_cast<uint16_t>(avr_->data[kSpl] | (avr_->data[kSph] << 8));
  }
  uint16_t VariablesEnd() const { return variablesEnd_; }

 private:
  struct Terminate {
    void operator()(avr_t* avr) const;
  };
  std::unique_ptr<avr_t, Terminate> avr_;
  avr_uart_t* uart_ = nullptr;
  avr_irq_t* uartInput_ = nullptr;
  avr_irq_t* lineIrq_[8] = {};
  avr_cycle_count_t correctedByteCycles_ = 0;
  uint16_t variablesEnd_ = 0;
  static constexpr uint16_t kSpl = 0x5D, kSph = 0x5E;
};

}  // namespace tinysim
