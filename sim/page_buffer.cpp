// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/page_buffer.h"

#include <algorithm>

namespace tinysim {

void PageBuffer::Clear() {
  std::fill(bytes_.begin(), bytes_.end(), kErased);
  std::fill(lowLoaded_.begin(), lowLoaded_.end(), false);
}

void PageBuffer::Load(uint32_t wordInPage, bool high, uint8_t value) {
  uint32_t word = wordInPage % pageWords_;
  bytes_[2 * word + (high ? 1 : 0)] &= value;
  if (!high) lowLoaded_[word] = true;
}

}  // namespace tinysim
