// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/page_buffer.h"

namespace tinysim {

void PageBuffer::Clear() {
  bytes_.fill(kErased);
  lowLoaded_.fill(false);
}

void PageBuffer::Load(uint32_t wordInPage, bool high, uint8_t value) {
  uint32_t word = wordInPage % kPageWords;
  // The low byte comes first: word 17, high, lands in byte 3; loading 0xF0 then 0x3C leaves 0x30.
  bytes_[2 * word + (high ? 1 : 0)] &= value;
  if (!high) lowLoaded_[word] = true;
}

}  // namespace tinysim
