// SPDX-License-Identifier: GPL-3.0-or-later
#include "chip/config_bytes.h"

#include "chip/chip_operations.h"
#include "chip/pin_stream_link.h"
#include "chip/protocol.h"

namespace tinyburn {
namespace {

// Calls one operation of the protocol parallelMode selects over the pin-state stream.
template <typename Operation>
auto OnPort(int32_t port, Operation operation) {
  // Declared before the operations made from it, so it is destroyed after them.
  PinStreamLink link(port);
  // parallelMode is read afresh on each call, so a change of protocol takes effect with the next
  // operation.
  const std::unique_ptr<ChipOperations> operations = MakeChipOperations(parallelMode, link);
  // The deduced return type lets void and uint8_t operations share this helper.
  return operation(*operations);
}

}  // namespace

void ReadSignature(int32_t port, std::span<uint8_t> signature) {
  OnPort(port, [&](ChipOperations& chip) { chip.ReadSignature(signature); });
}

uint8_t ReadCalibration(int32_t port) {
  return OnPort(port, [](ChipOperations& chip) { return chip.ReadCalibration(); });
}

uint8_t ReadLockBits(int32_t port) {
  return OnPort(port, [](ChipOperations& chip) { return chip.ReadLockBits(); });
}

// `high` true pairs with `low` false in WriteFuseBits: both then address the high fuse.
uint8_t ReadFuseBits(int32_t port, bool high) {
  return OnPort(port, [&](ChipOperations& chip) {
    return chip.ReadFuse(high ? FuseByte::kHigh : FuseByte::kLow);
  });
}

uint8_t ReadExtendedFuse(int32_t port) {
  return OnPort(port, [](ChipOperations& chip) { return chip.ReadFuse(FuseByte::kExtended); });
}

void ChipErase(int32_t port) {
  OnPort(port, [](ChipOperations& chip) { chip.ChipErase(); });
}

// Bypasses OnPort, so it polls the ISP way whatever parallelMode says.
void WaitReady(int32_t port) { PinStreamLink(port).WaitIspReady(); }

void WriteFuseBits(int32_t port, uint8_t value, bool low) {
  OnPort(port, [&](ChipOperations& chip) {
    chip.WriteFuse(low ? FuseByte::kLow : FuseByte::kHigh, value);
  });
}

void WriteExtendedFuse(int32_t port, uint8_t value) {
  OnPort(port, [&](ChipOperations& chip) { chip.WriteFuse(FuseByte::kExtended, value); });
}

// The value is passed on unmasked; the protocol's operations settle the unused bits: 0xFF goes out
// as 0x03 in high voltage, 0x00 as 0xFC over ISP.
void WriteLockBits(int32_t port, uint8_t value) {
  OnPort(port, [&](ChipOperations& chip) { chip.WriteLockBits(value); });
}

}  // namespace tinyburn
