/* SPDX-License-Identifier: GPL-3.0-or-later */
/* The firmware's serial rings, shared with the tests that check the receive ring against what
   tinyburn keeps in flight and its index step. */
#ifndef TINYBURN_ADAPTER_RING_SIZES_H
#define TINYBURN_ADAPTER_RING_SIZES_H

/* A pipelined flash read keeps up to 128 answers outstanding: measured, at most 1072 host bytes
   beyond the last answered request (ISP; 925 in high-voltage mode), all of which a bridge that
   does not pace its bytes could hand over at once. A burn's page streams (2240 bytes without a
   request) fit no ring in the 328P's 2 KB; they rely on the UART bridge, which delivers one
   byte a character time, far slower than the firmware handles them. The engine keeps at most
   1024 bytes of commands in flight. One byte of the ring stays free, so that full and empty
   differ; what the ring does not take of the 2 KB is the stack's. */
#define TB_RX_RING_BYTES 1280
/* Answers leave as fast as requests come in, so a few bytes would do. */
#define TB_TX_RING_BYTES 32

#include <stdint.h>

/* The receive ring's next index: it wraps before it reaches the ring's size. */
inline uint16_t TbRxRingNext(uint16_t index) {
  return index + 1u >= TB_RX_RING_BYTES ? 0u : (uint16_t)(index + 1u);
}

#endif
