// SPDX-License-Identifier: GPL-3.0-or-later
// The chip link over our adapter's engine: whole instructions and frames per command, which the
// firmware clocks itself. Sends that bring nothing back are held and go out with the next
// command that does, so a page's loads and its write cross the line together.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

#include "chip/chip_link.h"
#include "link/engine_link.h"

namespace tinyburn {

class EngineChipLink final : public ChipLink {
 public:
  // High voltage clocks the target through SCI itself: that goes at the firmware's fastest rate
  // from the start.
  EngineChipLink(EngineLink& engine, SerialLink& line, bool highVoltage);

  uint8_t SendIsp(const IspInstruction& instruction) override;
  uint8_t SendHvFrames(std::span<const HvFrame> frames) override;
  void SendHvFramesAhead(std::span<const HvFrame> frames) override;
  void QueueIsp(const IspInstruction& instruction) override;
  void QueueHvFrames(std::span<const HvFrame> frames) override;
  uint8_t TakeIspAnswer() override;
  uint8_t TakeHvAnswer() override;
  void AwaitReady(ReadySignal signal, uint32_t limitUs, bool showProgress) override;
  void WaitIspReady() override;
  void PauseAfterSent(uint32_t pauseUs) override;
  void Settle() override;
  void UseTargetClock(uint32_t hz) override;
  bool StreamIspReads(std::span<const StreamedIsp> perUnit, uint32_t first, uint32_t count,
                      std::span<uint8_t> answers) override;
  bool StreamHvReads(std::span<const StreamedHv> perUnit, uint32_t first, uint32_t count,
                     std::span<uint8_t> answers) override;
  bool StreamIspWrites(std::span<const StreamedIsp> perUnit, uint32_t first, uint32_t count,
                       std::span<const uint8_t> data, std::span<const IspInstruction> commit,
                       uint32_t limitUs) override;
  bool StreamHvWrites(std::span<const StreamedHv> perUnit, uint32_t first, uint32_t count,
                      std::span<const uint8_t> data, std::span<const HvFrame> commit,
                      uint32_t limitUs) override;

 private:
  // One command posted; `keep` tells for each byte of its answer data whether a caller wants it.
  // A command whose wait may run out reports it instead of ending the run.
  struct Posted {
    std::vector<bool> keep;
    bool waits = false;
    // A wait whose running out ends the run when its answer is taken.
    bool waitsBehind = false;
  };
  // Posts the held sends as commands while the firmware has room for them; with `all`, takes
  // answers to make room until every one is posted.
  void PostHeld(bool all);
  void PostCommand(uint8_t code, std::span<const uint8_t> payload, uint32_t clockedUs,
                   Posted posted);
  // False when the command's wait ran out.
  bool TakeOne();
  // Everything held is posted and answered; false when a wait ran out.
  bool Flush();
  uint8_t TakeAnswer();
  // A read of `count` steps from `first` as stream commands of a few hundred steps each, made
  // by `command`, with their answers in `answers`.
  void ReadInPieces(uint8_t code, uint32_t first, uint32_t count, std::span<uint8_t> answers,
                    const std::function<EngineLink::StreamCommand(const StreamSpec&)>& command);
  void Hold(std::span<const HvFrame> frames, bool keep);
  // Clocks what is held, then waits until the target is ready, up to `limitUs`; false when it
  // still was not.
  // With `behind`, the wait's answer is left for later: the firmware runs commands in order, so
  // nothing sent next reaches the target before it is ready, and a wait that ran out ends the
  // run when its answer is taken.
  bool ClockWithWait(ReadySignal signal, uint32_t limitUs, bool behind = false);
  // Ready polls enough to last `limitUs` at the rate set, however closely the firmware clocks
  // them.
  uint16_t PollsFor(uint32_t limitUs) const;
  // Posts a page's stream command behind everything held; its wait runs on behind what comes
  // next. False, with nothing posted, for a page too large for one command.
  bool PostPage(uint8_t code, const EngineLink::StreamCommand& command);

  EngineLink& engine_;
  SerialLink& line_;
  bool highVoltage_;
  uint16_t hvWaitLimit_ = 1;
  uint32_t hvWaitUs_ = 0;
  bool hvWaitBehind_ = false;
  // Instructions or frames not yet posted, with whether their answer is wanted.
  std::vector<std::array<uint8_t, 4>> heldIsp_;
  std::vector<HvRow> heldHv_;
  std::vector<bool> heldKeep_;
  std::deque<Posted> posted_;
  std::deque<uint8_t> answers_;
};

}  // namespace tinyburn
