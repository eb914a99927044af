// SPDX-License-Identifier: GPL-3.0-or-later
// The operation driver: everything a run does on the target.
#pragma once

#include <cstdint>

namespace tinyburn {

void RunOperations(int32_t port);

}  // namespace tinyburn
