// SPDX-License-Identifier: GPL-3.0-or-later
#include "chip/flash.h"

#include <algorithm>
#include <array>

#include "chip/config_bytes.h"
#include "chip/erased_byte.h"
#include "chip/instruction.h"
#include "chip/progress.h"
#include "chip/protocol.h"
#include "host/interrupt.h"
#include "link/pin_stream.h"
#include "link/transfer_queue.h"

namespace tinyburn {
namespace {

// A page write takes 4.5 ms; a target still busy after this is taken as one that never ends.
constexpr uint32_t kHvPageLimitUs = 10000;

constexpr HvFrame kHvReadFlashCommand{kHvCommandReadFlash, kSiiLoadCommand, false};
constexpr HvFrame kHvWriteFlashCommand{kHvCommandWriteFlash, kSiiLoadCommand, false};

uint8_t AddressLow(uint32_t word) { return static_cast<uint8_t>(word & 0xFF); }
uint8_t AddressHigh(uint32_t word) { return static_cast<uint8_t>(word >> 8); }

// The instructions for one word are built apart from their sending, so that a read can hand
// several words' transfers to the port together.

std::array<IspInstruction, 2> IspReadWord(uint32_t word) {
  return {{{{kIspReadFlashLow, AddressHigh(word), AddressLow(word), 0x00}, true},
           {{kIspReadFlashHigh, AddressHigh(word), AddressLow(word), 0x00}, true}}};
}

// The high address byte goes out for every word, so that no word depends on the one read
// before it; the low byte's read frame is sent twice on purpose.
std::array<HvFrame, 7> HvReadWord(uint32_t word) {
  return {{{AddressLow(word), kSiiLoadAddressLow, false},
           {AddressHigh(word), kSiiLoadAddressHigh, false},
           {0x00, kSiiReadLow, false},
           {0x00, kSiiReadLow, false},
           {0x00, kSiiIdleLow, true},
           {0x00, kSiiReadHigh, false},
           {0x00, kSiiIdleHigh, true}}};
}

// Byte 3 carries the whole low address byte: the chip takes the word in the page from its low
// bits and ignores the rest, whatever its page size.
std::array<IspInstruction, 2> IspLoadWord(uint32_t word, uint8_t low, uint8_t high) {
  return {{{{kIspLoadPageLow, 0x00, AddressLow(word), low}, false},
           {{kIspLoadPageHigh, 0x00, AddressLow(word), high}, false}}};
}

IspInstruction IspCommitPage(uint32_t word) {
  return {{kIspWritePage, AddressHigh(word), AddressLow(word), 0x00}, false};
}

// The whole low address byte goes out: its bits above the word in the page, with the high
// byte of the commit, name the page written.
std::array<HvFrame, 5> HvLoadWord(uint32_t word, uint8_t low, uint8_t high) {
  return {{{AddressLow(word), kSiiLoadAddressLow, false},
           {low, kSiiLoadDataLow, false},
           {high, kSiiLoadDataHigh, false},
           {0x00, kSiiLatchData, false},
           {0x00, kSiiIdleHigh, false}}};
}

// The low byte is latched on its own before the high byte is loaded.
std::array<HvFrame, 7> HvLoadWordInHalves(uint32_t word, uint8_t low, uint8_t high) {
  return {{{AddressLow(word), kSiiLoadAddressLow, false},
           {low, kSiiLoadDataLow, false},
           {0x00, kSiiLatchLow, false},
           {0x00, kSiiIdleLow, false},
           {high, kSiiLoadDataHigh, false},
           {0x00, kSiiLatchData, false},
           {0x00, kSiiIdleHigh, false}}};
}

void SendHvLoadWord(int32_t port, HvPageLoad form, uint32_t word, uint8_t low, uint8_t high) {
  if (form == HvPageLoad::kSevenFrames) {
    SendHvFrames(port, HvLoadWordInHalves(word, low, high));
  } else {
    SendHvFrames(port, HvLoadWord(word, low, high));
  }
}

// SDO of the last frame is read and dropped; the ready level is polled after it.
std::array<HvFrame, 3> HvCommitPage(uint32_t word) {
  return {{{AddressHigh(word), kSiiLoadAddressHigh, false},
           {0x00, kSiiWriteLow, false},
           {0x00, kSiiIdleLow, true}}};
}

void HvCommitAndWait(int32_t port, uint32_t word) {
  // The last frame's answers are taken with the first ready poll, which goes out right behind
  // it: waiting for them first would cost a round trip through the adapter for each page.
  SendHvFramesAhead(port, HvCommitPage(word));
  WaitReadyWithin(port, kHvPageLimitUs, kHvFrameReplies);
}

// One past the last byte to write: trailing erased bytes up to lastByte are left out, and an
// odd length grows to a whole word.
uint32_t WriteLength(uint32_t lastByte, std::span<const uint8_t> image) {
  if (image.empty()) return 0;
  uint32_t length = std::min<uint64_t>(lastByte, image.size() - 1) + 1;
  while (length > 0 && image[length - 1] == kErasedByte) --length;
  if (length % 2 != 0) ++length;
  return length;
}

}  // namespace

void ReadFlash(int32_t port, uint32_t firstWord, uint32_t lastWord, std::span<uint8_t> buffer) {
  if (parallelMode) SendHvFrames(port, {&kHvReadFlashCommand, 1});
  // Words that do not fit in the buffer are not read.
  if (buffer.size() < 2) return;
  const uint64_t endWord = std::min<uint64_t>(uint64_t{lastWord} + 1, buffer.size() / 2);
  if (firstWord >= endWord) return;

  // The same transfers as word by word, but the words ahead go out while the answers of the
  // words behind come in: no word waits for a round trip through the adapter.
  TransferQueue queue(port);
  for (uint64_t w = firstWord; w < endWord; ++w) {
    const auto word = static_cast<uint32_t>(w);
    if (parallelMode) {
      QueueHvFrames(queue, HvReadWord(word));
    } else {
      for (const IspInstruction& instruction : IspReadWord(word)) QueueIsp(queue, instruction);
    }
  }
  const auto total = static_cast<uint32_t>(2 * (endWord - firstWord));
  ReportProgress(0, total);
  for (uint64_t w = firstWord; w < endWord; ++w) {
    // Both protocols answer the low byte first; a high-voltage word has two frames that read.
    for (uint64_t i = 2 * w; i < 2 * w + 2; ++i) {
      buffer[i] = parallelMode ? TakeHvAnswer(queue) : TakeIspAnswer(queue);
    }
    ReportProgress(static_cast<uint32_t>(2 * (w + 1 - firstWord)), total);
  }
}

void WriteFlash(int32_t port, const ChipRow& chip, uint32_t lastByte,
                std::span<const uint8_t> image) {
  // The last word of a page has the byte address i with i AND (page bytes - 1) = page bytes - 2.
  const uint32_t pageBytes = 2 * chip.pageWords;
  const uint32_t length = WriteLength(lastByte, image);
  if (length == 0) return;
  if (parallelMode) SendHvFrames(port, {&kHvWriteFlashCommand, 1});
  ReportProgress(0, length);
  for (uint32_t i = 0; i < length; i += 2) {
    const uint32_t word = i / 2;
    const uint8_t low = image[i];
    // The high byte of a last word at the very end of the image lies outside it: erased.
    const uint8_t high = i + 1 < image.size() ? image[i + 1] : kErasedByte;
    const bool commit = (i & (pageBytes - 1)) == pageBytes - 2 || i == length - 2;
    // A page being written keeps its power until the chip is done with it.
    const InterruptHold hold(commit);
    if (parallelMode) {
      SendHvLoadWord(port, chip.hvPageLoad, word, low, high);
      if (commit) {
        HvCommitAndWait(port, word);
      }
    } else {
      for (const IspInstruction& instruction : IspLoadWord(word, low, high)) {
        SendIsp(port, instruction);
      }
      if (commit) {
        SendIsp(port, IspCommitPage(word));
        WaitReady(port);
      }
    }
    ReportProgress(i + 2, length);
  }
}

}  // namespace tinyburn
