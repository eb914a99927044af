// SPDX-License-Identifier: GPL-3.0-or-later
// The value of an erased flash byte, shared by the flash access, the image files and the driver.
#pragma once

#include <cstdint>

namespace tinyburn {

// Images are padded with it where a file gives nothing, trailing ones need not be written, and
// a flash that holds nothing else is empty.
inline constexpr uint8_t kErasedByte = 0xFF;

}  // namespace tinyburn
