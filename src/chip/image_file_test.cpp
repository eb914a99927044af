// SPDX-License-Identifier: GPL-3.0-or-later
#include "chip/image_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "chip/intel_hex.h"
#include "tests/support/run_program.h"

namespace tinyburn {
namespace {

using Bytes = std::vector<unsigned char>;
constexpr size_t kImageSize = 2048;

// A byte pattern with no 0xFF in it, so padding is told apart from data.
Bytes Pattern(size_t size) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i % 251);
  return bytes;
}

Bytes Load(const std::string& path) {
  std::array<uint8_t, kImageSize> image;
  image.fill(0x00);
  LoadImage(path, image);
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

  SaveImage(path, image, 1024);

  EXPECT_EQ(tbtest::ReadFileBytes(path), Bytes(image.begin(), image.begin() + 1024));
}

// A save that cannot be finished (here: a file size limit, as a full disk would do) leaves the
// earlier file as it was and nothing of its own beside it.
TEST(ImageFileSave, FailedSaveKeepsTheEarlierFile) {
  tbtest::TempDir dir;
  const std::string path = dir.File("backup.bin");
  const Bytes earlier(100, 0x55);
  tbtest::WriteFileBytes(path, earlier);
  const Bytes image = Pattern(kImageSize);
  EXPECT_EXIT(
      {
        StdoutToStderr();
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = 512;
        setrlimit(RLIMIT_FSIZE, &limit);
        SaveImage(path, image, 1024);
      },
      testing::ExitedWithCode(9), "file write failure: " + path + "\n");
  EXPECT_EQ(tbtest::ReadFileBytes(path), earlier);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(ImageFileSave, SavesThroughALinkAndKeepsTheLink) {
  tbtest::TempDir dir;
  const std::string file = dir.File("flash.bin");
  const std::string link = dir.File("latest.bin");
  tbtest::WriteFileBytes(file, Bytes(10, 0x55));
  std::filesystem::create_symlink(file, link);
  const Bytes image = Pattern(kImageSize);

  SaveImage(link, image, 1024);

  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(tbtest::ReadFileBytes(file), Bytes(image.begin(), image.begin() + 1024));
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
        SaveImage(path, image, 1024);
      },
      testing::ExitedWithCode(9), "file write failure: " + path + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    ImageFileFailures, ImageFileSaveFailureTest,
    testing::Values(SaveFailureCase{"NoSuchDirectory",
                                    "/nonexistent-dir/flash.bin"},  // creat fails
                    SaveFailureCase{"FullDevice", "/dev/full"}),    // every write fails
    [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------------
// What a load reports beyond the array, in every format.

std::string FixturePath(const std::string& name);
Bytes AsBytes(const std::string& text);

struct FactsCase {
  const char* label;
  Bytes content;
  bool empty;
  uint64_t extent;
  std::optional<std::array<uint8_t, 3>> signature;
};

void PrintTo(const FactsCase& c, std::ostream* os) { *os << c.label; }

Bytes WithAt(Bytes bytes, size_t size, size_t at, uint8_t value) {
  bytes.resize(size, 0xFF);
  bytes[at] = value;
  return bytes;
}

class ImageFileFactsTest : public testing::TestWithParam<FactsCase> {};

TEST_P(ImageFileFactsTest, TellsEmptinessExtentAndSignature) {
  tbtest::TempDir dir;
  tbtest::WriteFileBytes(dir.File("image"), GetParam().content);
  std::array<uint8_t, 1024> image{};
  const ImageFacts facts = LoadImage(dir.File("image"), image);
  EXPECT_EQ(facts.empty, GetParam().empty);
  EXPECT_EQ(facts.extent, GetParam().extent);
  EXPECT_EQ(facts.signature, GetParam().signature);
}

INSTANTIATE_TEST_SUITE_P(
    ImageFileFacts, ImageFileFactsTest,
    testing::Values(
        FactsCase{"EmptyFile", {}, true, 0, std::nullopt},
        // A file of erased bytes is not empty, though it holds no data.
        FactsCase{"ErasedBytes", Bytes(10, 0xFF), false, 0, std::nullopt},
        FactsCase{"RawWithErasedTail", WithAt({}, 3000, 99, 0x00), false, 100, std::nullopt},
        // Beyond the array, and far beyond the 2 KB the driver has.
        FactsCase{"RawDataBeyondTheArray", WithAt(Pattern(1024), 5000, 4321, 0x12), false, 4322,
                  std::nullopt},
        FactsCase{"HexDataBeyondTheArray", AsBytes(":0100000011EE\n:010800005A9D\n:00000001FF\n"),
                  false, 0x801, std::nullopt},
        FactsCase{"HexOnlyTheEnd", AsBytes(":00000001FF\n"), false, 0, std::nullopt},
        FactsCase{"ElfForTheTiny13", tbtest::ReadFileBytes(FixturePath("blink-elf-t13.elf")), false,
                  102, std::array<uint8_t, 3>{0x1E, 0x90, 0x07}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ElfImageLoad, MalformedFileEndsTheRunWithNameAndReason) {
  tbtest::TempDir dir;
  const std::string path = dir.File("blink.elf");
  Bytes content = tbtest::ReadFileBytes(FixturePath("blink-elf-t13.elf"));
  content.resize(content.size() / 2);
  tbtest::WriteFileBytes(path, content);
  EXPECT_EXIT(
      {
        StdoutToStderr();
        Load(path);
      },
      testing::ExitedWithCode(9), "^" + path + ": malformed ELF section headers\n$");
}

// ---------------------------------------------------------------------------------------------
// Intel HEX files.

std::string FixturePath(const std::string& name) {
  const std::filesystem::path root =
      std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
  return (root / "tests" / "fixtures" / name).string();
}

Bytes Fixture(const std::string& name) { return tbtest::ReadFileBytes(FixturePath(name)); }

Bytes AsBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes Padded(Bytes bytes, size_t size = kImageSize) {
  bytes.resize(size, 0xFF);
  return bytes;
}

// The blink program as avr-objcopy -O ihex writes it, and as -O binary writes it.
const Bytes kBlinkHex = Fixture("blink.hex");
const Bytes kBlinkImage = Padded(Fixture("blink.bin"));
// A whole 2 KB image: its HEX text is longer than the first read, so it must be read on.
const Bytes kWholePattern = Pattern(kImageSize);
const Bytes kWholeHex = AsBytes(FormatIntelHex(kWholePattern, kImageSize));

struct HexLoadCase {
  const char* label;
  Bytes content;
  Bytes expected;
};

class HexImageLoadTest : public testing::TestWithParam<HexLoadCase> {};

TEST_P(HexImageLoadTest, IsRecognisedByItsContent) {
  tbtest::TempDir dir;
  // The name says nothing: only the content decides.
  tbtest::WriteFileBytes(dir.File("image.bin"), GetParam().content);
  EXPECT_EQ(Load(dir.File("image.bin")), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    HexImageLoads, HexImageLoadTest,
    testing::Values(HexLoadCase{"AvrObjcopyOutput", kBlinkHex, kBlinkImage},
                    HexLoadCase{"LongerThanTheFirstRead", kWholeHex, kWholePattern},
                    // Raw bytes that happen to start with 0x3A: no text
                    HexLoadCase{"ColonThenBinaryIsRaw", Bytes{':', 'r', 0xC0, 0xFF},
                                Padded(Bytes{':', 'r', 0xC0, 0xFF})},
                    HexLoadCase{"RecordAfterTheFirstLineIsRaw", AsBytes("x\n:00000001FF\n"),
                                Padded(AsBytes("x\n:00000001FF\n"))}),
    [](const auto& info) { return std::string(info.param.label); });

// A pipe hands the file over in pieces, a while apart; raw or HEX, the whole of it is read.
struct PipeCase {
  const char* label;
  Bytes content;
  size_t pieceBytes;
  Bytes expected;
};

class ImageFilePipeTest : public testing::TestWithParam<PipeCase> {};

TEST_P(ImageFilePipeTest, ReadsAPipeWholeWhenItArrivesInPieces) {
  const PipeCase& c = GetParam();
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  std::thread writer([&] {
    for (size_t at = 0; at < c.content.size(); at += c.pieceBytes) {
      const size_t piece = std::min(c.pieceBytes, c.content.size() - at);
      ASSERT_EQ(write(ends[1], c.content.data() + at, piece), static_cast<ssize_t>(piece));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    close(ends[1]);
  });

  const Bytes image = Load("/dev/fd/" + std::to_string(ends[0]));
  writer.join();
  close(ends[0]);
  EXPECT_EQ(image, c.expected);
}

INSTANTIATE_TEST_SUITE_P(ImageFilePipes, ImageFilePipeTest,
                         testing::Values(PipeCase{"Raw", Pattern(1500), 100, Padded(Pattern(1500))},
                                         PipeCase{"Hex", kWholeHex, 700, kWholePattern}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(HexImageLoad, MalformedFileEndsTheRunWithNameLineAndReason) {
  tbtest::TempDir dir;
  const std::string path = dir.File("blink.hex");
  std::string content(kBlinkHex.begin(), kBlinkHex.end());
  content.replace(content.find("F894FFCF72"), 10, "F894FFCF73");  // the last data record
  tbtest::WriteFileBytes(path, AsBytes(content));
  EXPECT_EXIT(
      {
        StdoutToStderr();
        Load(path);
      },
      testing::ExitedWithCode(9), "^" + path + ":4: bad checksum\n$");
}

// A broken first line no longer makes a HEX file a raw image.
TEST(HexImageLoad, ErrorOnTheFirstLineEndsTheRun) {
  tbtest::TempDir dir;
  const std::string path = dir.File("image.hex");
  tbtest::WriteFileBytes(path, AsBytes(":0100000011EF\n:00000001FF\n"));
  EXPECT_EXIT(
      {
        StdoutToStderr();
        Load(path);
      },
      testing::ExitedWithCode(9), "^" + path + ":1: bad checksum\n$");
}

// A HEX name over content that is no HEX ends the run rather than burning it as a raw image;
// an ELF file is told by its content whatever its name.
TEST(HexImageLoad, HexNameOverOtherContentEndsTheRun) {
  const std::string hex(kBlinkHex.begin(), kBlinkHex.end());
  const struct {
    const char* name;
    Bytes content;
  } refused[] = {
      {"bom.hex", AsBytes("\xEF\xBB\xBF" + hex)},  // a byte-order mark before the first record
      {"picture.HEX", Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0x00}},
      {"notes.ihx", AsBytes("blink, built on Monday\n" + hex)},
  };
  tbtest::TempDir dir;
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(c.name);
    tbtest::WriteFileBytes(path, c.content);
    EXPECT_EXIT(
        {
          StdoutToStderr();
          Load(path);
        },
        testing::ExitedWithCode(9), "^not an Intel HEX file: " + path + "\n$");
  }

  const std::string elf = dir.File("blink.hex");
  tbtest::WriteFileBytes(elf, Fixture("blink-elf-t13.elf"));
  EXPECT_EQ(Load(elf), Padded(Fixture("blink-elf-t13.bin")));
}

TEST(HexImageLoad, FileBeyondTheSizeLimitEndsTheRun) {
  tbtest::TempDir dir;
  const std::string path = dir.File("huge.hex");
  // A valid first record, then blank lines to one byte past 16 MiB.
  Bytes content = AsBytes(":00000001FF\n");
  content.resize(16 * 1024 * 1024 + 1, '\n');
  tbtest::WriteFileBytes(path, content);
  EXPECT_EXIT(
      {
        StdoutToStderr();
        Load(path);
      },
      testing::ExitedWithCode(9), "^file too large: " + path + "\n$");

  // Exactly at the limit it still loads.
  content.pop_back();
  tbtest::WriteFileBytes(path, content);
  EXPECT_EQ(Load(path), Bytes(kImageSize, 0xFF));
}

struct HexSaveCase {
  const char* label;
  std::string name;
  bool hex;
};

class HexImageSaveTest : public testing::TestWithParam<HexSaveCase> {};

TEST_P(HexImageSaveTest, FormatFollowsTheNameAndLoadsBack) {
  tbtest::TempDir dir;
  const std::string path = dir.File(GetParam().name);
  const Bytes image = Pattern(kImageSize);

  SaveImage(path, image, 1024);

  const Bytes first(image.begin(), image.begin() + 1024);
  EXPECT_EQ(tbtest::ReadFileBytes(path),
            GetParam().hex ? AsBytes(FormatIntelHex(image, 1024)) : first);
  EXPECT_EQ(Load(path), Padded(first));
}

INSTANTIATE_TEST_SUITE_P(HexImageSaves, HexImageSaveTest,
                         testing::Values(HexSaveCase{"Hex", "flash.hex", true},
                                         HexSaveCase{"UpperCase", "FLASH.HEX", true},
                                         HexSaveCase{"Ihx", "flash.ihx", true},
                                         HexSaveCase{"MixedCase", "flash.iHx", true},
                                         HexSaveCase{"Bin", "flash.bin", false},
                                         HexSaveCase{"HexNotAtTheEnd", "flash.hex.bak", false},
                                         HexSaveCase{"NoDot", "flashhex", false}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(HexImageSave, WritesWhatAvrObjcopyWritesForTheSameFlash) {
  tbtest::TempDir dir;
  const std::string path = dir.File("flash.hex");
  // blink-t13-flash.hex: avr-objcopy -I binary -O ihex of blink.bin padded to 1 KB with 0xFF.
  SaveImage(path, kBlinkImage, 1024);
  EXPECT_EQ(tbtest::ReadFileBytes(path), Fixture("blink-t13-flash.hex"));
}

TEST(HexImageSave, FailureEndsTheRunWithItsName) {
  tbtest::TempDir dir;
  // A HEX name for a device on which every write fails.
  const std::string path = dir.File("full.hex");
  ASSERT_EQ(symlink("/dev/full", path.c_str()), 0);
  const Bytes image = Pattern(kImageSize);
  EXPECT_EXIT(
      {
        StdoutToStderr();
        SaveImage(path, image, 1024);
      },
      testing::ExitedWithCode(9), "^file write failure: " + path + "\n$");
}

}  // namespace
}  // namespace tinyburn
