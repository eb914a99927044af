// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/simulator.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace tinysim {

// Replaces the file's contents with the snapshot's flash; a false return can leave it empty or
// partly written.
bool Simulator::SaveFlash(const std::string& path) const {
  const std::vector<uint8_t> flash = Snapshot().flash;
  int fd;
  do {
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < flash.size()) {
    const ssize_t n = write(fd, flash.data() + done, flash.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  // close comes first so that the descriptor is released even after a short write, which the size
  // check then reports.
  return close(fd) == 0 && done == flash.size();
}

}  // namespace tinysim
