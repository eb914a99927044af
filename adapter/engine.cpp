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
const CrcTable kCrcTable PROGMEM = MakeCrcTable();

inline void SendCounted(uint8_t byte) {
  answerCrc = pgm_read_byte(&kCrcTable.next[answerCrc ^ byte]);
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
  answerCrc = pgm_read_byte(&kCrcTable.next[answerCrc ^ byte]);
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

// Byte 4 of the answer to b1 b2 b3 b4; `third` gets byte 3. The status register is `sreg`
// again afterwards.
__attribute__((always_inline)) inline uint8_t IspClock(uint8_t b1, uint8_t b2, uint8_t b3,
                                                      uint8_t b4, const IspTiming& t,
                                                      uint8_t& third) {
  uint8_t in;
  uint16_t turns;
  asm volatile(
      "clr %[in]\n\t"
      "out __SREG__, %[during]\n\t"
      TB_ISP_BYTE("%[b1]") TB_ISP_BETWEEN
      TB_ISP_BYTE("%[b2]") TB_ISP_BETWEEN
      TB_ISP_BYTE("%[b3]") "mov %[third], %[in]\n\t" TB_ISP_BETWEEN
      TB_ISP_BYTE("%[b4]")
      "out __SREG__, %[sreg]\n\t"
      : [in] "=&d"(in), [third] "=&r"(third), [t] "=&w"(turns)
      : [b1] "r"(b1), [b2] "r"(b2), [b3] "r"(b3), [b4] "r"(b4), [n] "r"(t.spin.loops),
        [pad] "r"(t.spin.pad), [during] "r"(t.during), [between] "r"(t.between),
        [sreg] "r"(t.sreg), [port] "I"(kLinePortIo), [ddr] "I"(kLineDdrIo),
        [pin] "I"(kLinePinIo), [mosi] "I"(BitOf(kMosi)), [sck] "I"(BitOf(kSck)),
        [miso] "I"(BitOf(kMiso))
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
    uint8_t third;
    const uint8_t busy =
        IspClock(kIspPoll[0], kIspPoll[1], kIspPoll[2], kIspPoll[3], ispTiming, third);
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
    uint8_t third;
    const uint8_t answer = IspClock(b1, b2, b3, b4, ispTiming, third);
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

template <class Row>
void RunStream(const Stream& s) {
  uint16_t done = 0;  // steps clocked whole
  BoardHoldAnswers(true);
  const bool ready = RunSteps<Row>(s, done);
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
    return RunStream<IspRow>(s);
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
