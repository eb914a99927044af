#include "chip/image_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "host/text.h"
#include "tests/support/run_program.h"

namespace tinyburn {
namespace {

using Bytes = std::vector<unsigned char>;
constexpr size_t kImageSize = 2048;

TextBuffer Name(const std::string& path) {
  TextBuffer name{};
  AssignText(name, std::span<const char>(path.data(), path.size()));
  return name;
}

// A byte pattern with no 0xFF in it, so padding is told apart from data.
Bytes Pattern(size_t size) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i % 251);
  return bytes;
}

Bytes Load(const std::string& path) {
  std::array<uint8_t, kImageSize> image;
  image.fill(0x00);
  LoadImage(Name(path), image);
  return {image.begin(), image.end()};
}

// The console writes to standard output; death tests see only standard error.
void StdoutToStderr() {
  std::fflush(stdout);
  dup2(2, 1);
}

struct LengthCase {
  const char* label;
  size_t fileSize;
};

class ImageFileLoadTest : public testing::TestWithParam<LengthCase> {};

TEST_P(ImageFileLoadTest, HoldsTheFileBytesThenErasedBytes) {
  tbtest::TempDir dir;
  const Bytes content = Pattern(GetParam().fileSize);
  tbtest::WriteFileBytes(dir.File("image.bin"), content);

  const Bytes image = Load(dir.File("image.bin"));

  const size_t kept = std::min(content.size(), kImageSize);
  Bytes expected(content.begin(), content.begin() + static_cast<ptrdiff_t>(kept));
  expected.resize(kImageSize, 0xFF);
  EXPECT_EQ(image, expected);
}

INSTANTIATE_TEST_SUITE_P(ImageFileLengths, ImageFileLoadTest,
                         testing::Values(LengthCase{"Empty", 0},           // all erased
                                         LengthCase{"ThreeBytes", 3},      // short file padded
                                         LengthCase{"OddLength", 1023},    // pads from an odd index
                                         LengthCase{"Exact", kImageSize},  // nothing padded
                                         LengthCase{"Longer", 2 * kImageSize}  // tail ignored
                                         ),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(ImageFileLoad, ReadsAPipeWholeWhenItArrivesInPieces) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const Bytes content = Pattern(1500);
  std::thread writer([&] {
    for (size_t at = 0; at < content.size(); at += 100) {
      const size_t piece = std::min<size_t>(100, content.size() - at);
      ASSERT_EQ(write(ends[1], content.data() + at, piece), static_cast<ssize_t>(piece));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    close(ends[1]);
  });

  const Bytes image = Load("/dev/fd/" + std::to_string(ends[0]));
  writer.join();
  close(ends[0]);

  Bytes expected = content;
  expected.resize(kImageSize, 0xFF);
  EXPECT_EQ(image, expected);
}

TEST(ImageFileLoad, MissingFileEndsTheRunWithItsName) {
  tbtest::TempDir dir;
  const std::string path = dir.File("missing.bin");
  EXPECT_EXIT(
      {
        StdoutToStderr();
        Load(path);
      },
      testing::ExitedWithCode(9), "file not found: " + path + "\n");
}

TEST(ImageFileLoad, UnreadableFileEndsTheRunWithItsName) {
  tbtest::TempDir dir;  // a directory opens, but cannot be read
  EXPECT_EXIT(
      {
        StdoutToStderr();
        Load(dir.path());
      },
      testing::ExitedWithCode(9), "file read failure: " + dir.path() + "\n");
}

TEST(ImageFileSave, WritesExactlyTheCountReplacingTheOldContents) {
  tbtest::TempDir dir;
  const std::string path = dir.File("saved.bin");
  tbtest::WriteFileBytes(path, Bytes(4096, 0x55));
  const Bytes image = Pattern(kImageSize);

  SaveImage(Name(path), image, 1024);

  EXPECT_EQ(tbtest::ReadFileBytes(path), Bytes(image.begin(), image.begin() + 1024));
}

struct SaveFailureCase {
  const char* label;
  std::string path;
};

class ImageFileSaveFailureTest : public testing::TestWithParam<SaveFailureCase> {};

TEST_P(ImageFileSaveFailureTest, EndsTheRunWithItsName) {
  const Bytes image = Pattern(kImageSize);
  const std::string path = GetParam().path;
  EXPECT_EXIT(
      {
        StdoutToStderr();
        SaveImage(Name(path), image, 1024);
      },
      testing::ExitedWithCode(9), "file write failure: " + path + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    ImageFileFailures, ImageFileSaveFailureTest,
    testing::Values(SaveFailureCase{"NoSuchDirectory",
                                    "/nonexistent-dir/flash.bin"},  // creat fails
                    SaveFailureCase{"FullDevice", "/dev/full"}),    // every write fails
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace tinyburn
