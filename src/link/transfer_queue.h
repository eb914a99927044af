// SPDX-License-Identifier: GPL-3.0-or-later
// Several ready-made transfers handed to the port ahead of their answers, so that the line
// stays busy while the answers of the earlier ones are on their way back.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "link/pin_stream.h"

namespace tinyburn {

// Answers outstanding at most. A USB converter holds answers for up to its 16 ms latency timer;
// the line moves 10473 bytes a second, so 16 ms is 168 bytes, which carry 21 answers in the
// sparsest transfers a run sends ahead (8 answers per 64 bytes of an ISP read instruction).
// 128 answers are about six such periods (1024 bytes ahead, 98 ms of the line), which also
// covers a host that is slow to wake; and they are little next to the 1024-byte receive buffer
// and a tty's 4 KB input and output buffers, so no buffer overflows and writes seldom wait.
inline constexpr uint32_t kAnswerWindowReplies = 128;

class TransferQueue {
 public:
  explicit TransferQueue(int32_t port, uint32_t windowReplies = kAnswerWindowReplies);
  TransferQueue(const TransferQueue&) = delete;
  TransferQueue& operator=(const TransferQueue&) = delete;

  // Queues a transfer behind the others. It goes to the port once the answers outstanding
  // ahead of it leave room in the window for its own.
  void Append(const PinStream& stream);
  // The next answer, in the order of the requests; every transfer that then fits in the window
  // is handed to the port first, all of them with one write. Ends the run with "Timeout
  // waiting for Byte" when no answer comes.
  uint8_t NextReply();
  void TakeReplies(std::span<uint8_t> replies);

 private:
  // Tells the receive path which of the answers outstanding are worth waking up for.
  void AwaitDue();
  void SendWhatFits();
  void SendUpTo(size_t transfers);

  int32_t port_;
  uint32_t window_;
  std::vector<uint8_t> bytes_;            // every queued byte in order
  std::vector<uint64_t> transferEnds_;    // where each transfer's bytes end
  std::vector<uint64_t> requestsUpTo_;    // reply requests up to the end of each transfer
  std::vector<uint64_t> requestOffsets_;  // where each reply request is
  size_t sentTransfers_ = 0;
  uint64_t sentBytes_ = 0;
  uint64_t taken_ = 0;
};

}  // namespace tinyburn
