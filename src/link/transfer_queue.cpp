// SPDX-License-Identifier: GPL-3.0-or-later
#include "link/transfer_queue.h"

#include <cassert>

#include "link/serial_port.h"

namespace tinyburn {

TransferQueue::TransferQueue(int32_t port, uint32_t windowReplies)
    : port_(port), window_(windowReplies) {}

void TransferQueue::Append(const PinStream& stream) {
  for (const uint8_t byte : stream.Filled()) {
    if ((byte & kReplyRequest) != 0) requestOffsets_.push_back(bytes_.size());
    bytes_.push_back(byte);
  }
  transferEnds_.push_back(bytes_.size());
  requestsUpTo_.push_back(requestOffsets_.size());
}

uint8_t TransferQueue::NextReply() {
  // Waiting for an answer that nothing asked for would only end in the time-out.
  assert(taken_ < requestOffsets_.size() && "no answer was asked for");
  if (taken_ >= requestOffsets_.size()) return 0;
  SendWhatFits();
  if (receivePosition == receiveCount) AwaitDue();
  const uint8_t reply = ReceiveByte(port_);
  NoteBytesBehindAnswer(port_, static_cast<uint32_t>(sentBytes_ - requestOffsets_[taken_] - 1));
  ++taken_;
  return reply;
}

void TransferQueue::TakeReplies(std::span<uint8_t> replies) {
  for (uint8_t& reply : replies) reply = NextReply();
}

void TransferQueue::AwaitDue() {
  const uint64_t outstanding = requestsUpTo_[sentTransfers_ - 1] - taken_;
  // While transfers wait their turn, half the window is left on the line as the rest is taken,
  // so that the line never runs dry while the host wakes up and refills it.
  const uint64_t kept = sentTransfers_ < transferEnds_.size() ? window_ / 2 : 0;
  const uint64_t awaited = outstanding > kept ? outstanding - kept : 1;
  const uint64_t last = requestOffsets_[taken_ + awaited - 1];
  AwaitReplies(port_, static_cast<uint32_t>(awaited), static_cast<uint32_t>(sentBytes_ - last - 1));
}

void TransferQueue::SendWhatFits() {
  size_t end = sentTransfers_;
  while (end < transferEnds_.size()) {
    const uint64_t outstanding = requestsUpTo_[end] - taken_;
    // A transfer with more answers than the window goes out alone, once nothing is outstanding.
    const bool lineIdle = end == 0 || requestsUpTo_[end - 1] == taken_;
    if (outstanding > window_ && !lineIdle) break;
    ++end;
  }
  SendUpTo(end);
}

void TransferQueue::SendUpTo(size_t transfers) {
  if (transfers <= sentTransfers_) return;
  const uint64_t end = transferEnds_[transfers - 1];
  SendBytes(port_, std::span(bytes_).subspan(sentBytes_, end - sentBytes_));
  sentTransfers_ = transfers;
  sentBytes_ = end;
}

}  // namespace tinyburn
