// The flash image file: a raw copy of the flash from address 0, without header, or Intel HEX.
#include "chip/image_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "chip/intel_hex.h"
#include "host/console.h"
#include "host/file_access.h"
#include "host/text.h"

namespace tinyburn {
namespace {

// Each is followed by the file name on the same line.
constexpr std::string_view kFileNotFound = "file not found: ";
constexpr std::string_view kFileReadFailure = "file read failure: ";
constexpr std::string_view kFileWriteFailure = "file write failure: ";
constexpr std::string_view kFileTooLarge = "file too large: ";

// Names that get Intel HEX from SaveImage, compared without regard to case.
constexpr std::string_view kHexSuffixes[] = {".hex", ".ihx"};

constexpr uint8_t kErasedByte = 0xFF;
// The name "-" opens standard input, which stays open for the rest of the run.
constexpr int32_t kStandardInput = 0;
// The longest valid record line (a colon, 255 data bytes in their frame, CR LF): a first read
// this long always holds the whole first line that tells HEX from raw.
constexpr size_t kLongestRecordLineBytes = 1 + 2 * (5 + 255) + 2;
// A HEX file for 2 KB of flash is a few KB; anything far beyond is no image for these chips, and
// reading it whole must not exhaust memory.
constexpr size_t kHexFileLimitBytes = 16 * 1024 * 1024;
constexpr size_t kReadChunkBytes = 64 * 1024;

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

enum class ReadOutcome { kComplete, kTooLarge, kFailed };

// Appends the rest of the file to content, up to kHexFileLimitBytes in all.
ReadOutcome ReadToEnd(int32_t descriptor, std::vector<uint8_t>& content) {
  for (;;) {
    const size_t start = content.size();
    if (start > kHexFileLimitBytes) return ReadOutcome::kTooLarge;
    // One byte past the limit, so a file of exactly the limit is told from a longer one.
    const size_t wanted = std::min(kReadChunkBytes, kHexFileLimitBytes + 1 - start);
    content.resize(start + wanted);
    const ptrdiff_t got = ReadFully(descriptor, std::span(content).subspan(start));
    if (got < 0) return ReadOutcome::kFailed;
    content.resize(start + static_cast<size_t>(got));
    if (static_cast<size_t>(got) < wanted) return ReadOutcome::kComplete;
  }
}

bool NamesHexFile(std::string_view name) {
  return std::ranges::any_of(kHexSuffixes, [&](std::string_view suffix) {
    return name.size() >= suffix.size() &&
           std::ranges::equal(name.substr(name.size() - suffix.size()), suffix, [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == b;
           });
  });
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

// Where a save lands: the name itself, or the file a link names points to, so that the link
// stays a link.
std::string SaveTarget(const std::string& name) {
  struct stat link {};
  if (lstat(name.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return name;
  char resolved[PATH_MAX];
  return realpath(name.c_str(), resolved) != nullptr ? std::string(resolved) : name;
}

enum class SaveOutcome { kSaved, kFailed, kNotPossible };

// Writes beside the target and renames over it, so a save that fails halfway (a full disk)
// leaves an earlier file of that name as it was instead of a truncated one. Only for a regular
// file or a new name in a directory we may write; anything else is written in place.
SaveOutcome SaveBeside(const std::string& target, std::span<const uint8_t> bytes) {
  struct stat existing {};
  const bool exists = stat(target.c_str(), &existing) == 0;
  if (exists && !S_ISREG(existing.st_mode)) return SaveOutcome::kNotPossible;
  const size_t slash = target.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : target.substr(0, slash);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string temporary = directory + "/." + base + ".XXXXXX";
  const int descriptor = mkstemp(temporary.data());
  if (descriptor < 0) return SaveOutcome::kNotPossible;

  // The mode creat would have given a new file, or the one the old file had.
  mode_t mode = 0644;
  if (exists) {
    mode = existing.st_mode & 07777;
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    mode &= ~mask;
  }
  const bool written =
      fchmod(descriptor, mode) == 0 && WriteFully(descriptor, bytes) && fsync(descriptor) == 0;
  const bool closed = close(descriptor) == 0;
  if (written && closed && rename(temporary.c_str(), target.c_str()) == 0) {
    return SaveOutcome::kSaved;
  }
  unlink(temporary.c_str());
  return SaveOutcome::kFailed;
}

}  // namespace

void LoadImage(std::span<const char> name, std::span<uint8_t> image) {
  // Read-only, so that a file the user may not write (or one on a read-only medium) loads.
  const int32_t descriptor = OpenWithFlags(name, O_RDONLY);
  if (descriptor < 0) FailWithName(kFileNotFound, name);
  // Raw images keep only what fits in the array; a HEX file is needed whole.
  std::vector<uint8_t> content(std::max(image.size(), kLongestRecordLineBytes));
  const ptrdiff_t count = ReadFully(descriptor, content);
  ReadOutcome outcome = ReadOutcome::kFailed;
  bool isHex = false;
  if (count >= 0) {
    const bool filled = static_cast<size_t>(count) == content.size();
    content.resize(static_cast<size_t>(count));
    isHex = LooksLikeIntelHex(content);
    outcome = isHex && filled ? ReadToEnd(descriptor, content) : ReadOutcome::kComplete;
  }
  if (descriptor != kStandardInput) CloseFile(descriptor);
  if (outcome == ReadOutcome::kFailed) FailWithName(kFileReadFailure, name);
  if (outcome == ReadOutcome::kTooLarge) FailWithName(kFileTooLarge, name);

  if (isHex) {
    if (const auto error = ParseIntelHex(content, image)) {
      Fail(IntelHexErrorLine(TextContent(name), *error));
    }
    return;
  }
  const size_t kept = std::min(content.size(), image.size());
  std::copy_n(content.begin(), kept, image.begin());
  std::fill(image.begin() + static_cast<ptrdiff_t>(kept), image.end(), kErasedByte);
}

void SaveImage(std::span<const char> name, std::span<const uint8_t> image, uint32_t count) {
  const std::span<const uint8_t> flash = image.first(std::min<size_t>(count, image.size()));
  std::string hexText;
  std::span<const uint8_t> bytes = flash;
  if (NamesHexFile(TextContent(name))) {
    hexText = FormatIntelHex(flash, count);
    bytes = {reinterpret_cast<const uint8_t*>(hexText.data()), hexText.size()};
  }
  const SaveOutcome outcome = SaveBeside(SaveTarget(std::string(TextContent(name))), bytes);
  if (outcome == SaveOutcome::kSaved) return;
  if (outcome == SaveOutcome::kFailed) FailWithName(kFileWriteFailure, name);

  const int32_t descriptor = CreateFile(name);
  if (descriptor < 0) FailWithName(kFileWriteFailure, name);
  const bool written = WriteFully(descriptor, bytes);
  // close is checked too: some file systems report a failed write only there.
  const bool closed = CloseFile(descriptor) == 0;
  if (!written || !closed) FailWithName(kFileWriteFailure, name);
}

}  // namespace tinyburn
