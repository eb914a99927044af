/* The firmware's serial rings, shared with the tests that check them against what tinyburn
   keeps in flight. Powers of two, so that an index wraps with a mask. */
#ifndef TINYBURN_ADAPTER_RING_SIZES_H
#define TINYBURN_ADAPTER_RING_SIZES_H

/* A pipelined flash read keeps up to 128 answers outstanding: about 1 KB of host bytes, all of
   which a bridge without pacing (native USB, a deep FIFO) may hand over at once. */
#define TB_RX_RING_BYTES 1024
/* Answers leave as fast as requests come in, so a few bytes would do. */
#define TB_TX_RING_BYTES 32

#endif
