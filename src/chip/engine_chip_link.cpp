// SPDX-License-Identifier: GPL-3.0-or-later
#include "chip/engine_chip_link.h"

#include <algorithm>
#include <cassert>
#include <chrono>

#include "chip/chip_messages.h"
#include "chip/progress.h"
#include "host/console.h"
#include "host/interrupt.h"
#include "link/link_messages.h"

namespace tinyburn {
namespace {

constexpr uint32_t kUsPerMs = 1000;
constexpr uint32_t kInstructionBytes = 4;
constexpr uint32_t kHvRowBytes = 3;
constexpr uint32_t kIspBits = 32;
constexpr uint32_t kHvBits = 11;
constexpr uint32_t kWaitLimitBytes = 2;
// As many as fit in one frame.
constexpr uint32_t kInstructionsPerCommand = wire::kMaxPayload / kInstructionBytes;
// The 16-bit wait limit leads the payload of an HV command, so its two bytes come off the room for
// rows.
constexpr uint32_t kHvRowsPerCommand = (wire::kMaxPayload - kWaitLimitBytes) / kHvRowBytes;
constexpr uint32_t kReadyPollLimit = 1000;
// The limit travels as a 16-bit field, so longer waits are capped at 65535 samples or polls.
constexpr uint32_t kMaxWaitLimit = UINT16_MAX;
// The data sheets' SCK rule: each phase over two of the chip's cycles, three from 12 MHz on.
constexpr uint32_t kFastClockHz = 12000000;
constexpr uint64_t kUnitsPerSecond = 1000000ULL * wire::kHalfPeriodUnitsPerUs;
// Where the fuses do not tell the clock, a rate safe for this one.
constexpr uint32_t kUnknownClockHz = 1000000;
constexpr uint16_t kFastestHalfPeriod = 1;
// A read goes as pieces of this many steps, this many on the line at once: enough to keep the
// line busy while the next is posted, few enough that a signal is acted on within some 150 ms.
constexpr uint32_t kStepsPerReadPiece = 256;
constexpr size_t kReadPiecesInFlight = 2;

using Clock = std::chrono::steady_clock;

// Turns a time into a number of polls that covers it, rounding up by the added one: 10 us at 3 us
// a poll gives 10 / 3 + 1 = 4 polls, or 12 us. A step of 0 counts as 1 to avoid dividing by zero.
uint16_t WaitLimit(uint64_t limitUs, uint64_t stepUs) {
  return static_cast<uint16_t>(std::min<uint64_t>(limitUs / std::max<uint64_t>(stepUs, 1) + 1,
                                                  kMaxWaitLimit));
}

// Low byte first: 0x1234 is appended as 34 12.
void AppendU16(std::vector<uint8_t>& bytes, uint16_t value) {
  bytes.push_back(static_cast<uint8_t>(value & 0xFF));
  bytes.push_back(static_cast<uint8_t>(value >> 8));
}

IspRow IspStepRow(const StreamedIsp& step) {
  const auto flags = static_cast<uint8_t>((step.instruction.receives ? wire::kRowRead : 0) |
                                          (step.address ? wire::kRowAddress : 0) |
                                          (step.data ? wire::kRowData : 0));
  return {flags, step.instruction.bytes};
}

// The low and the high address byte have separate flags, and a step with neither leaves both
// clear. onHighChange marks a row tied to a change of the high address byte.
HvRow HvStepRow(const StreamedHv& step) {
  uint8_t flags = step.frame.readBack ? wire::kRowRead : 0;
  if (step.address == AddressByte::kLow) flags |= wire::kRowAddress;
  if (step.address == AddressByte::kHigh) flags |= wire::kRowAddressHigh;
  if (step.data) flags |= wire::kRowData;
  if (step.onHighChange) flags |= wire::kRowNewHigh;
  return {flags, step.frame.sdi, step.frame.sii};
}

// Nothing of a write is wanted back.
uint8_t WriteFlags(uint8_t flags) { return flags & static_cast<uint8_t>(~wire::kRowRead); }

}  // namespace

EngineChipLink::EngineChipLink(EngineLink& engine, SerialLink& line, bool highVoltage)
    : engine_(engine), line_(line), highVoltage_(highVoltage) {
  // High voltage runs at the fastest clock from the start, and UseTargetClock leaves it there.
  if (highVoltage) engine_.SetClock(kFastestHalfPeriod);
}

// Makes room by taking the answers of earlier commands. Each command handed to the engine gets one
// entry in posted_, in the same order, which is how TakeOne knows what an answer should hold.
void EngineChipLink::PostCommand(uint8_t code, std::span<const uint8_t> payload,
                                 uint32_t clockedUs, Posted posted) {
  while (!engine_.Fits(payload.size())) TakeOne();
  engine_.Post(code, payload, clockedUs);
  posted_.push_back(std::move(posted));
}

// Packs held instructions and frames into commands. With all set it posts everything, waiting for
// room where needed; otherwise it stops at the first command that does not fit and leaves the rest
// held in order.
void EngineChipLink::PostHeld(bool all) {
  while (!heldIsp_.empty()) {
    const size_t n = std::min<size_t>(heldIsp_.size(), kInstructionsPerCommand);
    std::vector<uint8_t> payload;
    for (size_t i = 0; i < n; ++i) payload.insert(payload.end(), heldIsp_[i].begin(), heldIsp_[i].end());
    if (!all && !engine_.Fits(payload.size())) return;
    // heldKeep_ serves both queues. Here it has one flag per instruction, as every ISP instruction
    // gives back a byte; for HV it has one per row that reads.
    Posted posted{{heldKeep_.begin(), heldKeep_.begin() + static_cast<ptrdiff_t>(n)}, false};
    PostCommand(wire::kCmdIsp, payload, engine_.ClockedUs(uint64_t{kIspBits} * n, 0),
                std::move(posted));
    heldIsp_.erase(heldIsp_.begin(), heldIsp_.begin() + static_cast<ptrdiff_t>(n));
    heldKeep_.erase(heldKeep_.begin(), heldKeep_.begin() + static_cast<ptrdiff_t>(n));
  }
  while (!heldHv_.empty()) {
    const size_t n = std::min<size_t>(heldHv_.size(), kHvRowsPerCommand);
    std::vector<uint8_t> payload;
    AppendU16(payload, hvWaitLimit_);
    Posted posted;
    for (size_t i = 0; i < n; ++i) {
      const HvRow& row = heldHv_[i];
      payload.insert(payload.end(), {row.flags, row.sdi, row.sii});
      // Only a command with a wait row may answer that the chip is not ready; TakeOne treats that
      // status from any other as malformed.
      if ((row.flags & wire::kRowWait) != 0) {
        posted.waits = true;
        posted.waitsBehind = hvWaitBehind_;
      }
    }
    // The answer data holds the rows that read back; their keep flags are in order.
    size_t reads = 0;
    // Four rows of which one reads give one answer byte, so one flag is taken from heldKeep_,
    // while four rows leave heldHv_.
    for (size_t i = 0; i < n; ++i) reads += (heldHv_[i].flags & wire::kRowRead) != 0 ? 1 : 0;
    if (!all && !engine_.Fits(payload.size())) return;
    posted.keep.assign(heldKeep_.begin(), heldKeep_.begin() + static_cast<ptrdiff_t>(reads));
    const uint32_t clockedUs =
        engine_.ClockedUs(uint64_t{kHvBits} * n, 0) + (posted.waits ? hvWaitUs_ : 0);
    PostCommand(wire::kCmdHv, payload, clockedUs, std::move(posted));
    heldHv_.erase(heldHv_.begin(), heldHv_.begin() + static_cast<ptrdiff_t>(n));
    heldKeep_.erase(heldKeep_.begin(), heldKeep_.begin() + static_cast<ptrdiff_t>(reads));
  }
}

// Takes the oldest command's answer and appends the bytes to keep to answers_. It returns false
// when a wait ran out and its caller is there to handle it; a wait posted behind fails here
// instead, since its caller has long moved on.
bool EngineChipLink::TakeOne() {
  assert(!posted_.empty() && "no command posted");
  const Posted posted = std::move(posted_.front());
  posted_.pop_front();
  const ClockedAnswer answer = engine_.Clocked(engine_.Take());
  if (answer.status == wire::kStatusUnpowered) Fail(link_messages::kEngineUnpowered);
  if (answer.status == wire::kStatusNotReady && !posted.waits) {
    Fail(link_messages::kEngineMalformed);
  }
  if (answer.status == wire::kStatusNotReady && posted.waitsBehind) Fail(chip_messages::kStaysBusy);
  // Bytes and keep flags are matched by position, so a count that differs would hand later callers
  // the wrong answers.
  if (answer.data.size() != posted.keep.size()) Fail(link_messages::kEngineMalformed);
  for (size_t i = 0; i < answer.data.size(); ++i) {
    if (posted.keep[i]) answers_.push_back(answer.data[i]);
  }
  return answer.status == wire::kStatusOk;
}

bool EngineChipLink::Flush() {
  PostHeld(true);
  // Below, TakeOne stands left of the && so that it still runs after an earlier false; the other
  // way round the loop would never empty posted_.
  bool ready = true;
  while (!posted_.empty()) ready = TakeOne() && ready;
  return ready;
}

// Answers come out in the order their reads were queued. Each turn posts what fits without
// blocking, then takes one answer, which frees room for more.
uint8_t EngineChipLink::TakeAnswer() {
  while (answers_.empty()) {
    PostHeld(false);
    assert(!posted_.empty() && "an answer taken that was never queued");
    TakeOne();
  }
  const uint8_t answer = answers_.front();
  answers_.pop_front();
  return answer;
}

// An instruction that receives nothing is just held and returns 0 at once. One that receives
// flushes everything before it, so its own answer is the newest.
uint8_t EngineChipLink::SendIsp(const IspInstruction& instruction) {
  // The plain stream acts on a signal before an instruction goes out; here that is before one
  // is held, since held ones go out with a page's commit, which keeps the signal waiting.
  CheckInterrupt();
  heldIsp_.push_back(instruction.bytes);
  heldKeep_.push_back(instruction.receives);
  if (!instruction.receives) return 0;
  Flush();
  // Taken from the back, because answers queued earlier may still wait at the front for
  // TakeIspAnswer.
  const uint8_t answer = answers_.back();
  answers_.pop_back();
  return answer;
}

// A keep flag is added for reading frames alone, to match the answer data. With keep false the
// byte still comes back, and TakeOne drops it.
void EngineChipLink::Hold(std::span<const HvFrame> frames, bool keep) {
  CheckInterrupt();  // as SendIsp
  for (const HvFrame& frame : frames) {
    heldHv_.push_back({frame.readBack ? wire::kRowRead : uint8_t{0}, frame.sdi, frame.sii});
    if (frame.readBack) heldKeep_.push_back(keep);
  }
}

// Returns the last byte read. If two of four frames read back, both answers arrive at the end of
// answers_; the second is returned and both are removed, leaving earlier queued answers untouched.
uint8_t EngineChipLink::SendHvFrames(std::span<const HvFrame> frames) {
  Hold(frames, true);
  const auto reads = std::ranges::count_if(frames, [](const HvFrame& f) { return f.readBack; });
  if (reads == 0) return 0;
  Flush();
  const uint8_t answer = answers_.back();
  answers_.erase(answers_.end() - reads, answers_.end());
  return answer;
}

void EngineChipLink::SendHvFramesAhead(std::span<const HvFrame> frames) { Hold(frames, false); }

void EngineChipLink::QueueIsp(const IspInstruction& instruction) {
  CheckInterrupt();  // as SendIsp
  heldIsp_.push_back(instruction.bytes);
  heldKeep_.push_back(instruction.receives);
}

void EngineChipLink::QueueHvFrames(std::span<const HvFrame> frames) { Hold(frames, true); }

uint8_t EngineChipLink::TakeIspAnswer() { return TakeAnswer(); }
uint8_t EngineChipLink::TakeHvAnswer() { return TakeAnswer(); }

// Clocks a wait for the chip after everything held. With behind it returns true once the wait is
// posted, which says nothing about the chip yet; a wait that runs out then fails in TakeOne.
// Otherwise it flushes and returns whether the chip became ready.
bool EngineChipLink::ClockWithWait(ReadySignal signal, uint32_t limitUs, bool behind) {
  if (signal == ReadySignal::kHvSdo) {
    // The wait follows the last frame held; without one an idle frame carries it.
    if (heldHv_.empty()) heldHv_.push_back({0, 0x00, kSiiIdleLow});
    heldHv_.back().flags |= wire::kRowWait;
    hvWaitLimit_ = WaitLimit(limitUs, wire::kHvWaitSampleUs);
    hvWaitUs_ = engine_.ClockedUs(0, hvWaitLimit_);
    hvWaitBehind_ = behind;
    // The rows must be posted while the three wait members are set, since PostHeld reads them.
    // They are reset afterwards so that later commands carry neither this limit nor its time.
    PostHeld(true);
    hvWaitLimit_ = 1;
    hvWaitUs_ = 0;
    hvWaitBehind_ = false;
    return behind || Flush();
  }
  // Whatever started the chip's write may still be held, and it has to go out before the poll.
  PostHeld(true);
  const uint16_t limit = WaitLimit(limitUs, engine_.ClockedUs(kIspBits, 0));
  std::vector<uint8_t> payload;
  // A stream of one step whose single row is the poll instruction with the wait flag; it reads no
  // bytes, so the keep list stays empty.
  AppendU16(payload, 0);      // start address
  AppendU16(payload, 1);      // steps
  AppendU16(payload, limit);  // polls
  payload.push_back(1);       // rows per step
  payload.push_back(0);       // tail rows
  payload.push_back(wire::kRowWait);
  payload.insert(payload.end(), std::begin(wire::kIspPoll), std::end(wire::kIspPoll));
  PostCommand(wire::kCmdIspStream, payload, engine_.ClockedUs(kIspBits, limit), {{}, true, behind});
  return behind || Flush();
}

// With progress the wait is completed here, so that the time can be shown. Without it the wait is
// posted behind, and running out shows when a later call takes the answer.
void EngineChipLink::AwaitReady(ReadySignal signal, uint32_t limitUs, bool showProgress) {
  const uint32_t limitMs = limitUs / kUsPerMs;
  const Clock::time_point start = Clock::now();
  if (showProgress) ReportProgress(0, limitMs);
  if (!ClockWithWait(signal, limitUs, !showProgress)) Fail(chip_messages::kStaysBusy);
  if (showProgress) {
    // std::clamp needs its upper bound to be no less than 1, so with progress limitUs must be at
    // least 1000. Reporting the same number twice marks the progress as complete.
    const uint32_t waitedMs = std::clamp<uint32_t>(MsSince(start), 1, limitMs);
    ReportProgress(waitedMs, waitedMs);
  }
}

void EngineChipLink::WaitIspReady() {
  // The limit is given as the time of 1000 polls, and ClockWithWait divides it by the same poll
  // time again, which gives 1001 polls at any clock with a poll of 1 us or more, up to the range
  // of the 32-bit limit.
  const uint64_t pollUs = engine_.ClockedUs(kIspBits, 0);
  if (!ClockWithWait(ReadySignal::kIspPoll, static_cast<uint32_t>(pollUs * kReadyPollLimit),
                     true)) {
    Fail(chip_messages::kStaysBusy);
  }
}

void EngineChipLink::Settle() {
  if (!Flush()) Fail(chip_messages::kStaysBusy);
}

void EngineChipLink::PauseAfterSent(uint32_t pauseUs) {
  // The pause has to start after the engine has answered everything, not while commands are still
  // held or in flight.
  Flush();
  line_.PauseAfterSent(pauseUs);
}

bool EngineChipLink::StreamIspReads(std::span<const StreamedIsp> perUnit, uint32_t first,
                                    uint32_t count, std::span<uint8_t> answers) {
  // This test comes first because with first and count both 0 the sum below would wrap to the
  // largest uint32_t. The last address must fit the 16-bit start field of a stream.
  if (count == 0) return true;
  if (first + count - 1 > UINT16_MAX) return false;
  std::vector<IspRow> rows;
  for (const StreamedIsp& step : perUnit) rows.push_back(IspStepRow(step));
  ReadInPieces(wire::kCmdIspStream, first, count, answers, [&](const StreamSpec& piece) {
    return engine_.IspStreamCommand(piece, rows, {}, {});
  });
  return true;
}

bool EngineChipLink::StreamHvReads(std::span<const StreamedHv> perUnit, uint32_t first,
                                   uint32_t count, std::span<uint8_t> answers) {
  if (count == 0) return true;
  if (first + count - 1 > UINT16_MAX) return false;
  std::vector<HvRow> rows;
  for (const StreamedHv& step : perUnit) rows.push_back(HvStepRow(step));
  ReadInPieces(wire::kCmdHvStream, first, count, answers, [&](const StreamSpec& piece) {
    return engine_.HvStreamCommand(piece, rows, {}, {});
  });
  return true;
}

// Reads count steps in pieces, posting the next while another is on the line, and fills answers in
// address order. The command callback builds the payload for each piece.
void EngineChipLink::ReadInPieces(
    uint8_t code, uint32_t first, uint32_t count, std::span<uint8_t> answers,
    const std::function<EngineLink::StreamCommand(const StreamSpec&)>& command) {
  // Nothing older may be left in flight, or its answers would land behind the mark that before
  // sets and be taken for this read's.
  Flush();
  assert(answers.size() % count == 0 && "a read's answers are whole steps");
  const size_t perStep = answers.size() / count;
  const size_t before = answers_.size();
  const auto take = [this] {
    if (!TakeOne()) Fail(link_messages::kEngineMalformed);
  };
  for (uint32_t done = 0; done < count;) {
    // As the plain stream acts on a signal before each instruction, this acts before each
    // piece, with the pieces already on the line still to finish.
    CheckInterrupt();
    while (posted_.size() >= kReadPiecesInFlight) take();
    // A read of 600 steps goes as pieces of 256, 256 and 88.
    const uint32_t steps = std::min(count - done, kStepsPerReadPiece);
    const StreamSpec piece{static_cast<uint16_t>(first + done), static_cast<uint16_t>(steps), 1};
    const EngineLink::StreamCommand stream = command(piece);
    PostCommand(code, stream.payload, stream.clockedUs, {std::vector<bool>(steps * perStep, true)});
    done += steps;
  }
  while (!posted_.empty()) take();
  // Only this read's bytes are copied and removed; answers queued before it stay for TakeAnswer.
  const auto from = answers_.begin() + static_cast<ptrdiff_t>(before);
  std::copy(from, from + static_cast<ptrdiff_t>(answers.size()), answers.begin());
  answers_.erase(from, from + static_cast<ptrdiff_t>(answers.size()));
}

uint16_t EngineChipLink::PollsFor(uint32_t limitUs) const {
  // No phase is shorter than the half period set: a poll lasts at least this many units.
  const uint64_t pollUnits = uint64_t{2} * kIspBits * engine_.HalfPeriod();
  return WaitLimit(uint64_t{limitUs} * wire::kHalfPeriodUnitsPerUs, pollUnits);
}

bool EngineChipLink::PostPage(uint8_t code, const EngineLink::StreamCommand& command) {
  // The size is checked before anything is posted, so on false the held instructions are as they
  // were and the caller can write the page another way.
  if (command.payload.size() > wire::kMaxPayload) return false;
  PostHeld(true);
  // The page's commands and those of the pages behind it stay in flight together: the line
  // carries the next page while this one is loaded and written.
  PostCommand(code, command.payload, command.clockedUs, {{}, true, true});
  return true;
}

bool EngineChipLink::StreamIspWrites(std::span<const StreamedIsp> perUnit, uint32_t first,
                                     uint32_t count, std::span<const uint8_t> data,
                                     std::span<const IspInstruction> commit, uint32_t limitUs) {
  assert(!commit.empty() && "a page write without its commit");
  // Unlike a read, a write of no steps returns false. Testing count first also keeps the
  // subtraction from wrapping.
  if (count == 0 || first + count - 1 > UINT16_MAX) return false;
  std::vector<IspRow> rows;
  for (const StreamedIsp& step : perUnit) {
    IspRow row = IspStepRow(step);
    // PostPage expects no answer bytes, so a read flag left on would make TakeOne refuse the
    // answer as malformed.
    row.flags = WriteFlags(row.flags);
    rows.push_back(row);
  }
  std::vector<IspRow> tail;
  for (const IspInstruction& instruction : commit) tail.push_back({0, instruction.bytes});
  // The wait sits on the last commit instruction, so polling starts once the whole commit has been
  // sent.
  tail.back().flags |= wire::kRowWait;
  const StreamSpec stream{static_cast<uint16_t>(first), static_cast<uint16_t>(count),
                          PollsFor(limitUs)};
  return PostPage(wire::kCmdIspStream, engine_.IspStreamCommand(stream, rows, tail, data));
}

// Works as StreamIspWrites does, with frames as the commit. The wait is counted in samples of a
// fixed length, so its limit does not depend on the clock set.
bool EngineChipLink::StreamHvWrites(std::span<const StreamedHv> perUnit, uint32_t first,
                                    uint32_t count, std::span<const uint8_t> data,
                                    std::span<const HvFrame> commit, uint32_t limitUs) {
  assert(!commit.empty() && "a page write without its commit");
  if (count == 0 || first + count - 1 > UINT16_MAX) return false;
  std::vector<HvRow> rows;
  for (const StreamedHv& step : perUnit) {
    HvRow row = HvStepRow(step);
    row.flags = WriteFlags(row.flags);
    rows.push_back(row);
  }
  std::vector<HvRow> tail;
  for (const HvFrame& frame : commit) tail.push_back({0, frame.sdi, frame.sii});
  tail.back().flags |= wire::kRowWait;
  const StreamSpec stream{static_cast<uint16_t>(first), static_cast<uint16_t>(count),
                          WaitLimit(limitUs, wire::kHvWaitSampleUs)};
  return PostPage(wire::kCmdHvStream, engine_.HvStreamCommand(stream, rows, tail, data));
}

void EngineChipLink::UseTargetClock(uint32_t hz) {
  if (highVoltage_) return;
  if (hz == 0) hz = kUnknownClockHz;
  // At 1 MHz a phase covers 2 cycles, or 2 us; at 12 MHz it covers 3, or 0.25 us. The division
  // rounds down, and the added unit keeps the phase longer than that.
  const uint64_t cycles = hz >= kFastClockHz ? 3 : 2;
  // Over that many cycles: one unit more than the exact value.
  const uint64_t units = cycles * kUnitsPerSecond / hz + 1;
  // Held and posted commands had their times worked out for the old clock, so they finish before
  // it changes.
  Flush();
  // A very slow chip clock would overflow the 16-bit half period, so it is capped at 65535 units.
  engine_.SetClock(static_cast<uint16_t>(std::min<uint64_t>(units, UINT16_MAX)));
}

}  // namespace tinyburn
