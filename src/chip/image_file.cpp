// The flash image file: a raw copy of the flash from address 0, without header.
#include "chip/image_file.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string_view>

#include "host/console.h"
#include "host/file_access.h"

namespace tinyburn {
namespace {

// Each is followed by the file name on the same line.
constexpr std::string_view kFileNotFound = "file not found: ";
constexpr std::string_view kFileReadFailure = "file read failure: ";
constexpr std::string_view kFileWriteFailure = "file write failure: ";

constexpr uint8_t kErasedByte = 0xFF;
// The name "-" opens standard input, which stays open for the rest of the run.
constexpr int32_t kStandardInput = 0;

[[noreturn]] void FailWithName(std::string_view message, std::span<const char> name) {
  WriteString(message);
  Fail(name);
}

// Standard input may have been left non-blocking by whoever started us.
bool WaitReadable(int32_t descriptor) {
  pollfd request{descriptor, POLLIN, 0};
  while (poll(&request, 1, -1) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Reads until the array is full or the file ends, since a pipe delivers its data in pieces.
// Returns the count read, or a negative value on a read error.
ptrdiff_t ReadFully(int32_t descriptor, std::span<uint8_t> image) {
  size_t filled = 0;
  while (filled < image.size()) {
    const ssize_t got = read(descriptor, image.data() + filled, image.size() - filled);
    if (got > 0) {
      filled += static_cast<size_t>(got);
    } else if (got == 0) {
      break;
    } else if (errno == EINTR) {
      continue;
    } else if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitReadable(descriptor)) {
      continue;
    } else {
      return -1;
    }
  }
  return static_cast<ptrdiff_t>(filled);
}

bool WriteFully(int32_t descriptor, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = write(descriptor, bytes.data() + done, bytes.size() - done);
    if (put > 0) {
      done += static_cast<size_t>(put);
    } else if (put < 0 && errno == EINTR) {
      continue;
    } else {
      return false;  // an error, or a file that takes nothing more
    }
  }
  return true;
}

}  // namespace

void LoadImage(std::span<const char> name, std::span<uint8_t> image) {
  // Read-only, so that a file the user may not write (or one on a read-only medium) loads.
  const int32_t descriptor = OpenWithFlags(name, O_RDONLY);
  if (descriptor < 0) FailWithName(kFileNotFound, name);
  const ptrdiff_t count = ReadFully(descriptor, image);
  if (descriptor != kStandardInput) CloseFile(descriptor);
  if (count < 0) FailWithName(kFileReadFailure, name);
  std::fill(image.begin() + count, image.end(), kErasedByte);
}

void SaveImage(std::span<const char> name, std::span<const uint8_t> image, uint32_t count) {
  const int32_t descriptor = CreateFile(name);
  if (descriptor < 0) FailWithName(kFileWriteFailure, name);
  const bool written = WriteFully(descriptor, image.first(std::min<size_t>(count, image.size())));
  // close is checked too: some file systems report a failed write only there.
  const bool closed = CloseFile(descriptor) == 0;
  if (!written || !closed) FailWithName(kFileWriteFailure, name);
}

}  // namespace tinyburn
