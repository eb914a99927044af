// SPDX-License-Identifier: GPL-3.0-or-later
// The simulator's decoding of host byte streams. The first two bytes of the input choose the
// chip, the fault and the pace of the line; the rest are host bytes, at that pace, with the
// settling time a host leaves after each control message.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "sim/config.h"
#include "sim/device.h"

namespace {

using tinysim::FaultKind;

// The faults that act on the device itself; the line faults live in the pseudo-terminal server.
constexpr std::array kDeviceFaults = {
    FaultKind::kNone,      FaultKind::kSilent,    FaultKind::kEcho,     FaultKind::kDoubleAnswer,
    FaultKind::kStaysBusy, FaultKind::kSignature, FaultKind::kNoTarget, FaultKind::kNone};
constexpr size_t kHeaderBytes = 2;
constexpr double kPaceStepS = 10e-6;
constexpr double kControlSettleS = 0.025;
constexpr uint8_t kControlFlag = 0x02;
// An echo and a double answer together.
constexpr size_t kMostAnswersPerByte = 3;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeaderBytes) return 0;
  tinysim::Config config;
  config.chip = (data[0] & 0x01) != 0 ? tinysim::ChipKind::kTiny2313 : tinysim::ChipKind::kTiny13;
  config.fault.kind = kDeviceFaults[(data[0] >> 1) % kDeviceFaults.size()];
  config.fault.signature = {0x1E, 0x90, 0x0A};
  config.noiseSeed = data[0] >> 4;
  const double pace = kPaceStepS * (1 + data[1]);

  tinysim::Device device(config);
  const size_t flashBytes = device.Flash().size();
  std::vector<uint8_t> answers;
  double time = 0;
  for (size_t i = kHeaderBytes; i < size; ++i) {
    answers.clear();
    device.Receive(data[i], time, answers);
    if (answers.size() > kMostAnswersPerByte) std::abort();
    time += pace;
    if ((data[i] & kControlFlag) != 0) time += kControlSettleS;
  }
  if (device.Flash().size() != flashBytes) std::abort();
  // The trace texts are built from the events.
  device.Violations();
  return 0;
}
