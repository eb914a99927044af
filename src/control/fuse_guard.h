// SPDX-License-Identifier: GPL-3.0-or-later
// Which fuse values the driver writes, and what it says about them: judged by the chip's own
// fuse bit map and clock-select codes.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "chip/chip_table.h"

namespace tinyburn {

struct FuseVerdict {
  bool write = true;
  // The lines printed: the reason for a refusal, or the warnings that go with the write.
  std::vector<std::string_view> lines;
};

// `byte` is the fuse the value goes to; `highVoltage` the protocol of the run; `slowClocked`:
// the adapter sets its clock rate by the chip's clock, so a slow chip stays in reach.
FuseVerdict JudgeFuse(const ChipRow& chip, FuseByte byte, uint8_t value, bool highVoltage,
                      bool slowClocked = false);
// The chip's core clock by the value of the fuse byte that holds its clock select; for an
// external clock or crystal the one fitted, `fittedHz`, through CKDIV8 as well, and `fittedHz`
// as it is for a chip whose codes the table does not hold. 0 where none of that tells.
uint32_t CoreClockHz(const ChipRow& chip, uint8_t value, uint32_t fittedHz = 0);

}  // namespace tinyburn
