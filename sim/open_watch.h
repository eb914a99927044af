// SPDX-License-Identifier: GPL-3.0-or-later
// Sees the opens of a tty by other processes. A pseudo-terminal's master learns nothing when its
// slave is opened, but an inotify watch on the slave's device node does: the kernel reports
// every open of an inode, of device nodes on devpts too.
#pragma once

#include <string>

namespace tinysim {

class OpenWatch {
 public:
  // Available() tells whether the watch could be set up.
  explicit OpenWatch(const std::string& path);
  ~OpenWatch();
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  bool Available() const { return fd_ >= 0; }
  // Readable when opens are waiting to be taken; -1 when not available.
  int Fd() const { return fd_; }
  // The opens seen since the last call, less those announced with IgnoreOwnOpen.
  unsigned TakeOpens();
  // Called right after the caller opened the path itself.
  void IgnoreOwnOpen() { ++ignored_; }

 private:
  int fd_ = -1;
  unsigned ignored_ = 0;
};

}  // namespace tinysim
