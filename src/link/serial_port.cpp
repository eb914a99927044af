// placeholder until the link is written
#include "link/serial_port.h"

namespace tinyburn {
termios savedSettings{};
std::array<uint8_t, kReceiveBufferSize> receiveBuffer{};
uint32_t receiveCount = 0;
uint32_t receivePosition = 0;
void ConfigurePort(int32_t) {}
void RestorePort(int32_t) {}
}  // namespace tinyburn
