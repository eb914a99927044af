// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/simulator.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <string>

#include "sim/pty_simulator.h"
#ifdef TINYSIM_SIMAVR
#include "sim/simavr/avr_simulator.h"
#endif

namespace tinysim {

bool Simulator::SaveFlash(const std::string& path) const {
  // One copy serves the whole write, so a simulator that is still serving cannot change the bytes
  // midway.
  const std::vector<uint8_t> flash = Snapshot().flash;
  int fd;
  do {
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  size_t done = 0;
  // A write may take fewer bytes than asked: if 4096 of 32768 go out, the next one starts at
  // offset 4096 with 28672 left.
  while (done < flash.size()) {
    const ssize_t n = write(fd, flash.data() + done, flash.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // Leaves `done` short of the size, which makes the result false; the partial file stays on
      // disk.
      break;
    }
  }
  // Closing comes first in the condition, so the descriptor is released even after a short write.
  return close(fd) == 0 && done == flash.size();
}

std::unique_ptr<Simulator> StartSimulator(const Config& config) {
  // Needs no simavr, so this choice works in either build.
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

std::string BoardResetNote(uint32_t bootMs) {
  return "tty opened: the board resets, and its bootloader takes the host's bytes for " +
         std::to_string(bootMs) + " ms";
}

std::string SwallowedNote(size_t hostBytes) {
  return "the bootloader swallowed " + std::to_string(hostBytes) + " host byte" +
         (hostBytes == 1 ? "" : "s");
}

}  // namespace tinysim
