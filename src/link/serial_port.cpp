// placeholder until the link is written
#include "link/serial_port.h"

namespace tinyburn {
void ConfigurePort(int32_t) {}
void RestorePort(int32_t) {}
}  // namespace tinyburn
