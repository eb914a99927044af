// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/file_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "host/interrupt.h"
#include "host/write_all.h"

namespace tinyburn {
namespace {

constexpr mode_t kCreatePermissions = 0644;
// Transfers report their count as a 32-bit signed number.
constexpr size_t kTransferLimit = std::numeric_limits<int32_t>::max();

// An open waits as long as a FIFO has no other end; a signal, also one that came just before,
// ends the wait, so that the caller reaches a safe point instead.
template <typename Call>
auto RetryUnlessSignalled(Call call) {
  while (PendingInterrupt() == 0) {
    const auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
  errno = EINTR;
  return decltype(call())(-1);
}

int32_t Transfer(ssize_t result) { return static_cast<int32_t>(result); }

// Writes the bytes, going on after partial writes while the descriptor takes more; the count
// written so far when it stops taking them, -1 when nothing could be written.
int32_t WriteSome(int32_t descriptor, const uint8_t* data, size_t size) {
  size = std::min(size, kTransferLimit);
  return Transfer(WriteAll(descriptor, std::as_bytes(std::span(data, size)), kWriteNoWaitMs));
}

// Where a replacement lands: the name itself, or the file a link names; nullopt for a link that
// leads nowhere, which creat would follow and a rename would replace.
std::optional<std::string> ReplaceTarget(const std::string& name) {
  struct stat link {};
  if (lstat(name.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return name;
  char resolved[PATH_MAX];
  if (realpath(name.c_str(), resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

// A rename must not do what creat would refuse, nor cut a file off from its other names.
bool MayReplace(const std::string& target, const struct stat& existing) {
  return S_ISREG(existing.st_mode) && existing.st_uid == geteuid() && existing.st_nlink == 1 &&
         access(target.c_str(), W_OK) == 0;
}

mode_t NewFileMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return kCreatePermissions & ~mask;
}

}  // namespace

int32_t CreateFile(std::string_view name) {
  const std::string path(name);
  return RetryUnlessSignalled([&] { return creat(path.c_str(), kCreatePermissions); });
}

int32_t OpenWithFlags(std::string_view name, int32_t flags) {
  if (name == kStandardInputName) return 0;
  const std::string path(name);
  // CreateFile alone creates files; open is given no permission bits to create with.
  const int openFlags = flags & ~O_CREAT;
  return RetryUnlessSignalled([&] { return open(path.c_str(), openFlags); });
}

bool NamesOpenFile(std::string_view name, int32_t descriptor) {
  struct stat named {};
  struct stat open {};
  if (stat(std::string(name).c_str(), &named) != 0 || fstat(descriptor, &open) != 0) return false;
  if (named.st_dev == open.st_dev && named.st_ino == open.st_ino) return true;
  // Two device nodes of one device (a name in /dev and one in a chroot, say).
  return S_ISCHR(named.st_mode) && S_ISCHR(open.st_mode) && named.st_rdev == open.st_rdev;
}

int32_t CloseFile(int32_t descriptor) {
  // Not retried: on Linux the descriptor is gone even when close reports EINTR.
  return close(descriptor);
}

int32_t WriteBlock(int32_t descriptor, std::span<const uint8_t> block, uint32_t count) {
  return WriteSome(descriptor, block.data(), std::min<size_t>(count, block.size()));
}

ReplaceOutcome ReplaceFileContents(std::string_view name, std::span<const uint8_t> bytes) {
  const auto target = ReplaceTarget(std::string(name));
  if (!target) return ReplaceOutcome::kNotHere;
  struct stat existing {};
  const bool exists = stat(target->c_str(), &existing) == 0;
  if (exists && !MayReplace(*target, existing)) return ReplaceOutcome::kNotHere;

  const size_t slash = target->rfind('/');
  const std::string directory = slash == std::string::npos ? "." : target->substr(0, slash);
  const std::string base = slash == std::string::npos ? *target : target->substr(slash + 1);
  std::string temporary = directory + "/." + base + ".XXXXXX";
  const int descriptor = mkstemp(temporary.data());
  if (descriptor < 0) return ReplaceOutcome::kNotHere;

  // The mode creat would give a new file, or the one the old file had.
  const mode_t mode = exists ? (existing.st_mode & 07777) : NewFileMode();
  const bool written =
      fchmod(descriptor, mode) == 0 &&
      WriteSome(descriptor, bytes.data(), bytes.size()) == static_cast<int32_t>(bytes.size()) &&
      fsync(descriptor) == 0;
  const bool closed = close(descriptor) == 0;
  if (written && closed && rename(temporary.c_str(), target->c_str()) == 0) {
    return ReplaceOutcome::kReplaced;
  }
  unlink(temporary.c_str());
  return ReplaceOutcome::kFailed;
}

int WriteRefusal(std::string_view name) {
  const std::string path(name);
  if (path.empty()) return ENOENT;
  struct stat existing {};
  if (stat(path.c_str(), &existing) == 0) {
    if (S_ISDIR(existing.st_mode)) return EISDIR;
    return access(path.c_str(), W_OK) == 0 ? 0 : errno;
  }
  if (errno != ENOENT) return errno;
  // A new file: its directory must take it. A link that leads nowhere is created where it leads,
  // but its directory is what stat can still tell about.
  const size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "."
                                : slash == 0               ? "/"
                                                           : path.substr(0, slash);
  return access(directory.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
}

void KeepStandardStreamsOpen() {
  for (int standard = 0; standard <= 2; ++standard) {
    if (fcntl(standard, F_GETFD) >= 0 || errno != EBADF) continue;
    // open takes the lowest free descriptor, which is this one.
    const int opened = open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != standard) close(opened);
  }
}

}  // namespace tinyburn
