// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/start_simulator.h"

#include <stdexcept>

#include "sim/pty_simulator.h"
#ifdef TINYSIM_SIMAVR
#include "sim/simavr/avr_simulator.h"
#endif

namespace tinysim {

// Chooses between the built-in adapter and firmware by whether `adapterElf` is empty; a path given
// to a build without TINYSIM_SIMAVR throws rather than falling back to the built-in adapter.
std::unique_ptr<Simulator> StartSimulator(const Config& config) {
  if (config.adapterElf.empty()) return std::make_unique<PtySimulator>(config);
#ifdef TINYSIM_SIMAVR
  return std::make_unique<AvrSimulator>(config);
#else
  throw std::runtime_error("tinysim: built without simavr: cannot run adapter firmware");
#endif
}

bool CanRunAdapterFirmware() {
#ifdef TINYSIM_SIMAVR
  return true;
#else
  return false;
#endif
}

}  // namespace tinysim
