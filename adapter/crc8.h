/* SPDX-License-Identifier: GPL-3.0-or-later */
/* The engine frames' CRC-8: polynomial x^8 + x^2 + x + 1 (0x07), initial value 0x00, no
   reflection, no final XOR; "123456789" gives 0xF4. Bitwise: the firmware's flash is small,
   and a byte takes well under its time on the wire. Shared by the firmware and the host. */
#ifndef TINYBURN_ADAPTER_CRC8_H
#define TINYBURN_ADAPTER_CRC8_H

#include <stddef.h>
#include <stdint.h>

namespace tinyburn {
namespace wire {

constexpr uint8_t kCrcPolynomial = 0x07;
constexpr uint8_t kCrcInitial = 0x00;

constexpr uint8_t Crc8Step(uint8_t crc, uint8_t byte) {
  crc = static_cast<uint8_t>(crc ^ byte);
  for (uint8_t bit = 0; bit < 8; ++bit) {
    crc = (crc & 0x80) ? static_cast<uint8_t>((crc << 1) ^ kCrcPolynomial)
                       : static_cast<uint8_t>(crc << 1);
  }
  return crc;
}

inline uint8_t Crc8(const uint8_t* bytes, size_t count, uint8_t crc = kCrcInitial) {
  for (size_t i = 0; i < count; ++i) crc = Crc8Step(crc, bytes[i]);
  return crc;
}

}  // namespace wire
}  // namespace tinyburn

#endif
