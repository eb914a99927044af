// SPDX-License-Identifier: GPL-3.0-or-later
// The engine: framed commands with which the firmware clocks the target itself (engine.md).
// The plain mode hands it every host byte first, so that it can see the handshake.
#ifndef TINYBURN_ADAPTER_ENGINE_H
#define TINYBURN_ADAPTER_ENGINE_H

#include <stdint.h>

#include "ring_sizes.h"

// Set from the handshake's end until the plain mode has the line again: the receive interrupt
// then keeps every byte as it comes, none held as a control byte.
extern volatile bool engineHasLine;

// True when the engine took the byte, and has run until it was left. False leaves a byte for the
// plain mode: this one, or the probe request that ended the engine.
bool EngineTakes(uint8_t& byte);
// Bits 3..0 of the plain answer to the byte EngineTakes saw last.
uint8_t EngineMark();

// What the engine uses of the board (firmware.cpp).
// A host byte if one is there; otherwise sleeps until the next interrupt and returns false.
bool BoardTakeOrSleep(uint8_t& byte);
// Whole quarter seconds since the last host byte or BoardRestartQuiet.
uint8_t BoardQuietQuarters();
void BoardRestartQuiet();
void BoardSend(uint8_t byte);
// While held, answers wait in the ring: a transfer clocked with interrupts let in is then
// lengthened by nothing but host bytes. They leave only through BoardPump and through
// BoardSend, which hands a byte straight to a free UART when none waits before it.
void BoardHoldAnswers(bool held);
// While held: one waiting answer byte to the UART, if it can take one.
void BoardPump();
// While held, the engine may move the answer ring itself, its ends kept in registers: the ring
// (aligned to its size), its ends as they stand, and its ends given back.
extern volatile uint8_t boardAnswerRing[TB_TX_RING_BYTES];
void BoardAnswerEnds(uint8_t& head, uint8_t& tail);
void BoardSetAnswerEnds(uint8_t head, uint8_t tail);
// A control value with the plain mode's interlocks, then every line low.
void BoardControl(uint8_t value);
// Lines 7..4 as in a pin-state byte; all low while the target has no supply.
void BoardLines(uint8_t lines);
bool BoardPowered();
// Control 0x04, every line low.
void BoardRelease();

#endif
