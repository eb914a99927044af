// SPDX-License-Identifier: GPL-3.0-or-later
#include "chip/protocol.h"

namespace tinyburn {
bool parallelMode = false;
}  // namespace tinyburn
