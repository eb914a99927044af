#include "sim/device.h"

namespace tinysim {

// First cut: the adapter answers with seeded noise; the targets follow.
struct Device::State {
  Config config;
  std::vector<uint8_t> flash;
  std::vector<Event> events;
  uint64_t noise = 0;
};

Device::Device(const Config& config) : state_(std::make_unique<State>()) {
  state_->config = config;
  state_->flash.assign(config.chip == ChipKind::Tiny13 ? 1024 : 2048, 0xFF);
  state_->noise = config.noiseSeed;
}

Device::~Device() = default;

void Device::Receive(uint8_t byte, double time, std::vector<uint8_t>& answers) {
  if (byte & 0x02) {
    Event event{Event::Kind::Control, time, {}, 0, {}};
    event.bytes[0] = static_cast<uint8_t>((byte ^ 0x18) & ~0x02);
    state_->events.push_back(event);
    return;
  }
  if (byte & 0x01) {
    state_->noise = state_->noise * 6364136223846793005ULL + 1442695040888963407ULL;
    answers.push_back(static_cast<uint8_t>((state_->noise >> 33) & 0x9F));
  }
}

const std::vector<uint8_t>& Device::Flash() const { return state_->flash; }
uint8_t Device::LowFuse() const { return 0xFF; }
uint8_t Device::HighFuse() const { return 0xFF; }
uint8_t Device::LockBits() const { return 0xFF; }
const std::vector<Event>& Device::Events() const { return state_->events; }
std::vector<std::string> Device::Violations() const { return {}; }

}  // namespace tinysim
