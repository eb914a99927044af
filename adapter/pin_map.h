/* SPDX-License-Identifier: GPL-3.0-or-later */
/* The adapter's pins on an Arduino Uno or Nano (ATmega328P), shared by the firmware and by the
   simulator that runs it. Bit n of a pin-state byte is pin n of the line port and bit n of a
   control value pin n of the control port, so that each takes a single port write. Plain C
   constants: the firmware is built by avr-g++, the simulator by the host's compiler. */
#ifndef TINYBURN_ADAPTER_PIN_MAP_H
#define TINYBURN_ADAPTER_PIN_MAP_H

/* Lines 7..4 on PD7..PD4 (Arduino D7..D4). */
#define TB_LINE_PORT_NAME 'D'
#define TB_LINE_MASK 0xF0
/* Lines 6 and 5 are open-drain: released (input with pull-up) or driven low, never high, so
   that the target can pull them down in either protocol. */
#define TB_LINE_OPEN_DRAIN 0x60
/* Lines 7 and 4 are push-pull. */
#define TB_LINE_PUSH_PULL 0x90

/* Control outputs on PB2..PB4 (Arduino D10..D12), active high into transistor stages, all low
   at power-up. */
#define TB_CONTROL_PORT_NAME 'B'
#define TB_CONTROL_RESET_LOW 0x04    /* PB2, D10: hold the target's RESET low */
#define TB_CONTROL_HIGH_VOLTAGE 0x08 /* PB3, D11: 12 V onto the target's RESET */
#define TB_CONTROL_SUPPLY 0x10       /* PB4, D12: the target's supply */
#define TB_CONTROL_MASK 0x1C

/* Data-space addresses of the ports' registers on the ATmega328P. */
#define TB_LINE_PIN_ADDR 0x29  /* PIND */
#define TB_LINE_DDR_ADDR 0x2A  /* DDRD */
#define TB_LINE_PORT_ADDR 0x2B /* PORTD */
#define TB_CONTROL_PIN_ADDR 0x23  /* PINB */
#define TB_CONTROL_DDR_ADDR 0x24  /* DDRB */
#define TB_CONTROL_PORT_ADDR 0x25 /* PORTB */

/* The firmware's clock: the boards' 16 MHz crystal. */
#define TB_ADAPTER_CLOCK_HZ 16000000UL

#endif
