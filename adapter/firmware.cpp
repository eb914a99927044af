// SPDX-License-Identifier: GPL-3.0-or-later
// tinyburn's adapter on an Arduino Uno or Nano (ATmega328P at 16 MHz): host bytes from UART0
// set the lines to the target, and pin-state bytes with bit 0 set are answered with the lines
// as they stand.
#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/sleep.h>
#include <avr/wdt.h>
#include <stdint.h>

#include "engine.h"
#include "pin_map.h"
#include "ring_sizes.h"
#include "wire.h"

// Aligned: no slot's address carries into the high byte.
volatile uint8_t boardAnswerRing[TB_TX_RING_BYTES] __attribute__((aligned(TB_TX_RING_BYTES)));

namespace {

#define LINE_PIN _SFR_MEM8(TB_LINE_PIN_ADDR)
#define LINE_DDR _SFR_MEM8(TB_LINE_DDR_ADDR)
#define LINE_PORT _SFR_MEM8(TB_LINE_PORT_ADDR)
#define CONTROL_DDR _SFR_MEM8(TB_CONTROL_DDR_ADDR)
#define CONTROL_PORT _SFR_MEM8(TB_CONTROL_PORT_ADDR)

using tinyburn::wire::kControlFlag;
using tinyburn::wire::kControlXor;
using tinyburn::wire::kReplyRequest;
// The target's outputs have been stable since its clock edge a step earlier; what the lines
// need after our own write is a few cycles.
constexpr uint8_t kSettleCycles = 8;
// A saturated switching transistor takes a few microseconds to turn off: 10 us.
constexpr uint16_t kStageOffCycles = 160;
// A released target: RESET held low, no supply, no 12 V.
constexpr uint8_t kReleased = TB_CONTROL_RESET_LOW;

// Timer 1 counts the time since the last host byte in steps of 4 us (16 MHz / 64), restarted
// at each byte and wrapping every quarter of a second.
constexpr uint16_t kQuarterTicks = 62500;
// tinyburn writes a control byte and its trailer together, so the trailer follows within a
// character time; stray text that happens to end in a control byte does not.
constexpr uint16_t kTrailerTicks = 250;  // 1 ms
// A host that has said nothing for 5 s with the target powered has died or gone: release.
constexpr uint8_t kQuietQuartersToRelease = 20;

// 115200 baud with U2X: 16 MHz / (8 * (16 + 1)) = 117647 baud, 2.1 % fast, which the Uno's
// 16U2 bridge matches exactly and CH340 and FT232 bridges tolerate.
constexpr uint8_t kUbrr = 16;

static_assert((TB_TX_RING_BYTES & (TB_TX_RING_BYTES - 1)) == 0, "the answer ring wraps by a mask");
constexpr uint8_t kTxMask = TB_TX_RING_BYTES - 1;

volatile uint8_t rxRing[TB_RX_RING_BYTES];
volatile uint16_t rxHead = 0;  // written by the receive interrupt only
volatile uint16_t rxTail = 0;  // written by the main loop only
volatile uint8_t txHead = 0;
volatile uint8_t txTail = 0;
// Answers wait in the ring while the engine clocks a transfer that lets interrupts in.
bool answersHeld = false;

// The receive interrupt's own: a control byte waiting for its trailer.
bool controlHeld = false;
uint8_t heldControl = 0;
// Whole quarter seconds since the last host byte, up to 255.
volatile uint8_t quietQuarters = 0;

void SetupTimer() {
  OCR1A = kQuarterTicks - 1;
  TCCR1A = 0;
  TCCR1B = _BV(WGM12) | _BV(CS11) | _BV(CS10);  // clear on compare A, clock / 64
  TIMSK1 = _BV(OCIE1A);
}

void SetupUart() {
  UBRR0H = 0;
  UBRR0L = kUbrr;
  UCSR0A = _BV(U2X0);
  UCSR0C = _BV(USBS0) | _BV(UCSZ01) | _BV(UCSZ00);  // 8 data bits, no parity, 2 stop bits
  UCSR0B = _BV(RXCIE0) | _BV(RXEN0) | _BV(TXEN0);
  // Written again last: simavr takes the byte time from the UART's registers only at a write
  // of UBRR0L. The chip itself just restarts its prescaler.
  UBRR0L = kUbrr;
}

bool Powered() { return CONTROL_PORT & TB_CONTROL_SUPPLY; }

void Release();

// Waits for a host byte, asleep while none has come; releases a target left powered by a
// silent host meanwhile.
uint8_t Take() {
  for (;;) {
    cli();
    if (rxHead != rxTail) {
      const uint8_t byte = rxRing[rxTail];
      rxTail = TbRxRingNext(rxTail);
      sei();
      return byte;
    }
    if (quietQuarters >= kQuietQuartersToRelease && Powered()) {
      sei();
      Release();
      continue;
    }
    // sei takes effect after the next instruction: an interrupt that is already due wakes
    // the sleep instead of slipping in before it.
    sleep_enable();
    sei();
    sleep_cpu();
    sleep_disable();
  }
}

// While answers are held the interrupt is off and the main loop alone moves the ring's bytes.
void Pump() {
  const uint8_t tail = txTail;
  if (tail == txHead || !(UCSR0A & _BV(UDRE0))) return;
  UDR0 = boardAnswerRing[tail];
  txTail = (tail + 1) & kTxMask;
}

void Send(uint8_t byte) {
  const uint8_t head = txHead;
  if (answersHeld && head == txTail && (UCSR0A & _BV(UDRE0))) {
    UDR0 = byte;  // nothing waits before it
    return;
  }
  const uint8_t next = (head + 1) & kTxMask;
  while (next == txTail) {
    // Full: the data-register-empty interrupt, or while held the main loop, makes room.
    if (answersHeld) Pump();
  }
  boardAnswerRing[head] = byte;
  txHead = next;
  if (answersHeld) return;
  cli();
  UCSR0B |= _BV(UDRIE0);
  sei();
}

void SetLines(uint8_t byte) {
  // Through its pins an unpowered target would be fed from the lines: they stay low.
  const uint8_t lines = Powered() ? byte & TB_LINE_MASK : 0;
  const uint8_t low = static_cast<uint8_t>(~lines) & TB_LINE_OPEN_DRAIN;
  // An open-drain line must not drive high even for a cycle, so it passes through tri-state on
  // its way between pull-up and low: released lines stop driving first, and lines going low
  // start driving after the port write.
  LINE_DDR &= static_cast<uint8_t>(~TB_LINE_OPEN_DRAIN | low);
  LINE_PORT = static_cast<uint8_t>((LINE_PORT & ~TB_LINE_MASK) | lines);
  LINE_DDR |= low;
}

void SetControl(uint8_t value) {
  uint8_t on = value & TB_CONTROL_MASK;
  if (!(on & TB_CONTROL_SUPPLY)) {
    // No value in use asks for 12 V without the supply, which would put it on an unpowered
    // chip; and the lines go low before the supply goes.
    on &= static_cast<uint8_t>(~TB_CONTROL_HIGH_VOLTAGE);
    SetLines(0);
  }
  // 12 V with RESET held low would short the 12 V stage: 12 V wins.
  if (on & TB_CONTROL_HIGH_VOLTAGE) on &= static_cast<uint8_t>(~TB_CONTROL_RESET_LOW);
  // Off before on, with time for the stage going off to let go, so that 12 V and RESET-low
  // never meet even while the transistors switch.
  const uint8_t was = CONTROL_PORT & TB_CONTROL_MASK;
  CONTROL_PORT &= static_cast<uint8_t>(~TB_CONTROL_MASK | on);
  if ((was & ~on) && (on & ~was)) __builtin_avr_delay_cycles(kStageOffCycles);
  CONTROL_PORT |= on;
}

// The receive interrupt passes a control byte on only with its trailer right behind it; the
// trailer then counts as the pin-state byte it is, every line low.
void Handle(uint8_t byte) {
  if (byte & kControlFlag) {
    SetControl(static_cast<uint8_t>((byte ^ kControlXor) & ~kControlFlag));
    return;
  }
  SetLines(byte);
  if (byte & kReplyRequest) {
    __builtin_avr_delay_cycles(kSettleCycles);
    Send(static_cast<uint8_t>((LINE_PIN & TB_LINE_MASK) | EngineMark()));
  }
}

void Release() {
  SetControl(kReleased);
  SetLines(0);
}

// A full ring loses what does not fit; the ring is sized so that tinyburn never fills it.
void Keep(uint8_t byte) {
  const uint16_t next = TbRxRingNext(rxHead);
  if (next == rxTail) return;
  rxRing[rxHead] = byte;
  rxHead = next;
}

}  // namespace

bool BoardTakeOrSleep(uint8_t& byte) {
  cli();
  if (rxHead != rxTail) {
    byte = rxRing[rxTail];
    rxTail = TbRxRingNext(rxTail);
    sei();
    return true;
  }
  sleep_enable();
  sei();
  sleep_cpu();
  sleep_disable();
  return false;
}
uint8_t BoardQuietQuarters() { return quietQuarters; }
void BoardRestartQuiet() {
  cli();
  TCNT1 = 0;
  TIFR1 = _BV(OCF1A);
  quietQuarters = 0;
  sei();
}
void BoardSend(uint8_t byte) { Send(byte); }
void BoardPump() {
  if (answersHeld) Pump();
}
void BoardHoldAnswers(bool held) {
  cli();
  answersHeld = held;
  if (held) {
    UCSR0B &= static_cast<uint8_t>(~_BV(UDRIE0));
  } else if (txHead != txTail) {
    UCSR0B |= _BV(UDRIE0);
  }
  sei();
}
void BoardAnswerEnds(uint8_t& head, uint8_t& tail) {
  head = txHead;
  tail = txTail;
}
void BoardSetAnswerEnds(uint8_t head, uint8_t tail) {
  txHead = head;
  txTail = tail;
}
void BoardControl(uint8_t value) {
  SetControl(value);
  SetLines(0);
}
void BoardLines(uint8_t lines) { SetLines(lines); }
bool BoardPowered() { return Powered(); }
void BoardRelease() { Release(); }

ISR(USART_RX_vect) {
  const uint8_t byte = UDR0;
  // The count first: once it has wrapped, the compare flag is already up.
  const uint16_t ticks = TCNT1;
  const bool soon = quietQuarters == 0 && !(TIFR1 & _BV(OCF1A)) && ticks <= kTrailerTicks;
  TCNT1 = 0;
  TIFR1 = _BV(OCF1A);
  quietQuarters = 0;
  if (engineHasLine) {
    Keep(byte);
    return;
  }
  if (controlHeld) {
    controlHeld = false;
    if (byte == 0 && soon) {
      // Both or neither: the main loop takes a control byte for one with its trailer.
      const uint16_t next = TbRxRingNext(rxHead);
      if (next == rxTail || TbRxRingNext(next) == rxTail) return;
      Keep(heldControl);
      Keep(0);
      return;
    }
    // No trailer in time: the control byte was stray text (a modem probe's "AT", say) and is
    // dropped; this byte counts on its own.
  }
  if (byte & kControlFlag) {
    controlHeld = true;
    heldControl = byte;
    return;
  }
  Keep(byte);
}

ISR(TIMER1_COMPA_vect) {
  if (quietQuarters != 0xFF) ++quietQuarters;
}

// Off as soon as the ring is empty: the interrupt then runs once per byte, not twice.
ISR(USART_UDRE_vect) {
  uint8_t tail = txTail;
  if (txHead != tail) {
    UDR0 = boardAnswerRing[tail];
    tail = (tail + 1) & kTxMask;
    txTail = tail;
    if (txHead != tail) return;
  }
  UCSR0B &= static_cast<uint8_t>(~_BV(UDRIE0));
}

int main() {
  // After a watchdog reset the watchdog stays on until WDRF is cleared; a bootloader that
  // started us that way may have left it so.
  MCUSR = 0;
  wdt_disable();
  // At power-up the target has no supply, no 12 V and a free RESET, and every line is low.
  CONTROL_PORT &= static_cast<uint8_t>(~TB_CONTROL_MASK);
  CONTROL_DDR |= TB_CONTROL_MASK;
  LINE_PORT &= static_cast<uint8_t>(~TB_LINE_MASK);
  LINE_DDR |= TB_LINE_MASK;
  SetupTimer();
  SetupUart();
  set_sleep_mode(SLEEP_MODE_IDLE);
  sei();
  for (;;) {
    uint8_t byte = Take();
    if (!EngineTakes(byte)) Handle(byte);
  }
}
