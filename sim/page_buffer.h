// SPDX-License-Identifier: GPL-3.0-or-later
// The page buffer in front of the flash, and the page it fills.
#pragma once

#include <array>
#include <cstdint>

namespace tinysim {

// Both chips write their flash in pages of this many words.
inline constexpr uint32_t kPageWords = 16;
inline constexpr uint32_t kPageBytes = 2 * kPageWords;
// What an erased flash cell, and an empty cell of the buffer, reads.
inline constexpr uint8_t kErased = 0xFF;

// All erased at entry and after each page write.
class PageBuffer {
 public:
  PageBuffer() { Clear(); }
  void Clear();
  // Reloading a byte ANDs into it, as a cell of the buffer cannot be set back to 1.
  void Load(uint32_t wordInPage, bool high, uint8_t value);
  bool LowLoaded(uint32_t wordInPage) const { return lowLoaded_[wordInPage % kPageWords]; }
  uint8_t Byte(uint32_t byteInPage) const { return bytes_[byteInPage % kPageBytes]; }

 private:
  std::array<uint8_t, kPageBytes> bytes_{};
  std::array<bool, kPageWords> lowLoaded_{};
};

}  // namespace tinysim
