// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/served_pty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tinysim {
namespace {

// Taking the descriptor by reference and leaving it at -1 makes a second call do nothing, so the
// destructor can follow HangUp without closing a number that has since been reused.
void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

int OpenSlave(const std::string& path) {
  int fd;
  do {
    fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The tty starts as a fresh serial port would, but without echo: answers that reach a tty
// nobody has configured must not come back to the adapter as host bytes.
void SetInitialSlaveSettings(int fd) {
  termios settings{};
  if (tcgetattr(fd, &settings) != 0) return;
  settings.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOKE);
  tcsetattr(fd, TCSANOW, &settings);
}

[[noreturn]] void Refuse(const std::string& what) {
  throw std::runtime_error("tinysim: cannot " + what + ": " + std::strerror(errno));
}

}  // namespace

ServedPty::ServedPty(bool watchOpens) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) Refuse("open a pseudo-terminal");
  if (grantpt(master_) != 0 || unlockpt(master_) != 0) {
    // Closing may overwrite errno, and Refuse builds its message from it, so the value is kept
    // across the close.
    const int saved = errno;
    CloseFd(master_);
    errno = saved;
    Refuse("unlock the pseudo-terminal");
  }
  char name[128];
  if (ptsname_r(master_, name, sizeof name) != 0) {
    CloseFd(master_);
    Refuse("name the pseudo-terminal");
  }
  slavePath_ = name;
  // ReadHost and Flush both rely on EAGAIN to end their work; on a blocking master either could
  // stall its caller.
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  termios raw{};
  if (tcgetattr(master_, &raw) == 0) {
    cfmakeraw(&raw);
    tcsetattr(master_, TCSANOW, &raw);
  }
  slave_ = OpenSlave(slavePath_);
  if (slave_ < 0) {
    const int saved = errno;
    CloseFd(master_);
    errno = saved;
    Refuse("open the pseudo-terminal");
  }
  SetInitialSlaveSettings(slave_);
  if (watchOpens) openWatch_ = std::make_unique<OpenWatch>(slavePath_);
}

ServedPty::~ServedPty() {
  CloseFd(slave_);
  CloseFd(master_);
}

termios ServedPty::SlaveSettings() const {
  std::lock_guard lock(slaveMutex_);
  // Used when no slave is open: the copy HangUp took, or all zeros if there was none.
  termios settings = droppedSettings_;
  if (slave_ >= 0) tcgetattr(slave_, &settings);
  return settings;
}

void ServedPty::Reopen() {
  std::lock_guard lock(slaveMutex_);
  CloseFd(slave_);
  slave_ = OpenSlave(slavePath_);
  // The watch is already running here, so this open would otherwise be counted as one of the
  // host's.
  if (slave_ >= 0 && openWatch_) openWatch_->IgnoreOwnOpen();
}

void ServedPty::HangUp() {
  DiscardOutgoing();
  std::lock_guard lock(slaveMutex_);
  // The settings can only be read through an open slave, so they are copied before the close.
  if (slave_ >= 0) tcgetattr(slave_, &droppedSettings_);
  CloseFd(master_);
  CloseFd(slave_);
}

bool ServedPty::StopHostOutput(bool stop) {
  std::lock_guard lock(slaveMutex_);
  return slave_ >= 0 && tcflow(slave_, stop ? TCOOFF : TCOON) == 0;
}

ServedPty::HostRead ServedPty::ReadHost(std::span<uint8_t> buffer) {
  ssize_t n;
  do {
    n = read(master_, buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  if (n > 0) return {static_cast<size_t>(n), false};
  // EAGAIN means an idle line; end of file or another error counts as a hang-up. An empty buffer
  // would also read 0 and look hung up, so pass at least one byte.
  return {0, !(n < 0 && errno == EAGAIN)};
}

size_t ServedPty::HostBytesWaiting() const {
  int waiting = 0;
  if (ioctl(master_, FIONREAD, &waiting) != 0 || waiting < 0) return 0;
  return static_cast<size_t>(waiting);
}

bool ServedPty::HostQuiet() const {
  pollfd input{master_, POLLIN, 0};
  // The zero timeout makes this return at once. A hang-up also wakes the poll, so a hung-up tty is
  // not quiet.
  return poll(&input, 1, 0) == 0;
}

void ServedPty::Flush(double now) {
  // With 10 bytes queued and 6 taken, outgoingSent_ stays at 6, Sending() stays true and the next
  // call resumes at index 6.
  while (master_ >= 0 && outgoingSent_ < outgoing_.size()) {
    const ssize_t n =
        write(master_, outgoing_.data() + outgoingSent_, outgoing_.size() - outgoingSent_);
    if (n > 0) {
      outgoingSent_ += static_cast<size_t>(n);
      lastProgress_ = now;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // full (EAGAIN): the host reads on, and the rest goes at the next look
  }
  if (outgoingSent_ == outgoing_.size()) DiscardOutgoing();
}

void ServedPty::DiscardOutgoing() {
  outgoing_.clear();
  outgoingSent_ = 0;
}

}  // namespace tinysim
