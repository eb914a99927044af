// SPDX-License-Identifier: GPL-3.0-or-later
#include "control/fuse_guard.h"

#include "control/control_messages.h"

namespace tinyburn {
namespace {

namespace msg = control_messages;

// Serial programming holds each SCK phase for one line byte (11 bits at 115200 baud, 95 us);
// the chip needs more than two of its clocks in each, so a core slower than this misses bits.
constexpr uint32_t kSlowestIspClockHz = 21000;
constexpr uint32_t kClockDivider = 8;

bool Refuse(FuseVerdict& verdict, std::string_view line) {
  verdict.write = false;
  verdict.lines = {line};
  return false;
}

// Returns FALSE when the value is refused.
bool JudgeClock(const ChipRow& chip, uint8_t value, bool highVoltage, bool slowClocked,
                FuseVerdict& verdict) {
  if (chip.refusesShortestStartup && (value & chip.fuses.sut.mask) == 0) {
    return Refuse(verdict, msg::kDangerousStartupFuse);
  }
  // A chip whose codes the table does not hold is not judged by them.
  if (chip.clocks.empty()) return true;
  const std::optional<ClockCode> clock = ClockOf(chip, value);
  if (!clock) return Refuse(verdict, msg::kReservedClockFuse);
  const uint32_t coreHz = Programmed(chip.fuses.ckdiv8, value) ? clock->hz / kClockDivider : clock->hz;
  if (clock->hz != 0 && coreHz < kSlowestIspClockHz && !slowClocked) {
    if (!chip.highVoltageSerial) return Refuse(verdict, msg::kDangerousClockFuse);
    if (!highVoltage) verdict.lines.push_back(msg::kSlowClockHighVoltageOnly);
  }
  // Serial programming runs on the chip's own clock; high-voltage serial brings its own.
  if (clock->source != ClockSource::kInternal) {
    verdict.lines.push_back(chip.highVoltageSerial ? msg::kClockPartOrHighVoltage
                                                   : msg::kClockPartNeeded);
  }
  return true;
}

}  // namespace

uint32_t CoreClockHz(const ChipRow& chip, uint8_t value, uint32_t fittedHz) {
  if (chip.clocks.empty()) return fittedHz;
  const std::optional<ClockCode> clock = ClockOf(chip, value);
  if (!clock) return 0;
  const uint32_t hz = clock->source == ClockSource::kInternal ? clock->hz : fittedHz;
  return Programmed(chip.fuses.ckdiv8, value) ? hz / kClockDivider : hz;
}

FuseVerdict JudgeFuse(const ChipRow& chip, FuseByte byte, uint8_t value, bool highVoltage,
                      bool slowClocked) {
  FuseVerdict verdict;
  if (byte == chip.fuses.cksel.byte &&
      !JudgeClock(chip, value, highVoltage, slowClocked, verdict)) {
    return verdict;
  }
  const auto here = [&](const FuseField& field) { return field.byte == byte && field.mask != 0; };
  // Without its RESET pin a chip is reached only in high voltage.
  const bool takesResetPin = (here(chip.fuses.rstdisbl) && Programmed(chip.fuses.rstdisbl, value)) ||
                             (here(chip.fuses.dwen) && Programmed(chip.fuses.dwen, value));
  if (takesResetPin) {
    if (!chip.highVoltageSerial) {
      Refuse(verdict, msg::kDangerousHighFuse);
      return verdict;
    }
    if (!highVoltage) verdict.lines.push_back(msg::kHighVoltageOnly);
  }
  // Serial programming cannot change SPIEN, so only a high-voltage write turns it off.
  if (here(chip.fuses.spien) && !Programmed(chip.fuses.spien, value) && highVoltage) {
    verdict.lines.push_back(msg::kSerialProgrammingOff);
  }
  return verdict;
}

}  // namespace tinyburn
