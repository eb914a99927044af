// SPDX-License-Identifier: GPL-3.0-or-later
// The engine: the handshake that arms it, its frames, and the commands that clock ISP
// instructions and high-voltage frames at the set half period (engine.md).
#include "engine.h"

#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/pgmspace.h>
#include <stdint.h>
#include <util/delay.h>
#include <util/delay_basic.h>

#include "crc8.h"
#include "pin_map.h"
#include "ring_sizes.h"
#include "wire.h"

using namespace tinyburn::wire;

volatile bool engineHasLine = false;

static_assert(TB_RX_RING_BYTES > kMaxInFlightBytes + kMaxFrameBytes,
              "the ring takes what the host keeps in flight, and the keep-alive bytes beside it");

namespace {

#define LINE_PIN _SFR_MEM8(TB_LINE_PIN_ADDR)
#define LINE_DDR _SFR_MEM8(TB_LINE_DDR_ADDR)
#define LINE_PORT _SFR_MEM8(TB_LINE_PORT_ADDR)

// ISP: MOSI pushed, MISO read, SCK open-drain; high-voltage: SDI pushed, SII open-drain, SDO
// read, SCI pushed.
constexpr uint8_t kMosi = kLine7, kMiso = kLine6, kSck = kLine5;
constexpr uint8_t kSdi = kLine7, kSii = kLine6, kSdo = kLine5, kSci = kLine4;
// Idle lines between transfers: every clock low, the line the chip drives released.
constexpr uint8_t kIspIdle = kMiso;
constexpr uint8_t kHvIdle = kSdo;
// The line port's registers in I/O space, for sbi, cbi, in and out.
constexpr uint8_t kLinePinIo = TB_LINE_PIN_ADDR - __SFR_OFFSET;
constexpr uint8_t kLineDdrIo = TB_LINE_DDR_ADDR - __SFR_OFFSET;
constexpr uint8_t kLinePortIo = TB_LINE_PORT_ADDR - __SFR_OFFSET;

constexpr uint8_t BitOf(uint8_t mask) { return mask == 1 ? 0 : 1 + BitOf(mask >> 1); }

// Every phase is counted in board cycles (one cycle = one unit of the half period): the code's
// own cycles plus a delay of 4 n + 6 + p cycles (n >= 1 turns of a 4-cycle loop, a pad p of 0..3),
// or for high-voltage frames at their fastest, the pad alone or no delay at all.
constexpr uint8_t kIspOwnCycles = 7;
constexpr uint8_t kHvOwnCycles = 9;
constexpr uint8_t kDelayLeast = 10;  // one turn of the loop and the pad's own 6
constexpr uint8_t kPadOwnCycles = 6;
constexpr uint16_t kIspFastest = kIspOwnCycles + kDelayLeast;
constexpr uint16_t kHvFastest = kHvOwnCycles;
constexpr uint16_t kHvPadded = kHvOwnCycles + kPadOwnCycles;
constexpr uint16_t kHvLooped = kHvOwnCycles + kDelayLeast;
// Interrupts are held off over a transfer that takes at most one character time of the line
// (11 bits of 136 cycles at the UART's 117647 baud): the receiver keeps two characters and a
// third coming in, so no host byte is lost. Longer transfers let interrupts in, which can only
// lengthen a phase; answers then wait until the transfer is done.
constexpr uint16_t kHeldCyclesMost = 11 * 136;
constexpr uint8_t kIspBits = 32;
constexpr uint8_t kIspByteBits = 8;
constexpr uint8_t kHvBits = 11;

constexpr uint8_t kSilenceQuarters = kSilenceMs / 250;
constexpr uint8_t kIspRowBytes = 5;
constexpr uint8_t kHvRowBytes = 3;
constexpr uint8_t kStreamHeaderBytes = 8;
constexpr uint8_t kEntryPulses = 6;
constexpr uint8_t kAnyAnswerFlag =
    kRowRead | kRowAddress | kRowAddressHigh | kRowData | kRowNewHigh | kRowWait;

// Handshake: 0 idle, 1..kHandshakeLength steps done, past that armed.
uint8_t handshake = 0;
uint8_t mark = 0;

// How a transfer treats interrupts.
enum Hold : uint8_t { kHoldWhole, kHoldEachByte, kHoldNone };
struct Delay {
  uint16_t loops;
  uint8_t pad;
};
uint16_t halfPeriod = 0;  // the ISP phase, which Set clock reports
Delay ispDelay{}, hvDelay{};
Hold ispHold = kHoldNone, hvHold = kHoldNone;
uint8_t hvForm = 0;  // 0: no delay, 1: the pad alone, 2: loop and pad

uint8_t frame[kMaxPayload];  // the payload of the command being run

Delay DelayFor(uint16_t cycles) {
  return {static_cast<uint16_t>(cycles / 4), static_cast<uint8_t>(cycles % 4)};
}

void SetHalfPeriod(uint16_t asked) {
  halfPeriod = asked < kIspFastest ? kIspFastest : asked;
  ispDelay = DelayFor(halfPeriod - kIspOwnCycles - kPadOwnCycles);
  const uint32_t instruction = uint32_t{2} * kIspBits * halfPeriod;
  ispHold = instruction <= kHeldCyclesMost                                ? kHoldWhole
            : instruction / (kIspBits / kIspByteBits) <= kHeldCyclesMost ? kHoldEachByte
                                                                         : kHoldNone;
  uint16_t hv = asked < kHvFastest ? kHvFastest : asked;
  if (hv > kHvFastest && hv < kHvPadded) hv = kHvPadded;
  hvForm = hv == kHvFastest ? 0 : hv < kHvLooped ? 1 : 2;
  hvDelay = hvForm == 0 ? Delay{} : DelayFor(hv - kHvOwnCycles - kPadOwnCycles);
  hvHold = uint32_t{2} * kHvBits * hv <= kHeldCyclesMost ? kHoldWhole : kHoldNone;
}

// ---- Answers.
uint8_t answerSequence = 0;
uint32_t answerLeft = 0;  // data bytes still to come after the open data frame
uint8_t chunkLeft = 0;    // of the open data frame
uint8_t answerCrc = 0;

// The CRC a byte at a time from a table in flash: the bitwise step would cost a row of the
// stream more than its clocking at the fastest rates.
struct CrcTable {
  uint8_t next[256];
};
constexpr CrcTable MakeCrcTable() {
  CrcTable table{};
  for (uint16_t i = 0; i < 256; ++i) table.next[i] = Crc8Step(0, static_cast<uint8_t>(i));
  return table;
}
// Aligned: a byte's entry is at the table's high byte and the index.
const CrcTable kCrcTable PROGMEM __attribute__((aligned(256))) = MakeCrcTable();

inline uint8_t CrcNext(uint8_t crc, uint8_t byte) {
  uint8_t next;
  asm("mov r30, %[i]\n\t"
      "ldi r31, hi8(%[table])\n\t"
      "lpm %[next], Z\n\t"
      : [next] "=r"(next)
      : [i] "r"(static_cast<uint8_t>(crc ^ byte)), [table] "i"(&kCrcTable)
      : "r30", "r31");
  return next;
}

inline void SendCounted(uint8_t byte) {
  answerCrc = CrcNext(answerCrc, byte);
  BoardSend(byte);
}

void OpenFrame(uint8_t length, uint8_t status) {
  BoardSend(kFrameStart);
  answerCrc = kCrcInitial;
  SendCounted(length);
  SendCounted(answerSequence);
  SendCounted(status);
}

void BeginAnswer(uint32_t dataBytes) {
  answerLeft = dataBytes;
  chunkLeft = 0;
}

__attribute__((noinline)) void OpenChunk() {
  chunkLeft = answerLeft < kMaxPayload ? static_cast<uint8_t>(answerLeft) : kMaxPayload;
  answerLeft -= chunkLeft;
  OpenFrame(chunkLeft, kStatusMore);
}

__attribute__((noinline)) void CloseChunk() { BoardSend(answerCrc); }

// Inlined into the row loops: a frame's start and end are rare.
inline void PutData(uint8_t byte) {
  uint8_t left = chunkLeft;
  if (left == 0) {
    if (answerLeft == 0) return;
    OpenChunk();
    left = chunkLeft;
  }
  answerCrc = CrcNext(answerCrc, byte);
  BoardSend(byte);
  chunkLeft = --left;
  if (left == 0) CloseChunk();
}

void Finish(uint8_t status, const uint8_t* payload = nullptr, uint8_t length = 0) {
  // A command stopped early still closes the data frame it began.
  while (chunkLeft != 0) PutData(0xFF);
  OpenFrame(length, status);
  for (uint8_t i = 0; i < length; ++i) SendCounted(payload[i]);
  BoardSend(answerCrc);
  BoardRestartQuiet();
}

// ---- Clocking. Each transfer is counted code: the comments give the cycles of each phase,
// from the write that starts it to the write that ends it (sbi/cbi take two cycles, out one).
#define TB_ASM_STR2(x) #x
#define TB_ASM_STR(x) TB_ASM_STR2(x)

// 4 n + 6 + p cycles. No instruction of the pad touches memory: an lpm, the one-word wait of
// three cycles, would read the flash at whatever Z holds.
#define TB_DELAY_PAD  \
  "sbrc %[pad], 0\n\t" \
  "rjmp .+0\n\t"       \
  "sbrc %[pad], 1\n\t" \
  "rjmp .+0\n\t"       \
  "sbrc %[pad], 1\n\t" \
  "rjmp .+0\n\t"
#define TB_DELAY_LOOP      \
  "movw %[t], %[n]\n\t"    \
  "2: sbiw %[t], 1\n\t"    \
  "brne 2b\n\t" TB_DELAY_PAD

// One ISP bit of byte register `out`, SCK low on entry and exit. Low: sbi DDR 2, MOSI 5,
// delay. High: sbi PORT 2, delay, nop 1, MISO 2, cbi PORT 2. Both 7 + delay.
#define TB_ISP_BIT(out, bit, mask)             \
  "sbrs " out ", " #bit "\n\t"                 \
  "cbi %[port], %[mosi]\n\t"                   \
  "sbrc " out ", " #bit "\n\t"                 \
  "sbi %[port], %[mosi]\n\t" TB_DELAY_LOOP     \
  "cbi %[ddr], %[sck]\n\t"                     \
  "sbi %[port], %[sck]\n\t" TB_DELAY_LOOP      \
  "nop\n\t"                                    \
  "sbic %[pin], %[miso]\n\t"                   \
  "ori %[in], " #mask "\n\t"                   \
  "cbi %[port], %[sck]\n\t"                    \
  "sbi %[ddr], %[sck]\n\t"

#define TB_ISP_BYTE(out)                                                                       \
  TB_ISP_BIT(out, 7, 0x80) TB_ISP_BIT(out, 6, 0x40) TB_ISP_BIT(out, 5, 0x20)                   \
  TB_ISP_BIT(out, 4, 0x10) TB_ISP_BIT(out, 3, 0x08) TB_ISP_BIT(out, 2, 0x04)                   \
  TB_ISP_BIT(out, 1, 0x02) TB_ISP_BIT(out, 0, 0x01)

// Between two bytes: interrupts let in over the next byte's clear when held per byte only.
#define TB_ISP_BETWEEN           \
  "out __SREG__, %[between]\n\t" \
  "clr %[in]\n\t"                \
  "out __SREG__, %[during]\n\t"

// What a transfer of the set rate needs, taken once per command: the delay and the status
// register values that hold interrupts off over the instruction or each byte, or not at all.
struct IspTiming {
  Delay spin;
  uint8_t during, between, sreg;
  bool holdAnswers;
};

IspTiming IspTimingNow() {
  const uint8_t sreg = SREG;
  const uint8_t held = static_cast<uint8_t>(sreg & ~_BV(SREG_I));
  const uint8_t during = ispHold == kHoldNone ? sreg : held;
  return {ispDelay, during, ispHold == kHoldEachByte ? sreg : during, sreg, ispHold == kHoldNone};
}

// One instruction b1 b2 b3 b4, its answer's byte 4 left in `in`; `keep` runs after byte 3.
#define TB_ISP_INSTRUCTION_OF(b1, b2, b3, b4, keep)             \
  "clr %[in]\n\t"                                             \
  "out __SREG__, %[during]\n\t"                               \
  TB_ISP_BYTE(b1) TB_ISP_BETWEEN                              \
  TB_ISP_BYTE(b2) TB_ISP_BETWEEN                              \
  TB_ISP_BYTE(b3) keep TB_ISP_BETWEEN                         \
  TB_ISP_BYTE(b4)                                             \
  "out __SREG__, %[sreg]\n\t"
#define TB_ISP_INSTRUCTION(keep) TB_ISP_INSTRUCTION_OF("%[b1]", "%[b2]", "%[b3]", "%[b4]", keep)
#define TB_ISP_OPERANDS                                                                      \
  [b1] "r"(b1), [b2] "r"(b2), [b3] "r"(b3), [b4] "r"(b4), [n] "r"(t.spin.loops),             \
      [pad] "r"(t.spin.pad), [during] "r"(t.during), [between] "r"(t.between),               \
      [sreg] "r"(t.sreg), [port] "I"(kLinePortIo), [ddr] "I"(kLineDdrIo),                    \
      [pin] "I"(kLinePinIo), [mosi] "I"(BitOf(kMosi)), [sck] "I"(BitOf(kSck)),               \
      [miso] "I"(BitOf(kMiso))

// Byte 4 of the answer to b1 b2 b3 b4; `third` gets byte 3. The status register is `sreg`
// again afterwards.
__attribute__((always_inline)) inline uint8_t IspClock(uint8_t b1, uint8_t b2, uint8_t b3,
                                                      uint8_t b4, const IspTiming& t,
                                                      uint8_t& third) {
  uint8_t in;
  uint16_t turns;
  asm volatile(TB_ISP_INSTRUCTION("mov %[third], %[in]\n\t")
               : [in] "=&d"(in), [third] "=&r"(third), [t] "=&w"(turns)
               : TB_ISP_OPERANDS
               : "memory");
  return in;
}

// The same without byte 3, which a stream never uses.
__attribute__((always_inline)) inline uint8_t IspClock(uint8_t b1, uint8_t b2, uint8_t b3,
                                                      uint8_t b4, const IspTiming& t) {
  uint8_t in;
  uint16_t turns;
  asm volatile(TB_ISP_INSTRUCTION("")
               : [in] "=&d"(in), [t] "=&w"(turns)
               : TB_ISP_OPERANDS
               : "memory");
  return in;
}

// Byte 4 of the answer; `third` gets byte 3.
__attribute__((noinline)) uint8_t IspInstruction(const uint8_t* bytes, uint8_t* third = nullptr) {
  const IspTiming t = IspTimingNow();
  if (t.holdAnswers) BoardHoldAnswers(true);
  uint8_t before;
  const uint8_t last = IspClock(bytes[0], bytes[1], bytes[2], bytes[3], t, before);
  if (t.holdAnswers) BoardHoldAnswers(false);
  if (third) *third = before;
  return last;
}

// One high-voltage bit, SCI low on entry and exit, its SDI and SII already in `p` and `d`; the
// next bit's are made meanwhile from bit `bit` of `sdi` and `sii`. Low: cbi 2, three outs, mov
// 1, nop 1, delay, SDO 2. High: sbi 2, next SDI and SII 7, delay. Both 9 + delay. SII is
// open-drain: released before its pull-up is set, driven only with the pull-up off.
#define TB_HV_BIT(sdi, sii, bit, mask, delay) \
  "cbi %[port], %[sci]\n\t"                   \
  "out %[ddr], %[drel]\n\t"                   \
  "out %[port], %[p]\n\t"                     \
  "out %[ddr], %[d]\n\t"                      \
  "mov %[p], %[base]\n\t"                     \
  "nop\n\t" delay                             \
  "sbic %[pin], %[sdo]\n\t"                   \
  "ori %[in], " #mask "\n\t"                  \
  "sbi %[port], %[sci]\n\t"                   \
  "sbrc " sdi ", " #bit "\n\t"                \
  "ori %[p], %[sdiBit]\n\t"                   \
  "sbrc " sii ", " #bit "\n\t"                \
  "ori %[p], %[siiBit]\n\t"                   \
  "mov %[d], %[dlow]\n\t"                     \
  "sbrc " sii ", " #bit "\n\t"                \
  "andi %[d], %[siiOff]\n\t" delay

// 0, the 8 bits, 0, 0: SDO sampled at bits 1 to 8.
#define TB_HV_FRAME(delay)                                                                    \
  TB_HV_BIT("%[sdi]", "%[sii]", 7, 0, delay)                                                  \
  TB_HV_BIT("%[sdi]", "%[sii]", 6, 0x80, delay) TB_HV_BIT("%[sdi]", "%[sii]", 5, 0x40, delay) \
  TB_HV_BIT("%[sdi]", "%[sii]", 4, 0x20, delay) TB_HV_BIT("%[sdi]", "%[sii]", 3, 0x10, delay) \
  TB_HV_BIT("%[sdi]", "%[sii]", 2, 0x08, delay) TB_HV_BIT("%[sdi]", "%[sii]", 1, 0x04, delay) \
  TB_HV_BIT("%[sdi]", "%[sii]", 0, 0x02, delay)                                               \
  TB_HV_BIT("__zero_reg__", "__zero_reg__", 0, 0x01, delay)                                   \
  TB_HV_BIT("__zero_reg__", "__zero_reg__", 0, 0, delay)                                      \
  TB_HV_BIT("__zero_reg__", "__zero_reg__", 0, 0, delay) "cbi %[port], %[sci]\n\t"

// What a frame of the set rate needs, taken once per command: the delay, the status register
// values, and the line port's bits that the frame keeps (nothing else writes them meanwhile).
struct HvTiming {
  Delay spin;
  uint8_t during, sreg;
  uint8_t base, dlow, drel;
};

HvTiming HvTimingNow() {
  const uint8_t sreg = SREG;
  HvTiming t{};
  t.spin = hvDelay;
  t.sreg = sreg;
  t.during = hvHold == kHoldWhole ? static_cast<uint8_t>(sreg & ~_BV(SREG_I)) : sreg;
  t.base = LINE_PORT & static_cast<uint8_t>(~(kSdi | kSii | kSci));
  t.dlow = LINE_DDR | kSii;
  t.drel = t.dlow & static_cast<uint8_t>(~kSii);
  return t;
}

#define TB_HV_ASM(delay)                                                                     \
  asm volatile(                                                                              \
      "mov %[p], %[base]\n\t"                                                                \
      "mov %[d], %[dlow]\n\t"                                                                \
      "clr %[in]\n\t"                                                                        \
      "out __SREG__, %[during]\n\t" TB_HV_FRAME(delay) "out __SREG__, %[sreg]\n\t"         \
      : [in] "=&d"(in), [p] "=&d"(p), [d] "=&d"(d), [t] "=&w"(turns)                         \
      : [sdi] "r"(sdi), [sii] "r"(sii), [n] "r"(t.spin.loops), [pad] "r"(t.spin.pad),      \
        [during] "r"(t.during), [sreg] "r"(t.sreg), [base] "r"(t.base), [dlow] "r"(t.dlow),  \
        [drel] "r"(t.drel), [port] "I"(kLinePortIo), [ddr] "I"(kLineDdrIo),                  \
        [pin] "I"(kLinePinIo), [sci] "I"(BitOf(kSci)), [sdo] "I"(BitOf(kSdo)),               \
        [sdiBit] "n"(kSdi), [siiBit] "n"(kSii), [siiOff] "n"(static_cast<uint8_t>(~kSii))    \
      : "memory")

// The SDO byte of one frame, in the delay form `kForm` (hvForm).
template <uint8_t kForm>
__attribute__((always_inline)) inline uint8_t HvClock(uint8_t sdi, uint8_t sii,
                                                     const HvTiming& t) {
  uint8_t in, p, d;
  uint16_t turns;
  if (kForm == 0) {
    TB_HV_ASM("");
  } else if (kForm == 1) {
    TB_HV_ASM(TB_DELAY_PAD);
  } else {
    TB_HV_ASM(TB_DELAY_LOOP);
  }
  return in;
}

bool HvWait(uint16_t limit) {
  for (uint16_t i = 0; i < limit; ++i) {
    if (LINE_PIN & kSdo) return true;
    BoardPump();
    _delay_us(kHvWaitSampleUs);
  }
  return false;
}

uint16_t Word(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)); }

// ---- Commands.
struct Stream {
  bool isp;
  uint16_t start, steps, waitLimit;
  uint8_t stepRows, tailRows, rowBytes;
  const uint8_t* rows;
  const uint8_t* data;
};

// A row's flags as its kind allows them: ISP rows take no address-high, HV rows one SDI source.
bool RowFits(bool isp, uint8_t flags, bool stream) {
  if (flags & static_cast<uint8_t>(~kAnyAnswerFlag)) return false;
  if (!stream && (flags & static_cast<uint8_t>(~(kRowRead | kRowWait)))) return false;
  if ((flags & kRowData) && (flags & kRowNewHigh)) return false;  // the data would slip
  if (isp) return !(flags & kRowAddressHigh);
  const uint8_t sources = flags & (kRowAddress | kRowAddressHigh | kRowData);
  return (sources & (sources - 1)) == 0;
}

// Reads and data bytes of `count` rows; false when a row does not fit.
bool CountRows(const Stream& s, const uint8_t* rows, uint8_t count, uint16_t& reads,
               uint16_t& data) {
  reads = data = 0;
  for (uint8_t r = 0; r < count; ++r) {
    const uint8_t flags = rows[r * s.rowBytes];
    if (!RowFits(s.isp, flags, true)) return false;
    if (flags & kRowRead) ++reads;
    if (flags & kRowData) ++data;
  }
  return true;
}

// The running stream command's rate, taken once for it; in RAM rather than on the stack, which
// the rings leave small.
IspTiming ispTiming;
HvTiming hvTiming;
uint16_t streamWaitLimit;

__attribute__((noinline)) bool IspStreamWait() {
  for (uint16_t i = 0; i < streamWaitLimit; ++i) {
    const uint8_t busy = IspClock(kIspPoll[0], kIspPoll[1], kIspPoll[2], kIspPoll[3], ispTiming);
    BoardPump();
    if (!(busy & kIspBusyBit)) return true;
  }
  return false;
}

// Each kind's row, clocked at address `a`: false when its wait ran out. A row is decoded in
// place; answers are held for the whole command and handed to the UART between rows.
struct IspRow {
  static constexpr uint8_t kBytes = kIspRowBytes;

  __attribute__((always_inline)) bool operator()(const uint8_t* row, uint16_t a,
                                                 const uint8_t*& data) const {
    const uint8_t flags = *row++;
    const uint8_t b1 = *row++;
    uint8_t b2 = *row++, b3 = *row++, b4 = *row;
    if (flags & kRowAddress) {
      b2 &= static_cast<uint8_t>(a >> 8);
      b3 &= static_cast<uint8_t>(a);
    }
    if (flags & kRowData) b4 = *data++;
    const uint8_t answer = IspClock(b1, b2, b3, b4, ispTiming);
    if (flags & kRowRead) {
      PutData(answer);
    } else {
      BoardPump();
    }
    return !(flags & kRowWait) || IspStreamWait();
  }
};

template <uint8_t kForm>
struct HvRow {
  static constexpr uint8_t kBytes = kHvRowBytes;

  __attribute__((always_inline)) bool operator()(const uint8_t* row, uint16_t a,
                                                 const uint8_t*& data) const {
    const uint8_t flags = *row++;
    uint8_t sdi = *row++;
    const uint8_t sii = *row;
    if (flags & kRowAddress) sdi = static_cast<uint8_t>(a);
    if (flags & kRowAddressHigh) sdi = static_cast<uint8_t>(a >> 8);
    if (flags & kRowData) sdi = *data++;
    const uint8_t answer = HvClock<kForm>(sdi, sii, hvTiming);
    if (flags & kRowRead) {
      PutData(answer);
    } else {
      BoardPump();
    }
    return !(flags & kRowWait) || HvWait(streamWaitLimit);
  }
};

// Flattened: the answer path and the board's send are inlined into the loop.
template <class Row>
__attribute__((flatten, noinline)) bool RunSteps(const Stream& s, uint16_t& doneOut) {
  const Row clock{};
  const uint8_t* data = s.data;
  const uint8_t* const rows = s.rows;
  const uint8_t stepRows = s.stepRows;
  const uint16_t steps = s.steps;
  uint16_t a = s.start;
  uint16_t done = 0;
  // The first step clocks the new-high rows too: no address before it had this high byte.
  uint8_t lastHigh = static_cast<uint8_t>(~(a >> 8));
  for (; done != steps; ++done, ++a) {
    const uint8_t high = static_cast<uint8_t>(a >> 8);
    const bool newHigh = high != lastHigh;
    lastHigh = high;
    const uint8_t* row = rows;
    for (uint8_t r = stepRows; r != 0; --r, row += Row::kBytes) {
      if ((*row & kRowNewHigh) && !newHigh) continue;
      if (!clock(row, a, data)) {
        doneOut = done;
        return false;
      }
    }
  }
  doneOut = done;
  const uint8_t* row = rows + stepRows * Row::kBytes;
  for (uint8_t r = s.tailRows; r != 0; --r, row += Row::kBytes) {
    if (!clock(row, s.start, data)) return false;
  }
  return true;
}

// The common ISP step, rows that neither wait nor depend on the high byte (a read, a page
// load), in counted code: `count` steps from `a` that fill no data frame, with the answer
// bytes' CRC and the answer ring's ends in registers, and a byte handed to the UART after each
// row when it is free. Its state comes and goes through `quick` (offsets below).
struct QuickRun {
  uint16_t loops;
  uint8_t pad, during, between, sreg;
  uint16_t a;
  const uint8_t* data;
  uint16_t count;
  uint8_t stepRows, crc, head, tail;
  const uint8_t* rows;
};
QuickRun quick;
#define TB_Q(field, offset)                                                          \
  static_assert(__builtin_offsetof(QuickRun, field) == offset, "QuickRun's layout");
TB_Q(loops, 0)
TB_Q(pad, 2)
TB_Q(during, 3)
TB_Q(between, 4)
TB_Q(sreg, 5)
TB_Q(a, 6)
TB_Q(data, 8)
TB_Q(count, 10)
TB_Q(stepRows, 12)
TB_Q(crc, 13)
TB_Q(head, 14)
TB_Q(tail, 15)
TB_Q(rows, 16)
#undef TB_Q

// The oldest answer byte to the UART, the tail moved on.
#define TB_QUICK_HAND_OVER         \
  "ldi r30, lo8(%[ring])\n\t"     \
  "add r30, r12\n\t"              \
  "ldi r31, hi8(%[ring])\n\t"     \
  "ld r0, Z\n\t"                  \
  "sts %[udr], r0\n\t"            \
  "inc r12\n\t"                   \
  "ldi r31, %[mask]\n\t"          \
  "and r12, r31\n\t"

// Registers: r0 B1, r18..r20 B2..B4, r21 flags (then the ring's next head), r23 rows left in
// the step, X the row, Z the table or ring slot, r8:r9 a, r10:r11 data, r12 tail, r13 head,
// r14 rows per step, r15 CRC, r16:r17 steps left; the clocking's own as the compiler picks.
__attribute__((noinline)) void IspQuickSteps() {
  uint8_t in, pad, during, between, sreg;
  uint16_t loops, turns;
  asm volatile(
      "lds %A[n], %[q]+0\n\t"
      "lds %B[n], %[q]+1\n\t"
      "lds %[pad], %[q]+2\n\t"
      "lds %[during], %[q]+3\n\t"
      "lds %[between], %[q]+4\n\t"
      "lds %[sreg], %[q]+5\n\t"
      "lds r8, %[q]+6\n\t"
      "lds r9, %[q]+7\n\t"
      "lds r10, %[q]+8\n\t"
      "lds r11, %[q]+9\n\t"
      "lds r16, %[q]+10\n\t"
      "lds r17, %[q]+11\n\t"
      "lds r14, %[q]+12\n\t"
      "lds r15, %[q]+13\n\t"
      "lds r13, %[q]+14\n\t"
      "lds r12, %[q]+15\n\t"
      "10:\n\t"  // a step
      "lds r26, %[q]+16\n\t"
      "lds r27, %[q]+17\n\t"
      "mov r23, r14\n\t"
      "11:\n\t"  // a row
      "ld r21, X+\n\t"
      "ld r0, X+\n\t"
      "ld r18, X+\n\t"
      "ld r19, X+\n\t"
      "ld r20, X+\n\t"
      "sbrs r21, %[addressBit]\n\t"
      "rjmp 12f\n\t"
      "and r18, r9\n\t"
      "and r19, r8\n\t"
      "12:\n\t"
      "sbrs r21, %[dataBit]\n\t"
      "rjmp 13f\n\t"
      "movw r30, r10\n\t"
      "ld r20, Z+\n\t"
      "movw r10, r30\n\t"
      "13:\n\t"
      TB_ISP_INSTRUCTION_OF("r0", "r18", "r19", "r20", "")
      "sbrs r21, %[readBit]\n\t"
      "rjmp 16f\n\t"
      "mov r30, r15\n\t"
      "eor r30, %[in]\n\t"
      "ldi r31, hi8(%[table])\n\t"
      "lpm r15, Z\n\t"
      "mov r21, r13\n\t"
      "inc r21\n\t"
      "andi r21, %[mask]\n\t"
      "14:\n\t"  // a full ring empties by one first
      "cp r21, r12\n\t"
      "brne 15f\n\t"
      "lds r31, %[ucsra]\n\t"
      "sbrs r31, %[udre]\n\t"
      "rjmp 14b\n\t"
      TB_QUICK_HAND_OVER
      "rjmp 14b\n\t"
      "15:\n\t"
      "ldi r30, lo8(%[ring])\n\t"
      "add r30, r13\n\t"
      "ldi r31, hi8(%[ring])\n\t"
      "st Z, %[in]\n\t"
      "mov r13, r21\n\t"
      "16:\n\t"  // a waiting byte to a free UART
      "cp r12, r13\n\t"
      "breq 17f\n\t"
      "lds r31, %[ucsra]\n\t"
      "sbrs r31, %[udre]\n\t"
      "rjmp 17f\n\t"
      TB_QUICK_HAND_OVER
      "17:\n\t"
      "dec r23\n\t"
      "breq 18f\n\t"
      "rjmp 11b\n\t"
      "18:\n\t"
      "inc r8\n\t"
      "brne 19f\n\t"
      "inc r9\n\t"
      "19:\n\t"
      "subi r16, 1\n\t"
      "sbci r17, 0\n\t"
      "breq 20f\n\t"
      "rjmp 10b\n\t"
      "20:\n\t"
      "sts %[q]+6, r8\n\t"
      "sts %[q]+7, r9\n\t"
      "sts %[q]+8, r10\n\t"
      "sts %[q]+9, r11\n\t"
      "sts %[q]+13, r15\n\t"
      "sts %[q]+14, r13\n\t"
      "sts %[q]+15, r12\n\t"
      : [in] "=&d"(in), [t] "=&w"(turns), [n] "=&r"(loops), [pad] "=&r"(pad),
        [during] "=&r"(during), [between] "=&r"(between), [sreg] "=&r"(sreg)
      : [q] "i"(&quick), [table] "i"(&kCrcTable), [ring] "i"(boardAnswerRing),
        [ucsra] "n"(_SFR_MEM_ADDR(UCSR0A)), [udr] "n"(_SFR_MEM_ADDR(UDR0)), [udre] "I"(UDRE0),
        [mask] "M"(TB_TX_RING_BYTES - 1), [readBit] "I"(BitOf(kRowRead)),
        [addressBit] "I"(BitOf(kRowAddress)), [dataBit] "I"(BitOf(kRowData)),
        [port] "I"(kLinePortIo), [ddr] "I"(kLineDdrIo), [pin] "I"(kLinePinIo),
        [mosi] "I"(BitOf(kMosi)), [sck] "I"(BitOf(kSck)), [miso] "I"(BitOf(kMiso))
      : "memory", "r0", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "r16", "r17",
        "r18", "r19", "r20", "r21", "r23", "r26", "r27", "r30", "r31");
}

// The steps of a stream whose step rows fit IspQuickSteps, `reads` of them reading, in runs
// that each end at the end of a data frame or the stream's; a step that would cross a frame's
// end (rows that do not divide it) goes row by row.
__attribute__((noinline)) bool IspQuickStream(const Stream& s, uint8_t reads, uint16_t& doneOut) {
  const uint8_t* data = s.data;
  uint16_t a = s.start;
  uint16_t left = s.steps;
  while (left != 0) {
    uint16_t run = left;
    if (reads != 0) {
      if (chunkLeft == 0) OpenChunk();
      const uint8_t fit = chunkLeft / reads;
      if (fit == 0) {
        const IspRow clock{};
        const uint8_t* row = s.rows;
        for (uint8_t r = s.stepRows; r != 0; --r, row += kIspRowBytes) clock(row, a, data);
        ++a;
        --left;
        continue;
      }
      if (run > fit) run = fit;
    }
    const IspTiming& t = ispTiming;
    quick = {t.spin.loops, t.spin.pad, t.during, t.between, t.sreg, a, data, run,
             s.stepRows, answerCrc, 0, 0, s.rows};
    BoardAnswerEnds(quick.head, quick.tail);
    IspQuickSteps();
    BoardSetAnswerEnds(quick.head, quick.tail);
    answerCrc = quick.crc;
    a = quick.a;
    data = quick.data;
    left -= run;
    if (reads != 0) {
      chunkLeft = static_cast<uint8_t>(chunkLeft - run * reads);
      if (chunkLeft == 0) CloseChunk();
    }
  }
  doneOut = s.steps;
  const IspRow clock{};
  const uint8_t* row = s.rows + s.stepRows * kIspRowBytes;
  for (uint8_t r = s.tailRows; r != 0; --r, row += kIspRowBytes) {
    if (!clock(row, s.start, data)) return false;
  }
  return true;
}

// An ISP stream's step rows that fit IspQuickSteps give the number of them that read.
constexpr uint8_t kNotQuick = 0xFF;

uint8_t QuickReads(const Stream& s, uint16_t stepReads) {
  for (uint8_t r = 0; r < s.stepRows; ++r) {
    if (s.rows[r * kIspRowBytes] & (kRowWait | kRowNewHigh)) return kNotQuick;
  }
  return static_cast<uint8_t>(stepReads);
}

template <class Row>
void RunStream(const Stream& s, uint8_t quickReads = kNotQuick) {
  uint16_t done = 0;  // steps clocked whole
  BoardHoldAnswers(true);
  const bool ready =
      quickReads != kNotQuick ? IspQuickStream(s, quickReads, done) : RunSteps<Row>(s, done);
  BoardHoldAnswers(false);
  if (ready) return Finish(kStatusOk);
  const uint8_t steps[2] = {static_cast<uint8_t>(done), static_cast<uint8_t>(done >> 8)};
  Finish(kStatusNotReady, steps, sizeof steps);
}

// The stream commands, and kCmdHv: one high-voltage step without address or data.
void StreamCommand(bool isp, bool stepped, uint8_t length) {
  Stream s{};
  s.isp = isp;
  s.rowBytes = isp ? kIspRowBytes : kHvRowBytes;
  uint8_t header = 0;
  if (stepped) {
    if (length < kStreamHeaderBytes) return Finish(kStatusBadPayload);
    s.start = Word(frame);
    s.steps = Word(frame + 2);
    s.waitLimit = Word(frame + 4);
    s.stepRows = frame[6];
    s.tailRows = frame[7];
    header = kStreamHeaderBytes;
  } else {
    if (length < 2) return Finish(kStatusBadPayload);
    s.steps = 1;
    s.waitLimit = Word(frame);
    header = 2;
    s.stepRows = static_cast<uint8_t>((length - header) / kHvRowBytes);
    if (s.stepRows * kHvRowBytes != length - header) return Finish(kStatusBadPayload);
  }
  s.rows = frame + header;
  const uint16_t rowsBytes = static_cast<uint16_t>((s.stepRows + s.tailRows) * s.rowBytes);
  if (s.steps == 0 || s.stepRows == 0 || s.waitLimit == 0 || header + rowsBytes > length) {
    return Finish(kStatusBadPayload);
  }
  uint16_t stepReads, stepData, tailReads, tailData;
  if (!CountRows(s, s.rows, s.stepRows, stepReads, stepData) ||
      !CountRows(s, s.rows + s.stepRows * s.rowBytes, s.tailRows, tailReads, tailData)) {
    return Finish(kStatusBadPayload);
  }
  if (!stepped) {
    for (uint8_t r = 0; r < s.stepRows; ++r) {
      if (!RowFits(false, s.rows[r * kHvRowBytes], false)) return Finish(kStatusBadPayload);
    }
  }
  const uint32_t dataBytes = static_cast<uint32_t>(s.steps) * stepData + tailData;
  if (header + rowsBytes + dataBytes != length) return Finish(kStatusBadPayload);
  if (!BoardPowered()) return Finish(kStatusUnpowered);
  s.data = s.rows + rowsBytes;
  BeginAnswer(static_cast<uint32_t>(s.steps) * stepReads + tailReads);
  BoardLines(isp ? kIspIdle : kHvIdle);
  streamWaitLimit = s.waitLimit;
  if (isp) {
    ispTiming = IspTimingNow();
    return RunStream<IspRow>(s, QuickReads(s, stepReads));
  }
  hvTiming = HvTimingNow();
  if (hvForm == 0) return RunStream<HvRow<0>>(s);
  if (hvForm == 1) return RunStream<HvRow<1>>(s);
  RunStream<HvRow<2>>(s);
}

void IspInstructions(uint8_t length) {
  if (length == 0 || length % 4 != 0) return Finish(kStatusBadPayload);
  if (!BoardPowered()) return Finish(kStatusUnpowered);
  BeginAnswer(length / 4);
  BoardLines(kIspIdle);
  for (uint8_t i = 0; i < length; i = static_cast<uint8_t>(i + 4))
    PutData(IspInstruction(frame + i));
  Finish(kStatusOk);
}

void IspEnter() {
  BoardControl(kControlReleased);
  _delay_ms(20);
  BoardControl(kControlIsp);
  _delay_ms(20);
  BoardLines(kIspIdle);
  static const uint8_t kEnable[4] = {0xAC, 0x53, 0x00, 0x00};
  uint8_t echo = 0;
  IspInstruction(kEnable, &echo);
  Finish(kStatusOk, &echo, 1);
}

void HvEnter() {
  // Supply off and Prog_enable (SDI, SII, SDO) low, long enough for the chip's supply to fall.
  BoardControl(kControlReleased);
  _delay_ms(20);
  // From the supply to 12 V on RESET 20 to 60 us, so that a chip whose RESET is an I/O pin has
  // not started its program yet: nothing may come between.
  cli();
  BoardControl(kControlIsp);
  // SCI pulses while RESET is low, as the older sheets ask; they cost 12 us.
  for (uint8_t i = 0; i < kEntryPulses; ++i) {
    LINE_PORT |= kSci;
    _delay_us(1);
    LINE_PORT &= static_cast<uint8_t>(~kSci);
    _delay_us(1);
  }
  _delay_us(8);
  // RESET-low goes off, and 12 V comes on after the stage's 10 us: about 30 us from the supply.
  BoardControl(kControlHighVoltage);
  // Prog_enable held at least 10 us after 12 V, then SDO is the chip's.
  _delay_us(20);
  BoardLines(kHvIdle);
  sei();
  _delay_us(400);
  Finish(kStatusOk);
}

void Run(uint8_t code, uint8_t length, bool& leave) {
  switch (code) {
    case kCmdInfo: {
      if (length != 0) return Finish(kStatusBadPayload);
      const uint8_t info[6] = {kEngineVersion,
                               kMaxPayload,
                               static_cast<uint8_t>(TB_RX_RING_BYTES & 0xFF),
                               static_cast<uint8_t>(TB_RX_RING_BYTES >> 8),
                               static_cast<uint8_t>(kIspFastest & 0xFF),
                               static_cast<uint8_t>(kIspFastest >> 8)};
      return Finish(kStatusOk, info, sizeof info);
    }
    case kCmdLeave:
      if (length != 0) return Finish(kStatusBadPayload);
      leave = true;
      return Finish(kStatusOk);
    case kCmdSetClock: {
      if (length != 2) return Finish(kStatusBadPayload);
      SetHalfPeriod(Word(frame));
      const uint8_t used[2] = {static_cast<uint8_t>(halfPeriod),
                               static_cast<uint8_t>(halfPeriod >> 8)};
      return Finish(kStatusOk, used, sizeof used);
    }
    case kCmdControl:
      if (length != 1) return Finish(kStatusBadPayload);
      BoardControl(frame[0]);
      return Finish(kStatusOk);
    case kCmdIspEnter:
      if (length != 0) return Finish(kStatusBadPayload);
      return IspEnter();
    case kCmdHvEnter:
      if (length != 0) return Finish(kStatusBadPayload);
      return HvEnter();
    case kCmdRelease:
      if (length != 0) return Finish(kStatusBadPayload);
      BoardRelease();
      return Finish(kStatusOk);
    case kCmdIsp:
      return IspInstructions(length);
    case kCmdHv:
      return StreamCommand(false, false, length);
    case kCmdIspStream:
      return StreamCommand(true, true, length);
    case kCmdHvStream:
      return StreamCommand(false, true, length);
    default:
      return Finish(kStatusUnknown);
  }
}

// The next host byte; false when the host has been silent so long that the engine ends.
bool Next(uint8_t& byte) {
  for (;;) {
    if (BoardTakeOrSleep(byte)) return true;
    if (BoardQuietQuarters() >= kSilenceQuarters) {
      if (BoardPowered()) BoardRelease();
      return false;
    }
  }
}

// Frames until the host leaves or falls silent; the frame start has come. True when it ended on
// a plain reply request, which the plain mode then answers.
bool Engine() {
  SetHalfPeriod(kDefaultHalfPeriod);
  bool leave = false;
  bool started = true;
  uint8_t byte = kFrameStart;
  while (!leave) {
    if (!started) {
      if (!Next(byte)) return false;
      // A new run's probe after a host that died in the engine: no frame starts with it, and
      // the host's resynchronising zeros are not it.
      if (byte == kProbeRequest) {
        if (BoardPowered()) BoardRelease();
        return true;
      }
      if (byte != kFrameStart) continue;  // between frames: dropped
    }
    started = false;
    uint8_t length, code, crc;
    if (!Next(length)) return false;
    answerSequence = 0;
    BeginAnswer(0);
    if (length > kMaxPayload) {
      Finish(kStatusBadLength);
      continue;
    }
    if (!Next(answerSequence) || !Next(code)) return false;
    for (uint8_t i = 0; i < length; ++i) {
      if (!Next(frame[i])) return false;
    }
    if (!Next(crc)) return false;
    const uint8_t head[3] = {length, answerSequence, code};
    if (Crc8(frame, length, Crc8(head, sizeof head)) != crc) {
      Finish(kStatusBadCrc);
      continue;
    }
    Run(code, length, leave);
  }
  return false;
}

}  // namespace

uint8_t EngineMark() { return mark; }

bool EngineTakes(uint8_t& byte) {
  if (handshake > kHandshakeLength) {
    handshake = 0;
    mark = 0;
    if (byte == kFrameStart) {
      const bool probed = Engine();
      engineHasLine = false;
      if (!probed) return true;
      // The plain mode answers the probe, with its mark.
      byte = kProbeRequest;
      handshake = 1;
      mark = kMarks[0];
      return false;
    }
    // The host went on with the plain stream.
    engineHasLine = false;
    return false;
  }
  if (byte == kProbeRequest) {
    handshake = 1;
    mark = kMarks[0];
  } else if (handshake >= 1 && byte == kHandshake[handshake - 1]) {
    mark = kMarks[handshake];
    ++handshake;
    if (handshake > kHandshakeLength) engineHasLine = true;
  } else {
    handshake = 0;
    mark = 0;
  }
  return false;
}
