// SPDX-License-Identifier: GPL-3.0-or-later
// The operation driver: everything a run does on the target.
#pragma once

#include <cstdint>

namespace tinyburn {

// Returns whether every requested operation was carried out, every verify found the flash
// equal to the file and every erased test found it erased; every fatal error ends the process
// inside.
bool RunOperations(int32_t port);

}  // namespace tinyburn
