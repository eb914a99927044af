// SPDX-License-Identifier: GPL-3.0-or-later
#include "link/program_mode.h"

#include "adapter/wire.h"
#include "host/console.h"
#include "host/interrupt.h"
#include "link/engine_link.h"
#include "link/link_messages.h"
#include "link/pin_stream.h"
#include "link/serial_port.h"

namespace tinyburn {

namespace {

namespace msg = link_messages;

// Control values; what each one switches is the adapter's business, their order is ours.
constexpr uint8_t kControlReleased = wire::kControlReleased;  // also first step of ISP entry
constexpr uint8_t kControlEntry = wire::kControlIsp;    // ISP instructions, the HV clock pulses
constexpr uint8_t kControlHvStart = wire::kControlOff;  // first step of HV entry
constexpr uint8_t kControlHvReady = wire::kControlHighVoltage;  // HV instructions run here

constexpr uint32_t kControlSettleUs = 20000;
constexpr uint32_t kHvReadySettleUs = 10000;
constexpr uint32_t kReleasePauseUs = 20000;

// Programming Enable: AC 53 00 00; the target echoes 0x53 while the third byte goes out.
constexpr uint8_t kEnableFirst = 0xAC;
constexpr uint8_t kEnableEcho = 0x53;

// HV entry clocks the target six times on the HV clock line with every other line low.
constexpr uint32_t kHvEntryPulses = 6;
constexpr uint8_t kHvPulseHigh = kHvClock;
constexpr uint8_t kHvPulseLow = 0x00;

// From the first control message of an entry until the release: the adapter may be driving the
// target.
bool targetHeld = false;

EngineLink* engineInUse = nullptr;

}  // namespace

void UseEngine(EngineLink* engine) { engineInUse = engine; }

bool ProgrammingEnable(int32_t port) {
  IspSend(port, kEnableFirst);
  IspSend(port, kEnableEcho);
  DrainInput(port);
  if (IspReceive(port) != kEnableEcho) return false;
  IspReceive(port);
  return true;
}

void EnterIspMode(int32_t port) {
  if (engineInUse != nullptr) {
    targetHeld = true;
    if (engineInUse->IspEnter() != kEnableEcho) Fail(msg::kIspEntryFailure);
    return;
  }
  DrainInput(port);
  targetHeld = true;
  SetControl(port, kControlReleased);
  PauseAfterSent(port, kControlSettleUs);
  SetControl(port, kControlEntry);
  PauseAfterSent(port, kControlSettleUs);
  if (!ProgrammingEnable(port)) Fail(msg::kIspEntryFailure);
}

void EnterHvMode(int32_t port) {
  if (engineInUse != nullptr) {
    targetHeld = true;
    engineInUse->HvEnter();
    return;
  }
  DrainInput(port);
  targetHeld = true;
  SetControl(port, kControlHvStart);
  PauseAfterSent(port, kControlSettleUs);
  SetControl(port, kControlEntry);
  PauseAfterSent(port, kControlSettleUs);
  PinStream pulses;
  for (uint32_t i = 0; i < kHvEntryPulses; ++i) {
    pulses.Append(kHvPulseHigh);
    pulses.Append(kHvPulseLow);
  }
  SendBytes(port, pulses.Filled());
  SetControl(port, kControlHvReady);
  PauseAfterSent(port, kHvReadySettleUs);
  DrainInput(port);
}

void ReleaseTarget(int32_t port) {
  if (engineInUse != nullptr) {
    // Whatever is still in flight comes first; then the adapter goes back to its plain mode.
    // A signal that comes meanwhile finds the engine still in use and releases through it.
    EngineLink& engine = *engineInUse;
    if (EndingAfterInterrupt()) {
      engineInUse = nullptr;
      engine.ReleaseAfterInterrupt();
    } else {
      engine.TakeOpen();
      engine.Release();
      engine.Leave();
      engineInUse = nullptr;
    }
    targetHeld = false;
    PauseAfterSent(port, kReleasePauseUs);
    return;
  }
  SetControl(port, kControlReleased);
  targetHeld = false;
  PauseAfterSent(port, kReleasePauseUs);
}

void ReleaseTargetIfHeld(int32_t port) {
  if (targetHeld) ReleaseTarget(port);
}

}  // namespace tinyburn
