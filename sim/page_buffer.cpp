// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/page_buffer.h"

#include <algorithm>

namespace tinysim {

void PageBuffer::Clear() {
  std::fill(bytes_.begin(), bytes_.end(), kErased);
  std::fill(loaded_.begin(), loaded_.end(), false);
}

void PageBuffer::LoadByte(uint32_t byteInPage, uint8_t value) {
  const uint32_t at = byteInPage % Bytes();
  // Loading 0xF0 and then 0x3C leaves 0x30.
  bytes_[at] &= value;
  // Tells a loaded 0xFF from an untouched cell, which reads the same.
  loaded_[at] = true;
}

}  // namespace tinysim
