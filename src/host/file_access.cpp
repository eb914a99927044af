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
#include "host/text.h"
#include "host/write_all.h"

namespace tinyburn {
namespace {

constexpr mode_t kCreatePermissions = 0644;
// Transfers report their count as a 32-bit signed number.
constexpr size_t kTransferLimit = std::numeric_limits<int32_t>::max();

bool fileAccessInitialised = false;

// The name as the system sees it. A copy, so that a name which fills its array without a NUL
// is still read no further than its capacity.
std::string SystemName(std::span<const char> name) { return std::string(TextContent(name)); }

template <typename Call>
auto RetryOnInterrupt(Call call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result < 0 && errno == EINTR);
  return result;
}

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

int32_t ReadSome(int32_t descriptor, uint8_t* data, size_t size) {
  size = std::min(size, kTransferLimit);
  return Transfer(RetryOnInterrupt([&] { return read(descriptor, data, size); }));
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

void InitFileAccess() {
  if (fileAccessInitialised) return;
  fileAccessInitialised = true;
}

int32_t CreateFile(std::span<const char> name) {
  const std::string path = SystemName(name);
  return RetryUnlessSignalled([&] { return creat(path.c_str(), kCreatePermissions); });
}

int32_t OpenWithFlags(std::span<const char> name, int32_t flags) {
  if (!name.empty() && name[0] == '-' && (name.size() == 1 || name[1] == '\0')) return 0;
  const std::string path = SystemName(name);
  // CreateFile alone creates files; open is given no permission bits to create with.
  const int openFlags = flags & ~O_CREAT;
  return RetryUnlessSignalled([&] { return open(path.c_str(), openFlags); });
}

int32_t OpenReadWrite(std::span<const char> name) { return OpenWithFlags(name, O_RDWR); }

bool NamesOpenFile(std::span<const char> name, int32_t descriptor) {
  struct stat named {};
  struct stat open {};
  if (stat(SystemName(name).c_str(), &named) != 0 || fstat(descriptor, &open) != 0) return false;
  if (named.st_dev == open.st_dev && named.st_ino == open.st_ino) return true;
  // Two device nodes of one device (a name in /dev and one in a chroot, say).
  return S_ISCHR(named.st_mode) && S_ISCHR(open.st_mode) && named.st_rdev == open.st_rdev;
}

bool OpenExisting(int32_t& descriptor, std::span<const char> name) {
  descriptor = OpenReadWrite(name);
  return descriptor >= 0;
}

int32_t OpenForAppend(std::span<const char> name) {
  const int32_t descriptor = OpenReadWrite(name);
  // Below 3 is a failure or a standard stream (the name "-"): nothing to move.
  if (descriptor >= 3) SetPosition(descriptor, FileSize(descriptor));
  return descriptor;
}

int32_t CloseFile(int32_t descriptor) {
  // Not retried: on Linux the descriptor is gone even when close reports EINTR.
  return close(descriptor);
}

uint32_t FileSize(int32_t descriptor) {
  const off_t position = lseek(descriptor, 0, SEEK_CUR);
  if (position < 0) return 0;  // cannot seek (a tty, a pipe): no size to give
  const off_t size = lseek(descriptor, 0, SEEK_END);
  lseek(descriptor, position, SEEK_SET);
  if (size < 0) return 0;
  return static_cast<uint32_t>(std::min<off_t>(size, std::numeric_limits<uint32_t>::max()));
}

uint32_t GetPosition(int32_t descriptor) {
  const off_t position = lseek(descriptor, 0, SEEK_CUR);
  if (position < 0) return 0;
  return static_cast<uint32_t>(std::min<off_t>(position, std::numeric_limits<uint32_t>::max()));
}

void SetPosition(int32_t descriptor, uint32_t position) {
  lseek(descriptor, static_cast<off_t>(position), SEEK_SET);
}

uint8_t ReadByte(int32_t descriptor) {
  uint8_t value = 0;
  return ReadSome(descriptor, &value, 1) == 1 ? value : 0;
}

int32_t ReadBlock(int32_t descriptor, std::span<uint8_t> block, uint32_t count) {
  return ReadSome(descriptor, block.data(), std::min<size_t>(count, block.size()));
}

int32_t ReadBuffer(int32_t descriptor, std::span<uint8_t> buffer) {
  return ReadSome(descriptor, buffer.data(), buffer.size());
}

int32_t WriteByte(int32_t descriptor, uint8_t value) { return WriteSome(descriptor, &value, 1); }

int32_t WriteBlock(int32_t descriptor, std::span<const uint8_t> block, uint32_t count) {
  return WriteSome(descriptor, block.data(), std::min<size_t>(count, block.size()));
}

int32_t WriteBytes(int32_t descriptor, std::span<const uint8_t> block, uint32_t count) {
  return WriteBlock(descriptor, block, count);
}

int32_t WriteBuffer(int32_t descriptor, std::span<const uint8_t> buffer) {
  return WriteSome(descriptor, buffer.data(), buffer.size());
}

// Both replace every status flag of the descriptor, append mode included.
int32_t SetBlocking(int32_t descriptor) { return fcntl(descriptor, F_SETFL, 0); }

int32_t SetNonBlocking(int32_t descriptor) { return fcntl(descriptor, F_SETFL, O_NONBLOCK); }

ReplaceOutcome ReplaceFileContents(std::span<const char> name, std::span<const uint8_t> bytes) {
  const auto target = ReplaceTarget(SystemName(name));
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

void KeepStandardStreamsOpen() {
  for (int standard = 0; standard <= 2; ++standard) {
    if (fcntl(standard, F_GETFD) >= 0 || errno != EBADF) continue;
    // open takes the lowest free descriptor, which is this one.
    const int opened = open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != standard) close(opened);
  }
}

void AddExtension(std::span<char> name, std::span<const char> extension, bool replace) {
  if (name.empty()) return;
  const size_t last = name.size() - 1;
  size_t start = 0;
  for (size_t i = 0; i < last && name[i] != '\0'; ++i) {
    if (name[i] == '/') start = i;
  }
  size_t at = start;
  while (at <= last && name[at] != '.' && name[at] != '\0') ++at;
  if (at > last) return;  // the name fills its array: no room for anything
  if (name[at] == '.' && !replace) return;
  for (const char character : TextContent(extension)) {
    if (at > last) return;  // cut at the end of the array, without a NUL
    name[at++] = character;
  }
  if (at <= last) name[at] = '\0';
}

}  // namespace tinyburn
