// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/device.h"

#include "adapter/wire.h"
#include "sim/target.h"

namespace tinysim {

namespace {

// Host bytes: a control byte is marked, and its value is the byte XOR kControlXor unmarked.
using tinyburn::wire::kControlFlag;
using tinyburn::wire::kControlXor;
using tinyburn::wire::kReplyRequest;

// Answer bytes: the two target outputs; every other bit is noise the host must ignore.
constexpr uint8_t kNoiseMask = static_cast<uint8_t>(~(kMisoLine | kSdoLine));

}  // namespace

struct Device::State {
  explicit State(const Config& config) : config(config), target(this->config) {
    noise = config.noiseSeed;
  }

  uint8_t Noise();
  bool Has(FaultKind kind) const { return config.fault.kind == kind; }

  Config config;
  Target target;
  uint64_t noise = 0;
};

// splitmix64: fast, and the same stream for the same seed on every machine.
uint8_t Device::State::Noise() {
  uint64_t z = (noise += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  return static_cast<uint8_t>(z >> 56) & kNoiseMask;
}

Device::Device(const Config& config) : state_(std::make_unique<State>(config)) {}

Device::~Device() = default;

void Device::Receive(uint8_t byte, Stamp when, std::vector<uint8_t>& answers) {
  State& s = *state_;
  if (s.Has(FaultKind::kEcho)) answers.push_back(byte);
  if (byte & kControlFlag) {
    s.target.Control(static_cast<uint8_t>((byte ^ kControlXor) & ~kControlFlag), when);
    return;
  }
  s.target.Pins(byte, when);
  if (!(byte & kReplyRequest) || s.Has(FaultKind::kSilent)) return;
  // A line that no chip drives reads low.
  const LineDrive drive = s.target.Outputs(when.latest);
  const uint8_t lines = drive.driven & drive.high;
  answers.push_back(lines | s.Noise());
  if (s.Has(FaultKind::kDoubleAnswer)) answers.push_back(lines | s.Noise());
}

const Chip& Device::ChipState() const { return state_->target.ChipState(); }
const std::vector<uint8_t>& Device::Flash() const { return state_->target.ChipState().Flash(); }
uint8_t Device::LowFuse() const { return state_->target.ChipState().Fuse(FuseByte::kLow); }
uint8_t Device::HighFuse() const { return state_->target.ChipState().Fuse(FuseByte::kHigh); }
uint8_t Device::ExtendedFuse() const {
  return state_->target.ChipState().Fuse(FuseByte::kExtended);
}
const std::vector<uint8_t>& Device::Eeprom() const { return state_->target.ChipState().Eeprom(); }
uint8_t Device::LockBits() const { return state_->target.ChipState().Lock(); }
const std::vector<Event>& Device::Events() const { return state_->target.Log().Events(); }
ClockPhases Device::Phases() const { return state_->target.Phases(); }
std::vector<std::string> Device::Violations() const { return state_->target.Log().Violations(); }

}  // namespace tinysim
