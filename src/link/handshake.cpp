// SPDX-License-Identifier: GPL-3.0-or-later
#include "link/handshake.h"

#include <array>
#include <span>

#include "adapter/wire.h"

namespace tinyburn {

namespace {

// 20 bits in all: random answer bits match them all with odds of 1 in 2^20, and a fixed
// reading cannot, since the marks differ.
bool CarriesMark(uint8_t answer, uint8_t mark) { return (answer & wire::kMarkBits) == mark; }

}  // namespace

bool AdapterIsOurs(SerialLink& link) {
  if (!CarriesMark(link.ProbeAnswer(), wire::kMarks[0])) return false;
  link.SendBytes(std::span(wire::kHandshake));
  // The last byte asks for the last answer.
  link.AwaitReplies(wire::kHandshakeLength, 0);
  bool matched = true;
  // Every answer is taken, also after a mismatch, so that none is left for the plain stream.
  for (uint32_t i = 0; i < wire::kHandshakeLength; ++i) {
    matched = CarriesMark(link.ReceiveByte(), wire::kMarks[i + 1]) && matched;
  }
  return matched;
}

}  // namespace tinyburn
