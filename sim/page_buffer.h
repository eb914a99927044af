// SPDX-License-Identifier: GPL-3.0-or-later
// The page buffer in front of the flash, and the page it fills.
#pragma once

#include <cstdint>
#include <vector>

namespace tinysim {

// What an erased flash cell, and an empty cell of the buffer, reads.
inline constexpr uint8_t kErased = 0xFF;

// All erased at entry and after each page write. Word offsets wrap at the chip's page size, as
// the chip decodes only the page's offset bits.
class PageBuffer {
 public:
  explicit PageBuffer(uint32_t pageWords)
      : pageWords_(pageWords), bytes_(2 * pageWords), lowLoaded_(pageWords) {
    Clear();
  }
  void Clear();
  // Reloading a byte ANDs into it, as a cell of the buffer cannot be set back to 1.
  void Load(uint32_t wordInPage, bool high, uint8_t value);
  bool LowLoaded(uint32_t wordInPage) const { return lowLoaded_[wordInPage % pageWords_]; }
  uint8_t Byte(uint32_t byteInPage) const { return bytes_[byteInPage % bytes_.size()]; }
  uint32_t Words() const { return pageWords_; }

 private:
  uint32_t pageWords_;
  std::vector<uint8_t> bytes_;
  std::vector<bool> lowLoaded_;
};

}  // namespace tinysim
