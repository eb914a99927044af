// SPDX-License-Identifier: GPL-3.0-or-later
// How the chip operations reach the target: ISP instructions and high-voltage frames sent and
// answered, reads queued ahead, and the waits for a target that is busy. The operations decide
// what to send; a link decides how it crosses to the target.
#pragma once

#include <cstdint>
#include <span>

#include "chip/instruction.h"

namespace tinyburn {

// What tells that the target is done: the Poll RDY/BSY instruction, or SDO sampled between
// high-voltage frames.
enum class ReadySignal : uint8_t { kIspPoll, kHvSdo };

// One instruction of a read or a page load that is the same at every address but for the
// address and the data: with `address`, bytes 2 and 3 are masks that the address is ANDed into;
// with `data`, byte 4 is the unit's next data byte.
struct StreamedIsp {
  IspInstruction instruction;
  bool address = false;
  bool data = false;
};
// One frame of such a read or load: its SDI is the address's low or high byte, the unit's next
// data byte, or stays as it is. With `onHighChange` the frame goes out for the first unit and
// then only where the address's high byte differs from the unit before.
enum class AddressByte : uint8_t { kNone, kLow, kHigh };
struct StreamedHv {
  HvFrame frame;
  AddressByte address = AddressByte::kNone;
  bool data = false;
  bool onHighChange = false;
};

class ChipLink {
 public:
  virtual ~ChipLink() = default;

  // At once, answered before the call returns: byte 4 of a receiving instruction (else 0), the
  // SDO byte of the last frame that reads back (else 0).
  virtual uint8_t SendIsp(const IspInstruction& instruction) = 0;
  virtual uint8_t SendHvFrames(std::span<const HvFrame> frames) = 0;
  // Sent without waiting for the answers, which the next AwaitReady drops: a write's last
  // frames and the first ready poll share one round trip.
  virtual void SendHvFramesAhead(std::span<const HvFrame> frames) = 0;

  // Queued for a caller that takes several answers together, in the order queued.
  virtual void QueueIsp(const IspInstruction& instruction) = 0;
  virtual void QueueHvFrames(std::span<const HvFrame> frames) = 0;
  virtual uint8_t TakeIspAnswer() = 0;
  virtual uint8_t TakeHvAnswer() = 0;

  // Polls until the target is ready; ends the run when it still reports busy `limitUs` after
  // the last instruction has crossed. With `showProgress` the milliseconds waited are reported.
  virtual void AwaitReady(ReadySignal signal, uint32_t limitUs, bool showProgress) = 0;
  // ISP: polls back to back until ready; ends the run after the poll limit. Here, and in an
  // AwaitReady without progress, a link may let the wait run on behind what is sent next, as
  // long as nothing reaches the target before it is ready.
  virtual void WaitIspReady() = 0;
  // Returns once everything sent has been answered and checked: a link that lets the waits of
  // page writes run on behind the next pages' loads reports here, at the latest, one that ran
  // out.
  virtual void Settle() {}
  // Returns once `pauseUs` have passed after everything sent has crossed.
  virtual void PauseAfterSent(uint32_t pauseUs) = 0;
  // Reads `count` units from address `first`, each by `perUnit` with its address put in, and
  // leaves the answers of the reading ones in `answers`, in order. False, with nothing sent, for
  // a link that cannot have the adapter step through the addresses itself.
  virtual bool StreamIspReads(std::span<const StreamedIsp> /*perUnit*/, uint32_t /*first*/,
                              uint32_t /*count*/, std::span<uint8_t> /*answers*/) {
    return false;
  }
  virtual bool StreamHvReads(std::span<const StreamedHv> /*perUnit*/, uint32_t /*first*/,
                             uint32_t /*count*/, std::span<uint8_t> /*answers*/) {
    return false;
  }
  // One page in one go: `perUnit` for each of `count` units from address `first`, with the
  // address and the unit's bytes of `data` put in, then `commit` as it is, then the wait until
  // the target is ready, which may run on behind what is sent next and ends the run when the
  // target is still busy `limitUs` after the commit (at Settle at the latest). False, with
  // nothing sent, for a link that cannot.
  virtual bool StreamIspWrites(std::span<const StreamedIsp> /*perUnit*/, uint32_t /*first*/,
                               uint32_t /*count*/, std::span<const uint8_t> /*data*/,
                               std::span<const IspInstruction> /*commit*/, uint32_t /*limitUs*/) {
    return false;
  }
  virtual bool StreamHvWrites(std::span<const StreamedHv> /*perUnit*/, uint32_t /*first*/,
                              uint32_t /*count*/, std::span<const uint8_t> /*data*/,
                              std::span<const HvFrame> /*commit*/, uint32_t /*limitUs*/) {
    return false;
  }
  // The target's clock as its fuses tell, 0 where they do not: a link that sets the clock
  // rate itself goes as fast as the chip allows.
  virtual void UseTargetClock(uint32_t /*hz*/) {}
};

}  // namespace tinyburn
