// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/open_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace tinysim {

// When either inotify call fails, fd_ ends up negative and TakeOpens() returns 0.
OpenWatch::OpenWatch(const std::string& path) {
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return;
  if (inotify_add_watch(fd_, path.c_str(), IN_OPEN) < 0) {
    close(fd_);
    fd_ = -1;
  }
}

OpenWatch::~OpenWatch() {
  if (fd_ >= 0) close(fd_);
}

unsigned OpenWatch::TakeOpens() {
  if (fd_ < 0) return 0;
  unsigned opens = 0;
  alignas(inotify_event) char buffer[4096];
  // Reads until the non-blocking queue is empty, so that Fd() does not stay readable for opens
  // already counted.
  for (;;) {
    const ssize_t got = read(fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if ((event->mask & IN_OPEN) != 0) ++opens;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  // With 3 seen and 1 announced, 2 are returned; with 0 seen, the announced one stays in ignored_
  // for a later call.
  const unsigned own = opens < ignored_ ? opens : ignored_;
  ignored_ -= own;
  return opens - own;
}

}  // namespace tinysim
