// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/write_all.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace tinyburn {
namespace {

// Whether the descriptor may take more after EAGAIN. errno stays the write's.
bool WaitForRoom(int descriptor, int fullWaitMs) {
  if (fullWaitMs == kWriteNoWaitMs) return false;
  const int saved = errno;
  pollfd ready{descriptor, POLLOUT, 0};
  const int result = poll(&ready, 1, fullWaitMs);
  // Unbounded, a poll cut short by a signal counts as room, so the write is tried again; bounded,
  // a time-out (0) and a failure (-1) both end the waiting. An error or hang-up on the descriptor
  // also makes poll return 1, and the next write then reports it.
  const bool room = fullWaitMs < 0 ? result >= 0 || errno == EINTR : result > 0;
  errno = saved;
  return room;
}

}  // namespace

ssize_t WriteAll(int descriptor, std::span<const std::byte> bytes, int fullWaitMs) {
  size_t done = 0;
  ssize_t written = 0;
  while (done < bytes.size()) {
    written = write(descriptor, bytes.data() + done, bytes.size() - done);
    if (written > 0) {
      done += static_cast<size_t>(written);
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else if (written < 0 && errno == EAGAIN && WaitForRoom(descriptor, fullWaitMs)) {
      continue;
    } else {
      break;
    }
  }
  // Progress outranks a later failure: 8192 bytes followed by EAGAIN without waiting return 8192,
  // not -1.
  return done > 0 ? static_cast<ssize_t>(done) : written;
}

}  // namespace tinyburn
