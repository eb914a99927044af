// SPDX-License-Identifier: GPL-3.0-or-later
// The page buffers in front of the flash and the EEPROM, and the page each fills.
#pragma once

#include <cstdint>
#include <vector>

namespace tinysim {

// What an erased flash or EEPROM cell, and an empty cell of a buffer, reads.
inline constexpr uint8_t kErased = 0xFF;

// All erased at entry and after each page write. Offsets wrap at the page size, as the chip
// decodes only the page's offset bits. The flash's buffer is loaded by words, the EEPROM's by
// bytes.
class PageBuffer {
 public:
  explicit PageBuffer(uint32_t pageWords) : bytes_(2 * pageWords), loaded_(2 * pageWords) {
    Clear();
  }
  static PageBuffer OfBytes(uint32_t pageBytes) { return PageBuffer(pageBytes / 2); }
  void Clear();
  // Reloading a byte ANDs into it, as a cell of the buffer cannot be set back to 1.
  void Load(uint32_t wordInPage, bool high, uint8_t value) {
    LoadByte(2 * (wordInPage % Words()) + (high ? 1 : 0), value);
  }
  void LoadByte(uint32_t byteInPage, uint8_t value);
  bool LowLoaded(uint32_t wordInPage) const { return Loaded(2 * (wordInPage % Words())); }
  bool Loaded(uint32_t byteInPage) const { return loaded_[byteInPage % bytes_.size()]; }
  uint8_t Byte(uint32_t byteInPage) const { return bytes_[byteInPage % bytes_.size()]; }
  uint32_t Words() const { return static_cast<uint32_t>(bytes_.size() / 2); }
  uint32_t Bytes() const { return static_cast<uint32_t>(bytes_.size()); }

 private:
  std::vector<uint8_t> bytes_;
  std::vector<bool> loaded_;
};

}  // namespace tinysim
