// SPDX-License-Identifier: GPL-3.0-or-later
// The chip link over the pin-state byte stream: every clock edge of the target is a byte on
// the port, and the adapter answers the ones that ask for a reply.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "chip/chip_link.h"
#include "link/transfer_queue.h"

namespace tinyburn {

class PinStreamLink final : public ChipLink {
 public:
  explicit PinStreamLink(int32_t port);
  ~PinStreamLink() override;
  PinStreamLink(const PinStreamLink&) = delete;
  PinStreamLink& operator=(const PinStreamLink&) = delete;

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

 private:
  TransferQueue& Queue();
  // A queue whose answers are all taken is done with: what follows goes straight to the port.
  void AnswerTaken();
  bool TargetReady(ReadySignal signal);

  int32_t port_;
  std::unique_ptr<TransferQueue> queue_;
  uint32_t queuedAnswers_ = 0;
  // Answers of frames sent ahead, dropped by the next ready poll.
  uint32_t repliesAhead_ = 0;
};

}  // namespace tinyburn
