// SPDX-License-Identifier: GPL-3.0-or-later
// The image loader on a file of the input bytes, raw, Intel HEX or ELF as its content tells. A
// HEX image that loads must come back the same through the HEX writer; a raw one is the file's
// bytes padded with 0xFF; in every format the image is erased from the reported extent on.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#include "chip/elf_image.h"
#include "chip/image_file.h"
#include "chip/intel_hex.h"
#include "fuzz/fuzz_support.h"

namespace {

// The flash of the larger chip, as the driver loads it.
constexpr size_t kImageBytes = 2048;
using Image = std::array<uint8_t, kImageBytes>;

std::string directory;
std::string fileName;

void RemoveDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
}

void WriteInput(const uint8_t* data, size_t size) {
  const int file = open(fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (file < 0) std::abort();
  for (size_t done = 0; done < size;) {
    const ssize_t wrote = write(file, data + done, size - done);
    if (wrote <= 0) std::abort();
    done += static_cast<size_t>(wrote);
  }
  close(file);
}

void ExpectHexRoundTrip(const Image& image) {
  const std::string text = tinyburn::FormatIntelHex(image, kImageBytes);
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  Image again{};
  if (!tinyburn::LooksLikeIntelHex(bytes)) std::abort();
  if (tinyburn::ParseIntelHex(bytes, again)) std::abort();
  if (again != image) std::abort();
}

void ExpectErasedFromExtent(const Image& image, const tinyburn::ImageFacts& facts) {
  const size_t from = static_cast<size_t>(std::min<uint64_t>(facts.extent, kImageBytes));
  if (!std::all_of(image.begin() + static_cast<ptrdiff_t>(from), image.end(),
                   [](uint8_t byte) { return byte == 0xFF; })) {
    std::abort();
  }
}

void ExpectRawCopy(const Image& image, std::span<const uint8_t> input,
                   const tinyburn::ImageFacts& facts) {
  const auto last =
      std::find_if(input.rbegin(), input.rend(), [](uint8_t byte) { return byte != 0xFF; });
  if (facts.extent != static_cast<uint64_t>(input.rend() - last)) std::abort();
  const size_t kept = std::min(input.size(), kImageBytes);
  if (!std::equal(input.begin(), input.begin() + static_cast<ptrdiff_t>(kept), image.begin())) {
    std::abort();
  }
  if (!std::all_of(image.begin() + static_cast<ptrdiff_t>(kept), image.end(),
                   [](uint8_t byte) { return byte == 0xFF; })) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tbtest::PrepareFuzzing();
  std::string pattern = (std::filesystem::temp_directory_path() / "tinyburn-fuzz-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  directory = pattern;
  std::atexit(RemoveDirectory);
  fileName = directory + "/image";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WriteInput(data, size);
  Image image{};
  tinyburn::ImageFacts facts;
  try {
    facts = tinyburn::LoadImage(fileName, image);
  } catch (const tbtest::RunEnded& ended) {
    tbtest::ExpectFailureStatus(ended);
    return 0;
  }
  const std::span<const uint8_t> input(data, size);
  if (facts.empty != (size == 0)) std::abort();
  ExpectErasedFromExtent(image, facts);
  if (tinyburn::LooksLikeElf(input)) return 0;
  if (facts.signature) std::abort();
  if (tinyburn::LooksLikeIntelHex(input)) {
    ExpectHexRoundTrip(image);
  } else {
    ExpectRawCopy(image, input, facts);
  }
  return 0;
}
