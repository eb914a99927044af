// SPDX-License-Identifier: GPL-3.0-or-later
// The flash image file: a raw copy of the flash from address 0, without header, Intel HEX or ELF.
#include "chip/image_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "chip/avr_sections.h"
#include "chip/chip_messages.h"
#include "chip/elf_image.h"
#include "chip/erased_byte.h"
#include "chip/intel_hex.h"
#include "host/console.h"
#include "host/file_access.h"
#include "host/interrupt.h"

namespace tinyburn {
namespace {

namespace msg = chip_messages;

// Names that get Intel HEX from SaveImage, compared without regard to case.
constexpr std::string_view kHexSuffixes[] = {".hex", ".ihx"};

// The name "-" opens standard input, which stays open for the rest of the run.
constexpr int32_t kStandardInput = 0;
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

// Reads the whole file into content, up to kImageFileLimitBytes.
ReadOutcome ReadToEnd(int32_t descriptor, std::vector<uint8_t>& content) {
  for (;;) {
    const size_t start = content.size();
    if (start > kImageFileLimitBytes) return ReadOutcome::kTooLarge;
    // One byte past the limit, so a file of exactly the limit is told from a longer one.
    const size_t wanted = std::min(kReadChunkBytes, kImageFileLimitBytes + 1 - start);
    content.resize(start + wanted);
    const ptrdiff_t got = ReadFully(descriptor, std::span(content).subspan(start));
    if (got < 0) return ReadOutcome::kFailed;
    content.resize(start + static_cast<size_t>(got));
    if (static_cast<size_t>(got) < wanted) return ReadOutcome::kComplete;
  }
}

// What ReadImageStream read, for the LoadImage of the same name.
struct StreamContent {
  std::string name;
  std::vector<uint8_t> content;
};
std::optional<StreamContent> streamRead;

// "file open failure: image.bin (Permission denied)": the message, the name, the system's reason.
[[noreturn]] void FailWithReason(std::string_view message, std::string_view name, int error) {
  Fail(std::string(message) + std::string(name) + std::string(msg::kReasonOpen) +
       std::strerror(error) + std::string(msg::kReasonClose));
}

// A missing file keeps its own line.
[[noreturn]] void FailToOpen(std::string_view name, int error) {
  if (error == ENOENT) FailWithName(msg::kFileNotFound, name);
  FailWithReason(msg::kFileOpenFailure, name, error);
}

// Opens the image for reading and reads all of it; ends the run when it cannot.
std::vector<uint8_t> ReadImageFile(std::string_view name) {
  // Read-only, so that a file the user may not write (or one on a read-only medium) loads.
  const int32_t descriptor = OpenWithFlags(name, O_RDONLY);
  if (descriptor < 0) {
    const int error = errno;
    CheckInterrupt();  // a FIFO without a writer, waited on until a signal came
    FailToOpen(name, error);
  }
  std::vector<uint8_t> content;
  const ReadOutcome outcome = ReadToEnd(descriptor, content);
  if (descriptor != kStandardInput) CloseFile(descriptor);
  if (outcome == ReadOutcome::kFailed) FailWithName(msg::kFileReadFailure, name);
  if (outcome == ReadOutcome::kTooLarge) FailWithName(msg::kFileTooLarge, name);
  return content;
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

void ReadImageStream(std::string_view name) {
  if (name != kStandardInputName) {
    struct stat file {};
    // A name that does not lead anywhere, and a directory, get their message from LoadImage, in
    // its place.
    if (stat(std::string(name).c_str(), &file) != 0 || S_ISREG(file.st_mode) ||
        S_ISDIR(file.st_mode)) {
      return;
    }
  }
  streamRead = StreamContent{std::string(name), ReadImageFile(name)};
}

void RefuseUnwritableImage(std::string_view name) {
  const int refusal = WriteRefusal(name);
  if (refusal != 0) FailWithReason(msg::kFileWriteFailure, name, refusal);
}

ImageFacts LoadImage(std::string_view name, std::span<uint8_t> image, MemoryKind memory) {
  const std::vector<uint8_t> content =
      streamRead && streamRead->name == name ? streamRead->content : ReadImageFile(name);

  ImageFacts facts;
  if (const auto line = DecodeImage(name, content, image, facts, memory)) Fail(*line);
  return facts;
}

std::optional<std::string> DecodeImage(std::string_view name, std::span<const uint8_t> content,
                                       std::span<uint8_t> image, ImageFacts& facts,
                                       MemoryKind memory) {
  facts = ImageFacts{};
  facts.memory = memory;
  facts.empty = content.empty();
  const bool eeprom = memory == MemoryKind::kEeprom;
  if (LooksLikeElf(content)) {
    ElfImageFacts elf;
    if (const auto reason = ParseElfImage(content, image, elf, eeprom)) {
      return std::string(name) + std::string(msg::kReasonAfterName) + *reason;
    }
    facts.extent = elf.extent;
    facts.signature = elf.signature;
    facts.deviceFlashBytes = elf.deviceFlashBytes;
    facts.otherMemoryData = elf.otherMemoryData;
    return std::nullopt;
  }
  if (LooksLikeIntelHex(content)) {
    facts.intelHex = true;
    bool eepromSeen = false;
    IntelHexWindow window{SectionBase(eeprom), &facts.extent, &eepromSeen};
    auto error = ParseIntelHex(content, image, window);
    // A .eep file holds the EEPROM from address 0; a whole program's records hold it in its
    // section.
    if (!error && eeprom && !eepromSeen) {
      window.base = 0;
      error = ParseIntelHex(content, image, window);
    } else if (!eeprom) {
      facts.otherMemoryData = eepromSeen;
    }
    if (error) return IntelHexErrorLine(name, *error);
    return std::nullopt;
  }
  // A name that says HEX over content that is not (a byte-order mark before the first record,
  // a picture saved under the wrong name) would otherwise burn as a raw image. An empty file is
  // left to the caller, which refuses it as such.
  if (!facts.empty && NamesHexFile(name)) {
    return std::string(msg::kNotIntelHex) + std::string(name);
  }
  const size_t kept = std::min(content.size(), image.size());
  std::copy_n(content.begin(), kept, image.begin());
  std::fill(image.begin() + static_cast<ptrdiff_t>(kept), image.end(), kErasedByte);
  const auto last =
      std::find_if(content.rbegin(), content.rend(), [](uint8_t b) { return b != kErasedByte; });
  facts.extent = static_cast<uint64_t>(content.rend() - last);
  return std::nullopt;
}

void SaveImage(std::string_view name, std::span<const uint8_t> image, uint32_t count) {
  const std::span<const uint8_t> flash = image.first(std::min<size_t>(count, image.size()));
  std::string hexText;
  std::span<const uint8_t> bytes = flash;
  if (NamesHexFile(name)) {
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
