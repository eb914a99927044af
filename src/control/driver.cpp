// placeholder until the driver is written
#include "control/driver.h"

namespace tinyburn {
void RunOperations(int32_t) {}
}  // namespace tinyburn
