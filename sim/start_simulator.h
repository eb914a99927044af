// SPDX-License-Identifier: GPL-3.0-or-later
// The simulator a run asks for: the built-in adapter, or a board running adapter firmware.
#pragma once

#include <memory>

#include "sim/config.h"
#include "sim/simulator.h"

namespace tinysim {

// The built-in adapter, or the firmware of `config.adapterElf` when that is given; serving has
// begun. Throws std::runtime_error when the terminal or the firmware cannot be set up.
std::unique_ptr<Simulator> StartSimulator(const Config& config);

// Whether this build can run adapter firmware (it was built with simavr).
bool CanRunAdapterFirmware();

}  // namespace tinysim
