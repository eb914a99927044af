#include "chip/protocol.h"

namespace tinyburn {
bool parallelMode = false;
}  // namespace tinyburn
