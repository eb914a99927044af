// SPDX-License-Identifier: GPL-3.0-or-later
// The flash image file: a raw copy of the flash from address 0, without header, Intel HEX or ELF.
#include "chip/image_file.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "chip/chip_messages.h"
#include "chip/elf_image.h"
#include "chip/erased_byte.h"
#include "chip/intel_hex.h"
#include "host/console.h"
#include "host/file_access.h"
#include "host/interrupt.h"
#include "host/text.h"

namespace tinyburn {
namespace {

namespace msg = chip_messages;

// Names that get Intel HEX from SaveImage, compared without regard to case.
constexpr std::string_view kHexSuffixes[] = {".hex", ".ihx"};

// The name "-" opens standard input, which stays open for the rest of the run.
constexpr int32_t kStandardInput = 0;
// An image for 8 KB of flash is some tens of KB in any format; anything far beyond is no image
// for these chips, and reading it whole (the format is told by all of it) must not exhaust memory.
constexpr size_t kFileLimitBytes = 16 * 1024 * 1024;
constexpr size_t kReadChunkBytes = 64 * 1024;

// Standard input may have been left non-blocking by whoever started us, and a blocking one must
// not be waited for in the read: a signal that came just before it would wait with it for input
// that may never come.
bool WaitReadable(int32_t descriptor) {
  pollfd request{descriptor, POLLIN, 0};
  while (PollAtSafePoint(&request, 1) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Reads until the array is full or the file ends, since a pipe delivers its data in pieces.
// Returns the count read, or a negative value on a read error.
ptrdiff_t ReadFully(int32_t descriptor, std::span<uint8_t> image) {
  size_t filled = 0;
  while (filled < image.size()) {
    if (!WaitReadable(descriptor)) return -1;
    const ssize_t got = read(descriptor, image.data() + filled, image.size() - filled);
    if (got > 0) {
      filled += static_cast<size_t>(got);
    } else if (got == 0) {
      break;
    } else if (errno == EINTR) {
      CheckInterrupt();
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

// Reads the whole file into content, up to kFileLimitBytes.
ReadOutcome ReadToEnd(int32_t descriptor, std::vector<uint8_t>& content) {
  for (;;) {
    const size_t start = content.size();
    if (start > kFileLimitBytes) return ReadOutcome::kTooLarge;
    // One byte past the limit, so a file of exactly the limit is told from a longer one.
    const size_t wanted = std::min(kReadChunkBytes, kFileLimitBytes + 1 - start);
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

}  // namespace

ImageFacts LoadImage(std::span<const char> name, std::span<uint8_t> image) {
  // Read-only, so that a file the user may not write (or one on a read-only medium) loads.
  const int32_t descriptor = OpenWithFlags(name, O_RDONLY);
  if (descriptor < 0) {
    CheckInterrupt();  // a FIFO without a writer, waited on until a signal came
    FailWithName(msg::kFileNotFound, name);
  }
  std::vector<uint8_t> content;
  const ReadOutcome outcome = ReadToEnd(descriptor, content);
  if (descriptor != kStandardInput) CloseFile(descriptor);
  if (outcome == ReadOutcome::kFailed) FailWithName(msg::kFileReadFailure, name);
  if (outcome == ReadOutcome::kTooLarge) FailWithName(msg::kFileTooLarge, name);

  ImageFacts facts;
  facts.empty = content.empty();
  if (LooksLikeElf(content)) {
    ElfImageFacts elf;
    if (const auto reason = ParseElfImage(content, image, elf)) {
      Fail(std::string(TextContent(name)) + std::string(msg::kReasonAfterName) + *reason);
    }
    facts.extent = elf.extent;
    facts.signature = elf.signature;
    facts.deviceFlashBytes = elf.deviceFlashBytes;
    return facts;
  }
  if (LooksLikeIntelHex(content)) {
    if (const auto error = ParseIntelHex(content, image, &facts.extent)) {
      Fail(IntelHexErrorLine(TextContent(name), *error));
    }
    return facts;
  }
  // A name that says HEX over content that is not (a byte-order mark before the first record,
  // a picture saved under the wrong name) would otherwise burn as a raw image. An empty file is
  // left to the caller, which refuses it as such.
  if (!facts.empty && NamesHexFile(TextContent(name))) FailWithName(msg::kNotIntelHex, name);
  const size_t kept = std::min(content.size(), image.size());
  std::copy_n(content.begin(), kept, image.begin());
  std::fill(image.begin() + static_cast<ptrdiff_t>(kept), image.end(), kErasedByte);
  const auto last =
      std::find_if(content.rbegin(), content.rend(), [](uint8_t b) { return b != kErasedByte; });
  facts.extent = static_cast<uint64_t>(content.rend() - last);
  return facts;
}

void SaveImage(std::span<const char> name, std::span<const uint8_t> image, uint32_t count) {
  const std::span<const uint8_t> flash = image.first(std::min<size_t>(count, image.size()));
  std::string hexText;
  std::span<const uint8_t> bytes = flash;
  if (NamesHexFile(TextContent(name))) {
    hexText = FormatIntelHex(flash, count);
    bytes = {reinterpret_cast<const uint8_t*>(hexText.data()), hexText.size()};
  }
  // A save that fails halfway must not leave a truncated file where an earlier one was.
  const ReplaceOutcome replaced = ReplaceFileContents(name, bytes);
  if (replaced == ReplaceOutcome::kReplaced) return;
  if (replaced == ReplaceOutcome::kFailed) FailWithName(msg::kFileWriteFailure, name);

  const int32_t descriptor = CreateFile(name);
  if (descriptor < 0) {
    CheckInterrupt();  // a FIFO without a reader
    FailWithName(msg::kFileWriteFailure, name);
  }
  const auto size = static_cast<uint32_t>(bytes.size());
  const bool written = WriteBlock(descriptor, bytes, size) == static_cast<int32_t>(size);
  // close is checked too: some file systems report a failed write only there.
  const bool closed = CloseFile(descriptor) == 0;
  if (!written || !closed) FailWithName(msg::kFileWriteFailure, name);
}

}  // namespace tinyburn
