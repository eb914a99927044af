// tinyburn through the adapter firmware, run on a simulated ATmega328P in front of the
// simulated chips.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/config.h"
#include "tests/support/run_program.h"
#include "tests/support/sim_run.h"

namespace {

using tbtest::ExpectCleanRun;
using tbtest::FactoryIdentification;
using tbtest::IdentificationLine;
using tbtest::RunOnSimulator;
using tbtest::SimRun;
using tinysim::ChipKind;
using tinysim::Config;
using Strings = std::vector<std::string>;

Config Board(ChipKind chip) {
  Config config;
  config.chip = chip;
  config.adapterElf = TINYBURN_ADAPTER_ELF;
  return config;
}

TEST(FirmwareIdentification, ShowsEachChip) {
  for (ChipKind chip : {ChipKind::Tiny13, ChipKind::Tiny2313}) {
    const SimRun run = RunOnSimulator(Board(chip), {});
    ExpectCleanRun(run);
    EXPECT_EQ(run.program.out, IdentificationLine(FactoryIdentification(chip)));
  }
}

}  // namespace
