// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/file_access.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "host/text.h"
#include "tests/support/run_program.h"

namespace tinyburn {
namespace {

// A name as the parser leaves it: the path, a NUL, and the rest of a 4096-character array.
TextBuffer Name(const std::string& path) {
  TextBuffer name{};
  AssignText(name, std::span<const char>(path.data(), path.size()));
  return name;
}

std::string Contents(const std::string& path) {
  const auto bytes = tbtest::ReadFileBytes(path);
  return {bytes.begin(), bytes.end()};
}

std::span<const uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

class FileAccessTest : public testing::Test {
 protected:
  tbtest::TempDir dir_;
};

TEST_F(FileAccessTest, LoneMinusIsStandardInputWithoutOpening) {
  const std::array<char, 2> minus = {'-', '\0'};
  const std::array<char, 1> minusFillingItsArray = {'-'};
  EXPECT_EQ(OpenWithFlags(minus, O_RDWR | O_NONBLOCK), 0);
  EXPECT_EQ(OpenWithFlags(minus, O_WRONLY), 0);
  EXPECT_EQ(OpenWithFlags(minusFillingItsArray, O_RDONLY), 0);
  int32_t descriptor = -1;
  EXPECT_TRUE(OpenExisting(descriptor, minus));
  EXPECT_EQ(descriptor, 0);
  EXPECT_EQ(OpenForAppend(minus), 0);
}

TEST_F(FileAccessTest, NameStartingWithMinusIsAnOrdinaryFile) {
  tbtest::WriteFileBytes(dir_.File("-x"), {'a'});
  const int savedDirectory = open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  const int32_t descriptor = OpenWithFlags(Name("-x"), O_RDONLY);
  EXPECT_EQ(OpenWithFlags(Name("-y"), O_RDONLY), -1);
  EXPECT_EQ(fchdir(savedDirectory), 0);
  close(savedDirectory);
  EXPECT_GE(descriptor, 3);
  EXPECT_EQ(ReadByte(descriptor), 'a');
  CloseFile(descriptor);
}

TEST_F(FileAccessTest, EmptyOrMissingNamesFail) {
  EXPECT_LT(OpenWithFlags(Name(""), O_RDONLY), 0);
  int32_t descriptor = 0;
  EXPECT_FALSE(OpenExisting(descriptor, Name(dir_.File("missing.bin"))));
  EXPECT_LT(descriptor, 0);
}

TEST_F(FileAccessTest, NameFillingItsArrayIsReadNoFurther) {
  tbtest::WriteFileBytes(dir_.File("ab"), {'z'});
  const std::string path = dir_.File("ab");
  // The array ends right after the path; what lies beyond must not become part of the name.
  const std::string withTail = path + "cd";
  const int32_t descriptor =
      OpenWithFlags(std::span<const char>(withTail.data(), path.size()), O_RDONLY);
  EXPECT_GE(descriptor, 3);
  CloseFile(descriptor);
}

TEST_F(FileAccessTest, CreateFileEmptiesAnExistingFile) {
  const std::string path = dir_.File("image.bin");
  tbtest::WriteFileBytes(path, {1, 2, 3, 4});
  const int32_t descriptor = CreateFile(Name(path));
  ASSERT_GE(descriptor, 3);
  EXPECT_EQ(FileSize(descriptor), 0u);
  EXPECT_EQ(WriteBlock(descriptor, Bytes("xy"), 2), 2);
  CloseFile(descriptor);
  EXPECT_EQ(Contents(path), "xy");
}

TEST_F(FileAccessTest, FileSizeLeavesThePositionWhereItWas) {
  const std::string path = dir_.File("data.bin");
  tbtest::WriteFileBytes(path, {'a', 'b', 'c', 'd', 'e'});
  int32_t descriptor = -1;
  ASSERT_TRUE(OpenExisting(descriptor, Name(path)));
  SetPosition(descriptor, 2);
  EXPECT_EQ(FileSize(descriptor), 5u);
  EXPECT_EQ(GetPosition(descriptor), 2u);
  EXPECT_EQ(ReadByte(descriptor), 'c');
  CloseFile(descriptor);
}

TEST_F(FileAccessTest, OpenForAppendWritesAfterTheLastByte) {
  const std::string path = dir_.File("log.txt");
  tbtest::WriteFileBytes(path, {'a', 'b'});
  const int32_t descriptor = OpenForAppend(Name(path));
  ASSERT_GE(descriptor, 3);
  EXPECT_EQ(WriteByte(descriptor, 'c'), 1);
  CloseFile(descriptor);
  EXPECT_EQ(Contents(path), "abc");
}

TEST_F(FileAccessTest, TransfersAreBoundedByTheArray) {
  const std::string path = dir_.File("block.bin");
  int32_t descriptor = CreateFile(Name(path));
  const std::string data = "0123456789";
  EXPECT_EQ(WriteBlock(descriptor, Bytes(data).first(4), 100), 4);
  EXPECT_EQ(WriteBuffer(descriptor, Bytes(data).first(3)), 3);
  CloseFile(descriptor);
  EXPECT_EQ(Contents(path), "0123012");

  ASSERT_TRUE(OpenExisting(descriptor, Name(path)));
  std::array<uint8_t, 3> block{};
  EXPECT_EQ(ReadBlock(descriptor, block, 100), 3);
  EXPECT_EQ(ReadBlock(descriptor, block, 0), 0);
  EXPECT_EQ(GetPosition(descriptor), 3u);
  EXPECT_EQ(ReadBuffer(descriptor, block), 3);
  EXPECT_EQ(ReadByte(descriptor), '2');
  EXPECT_EQ(ReadByte(descriptor), 0);  // end of file
  CloseFile(descriptor);
}

// Both replace all status flags: append mode goes too.
TEST_F(FileAccessTest, BlockingModeReplacesTheStatusFlags) {
  const std::string path = dir_.File("append.bin");
  tbtest::WriteFileBytes(path, {'a'});
  const int descriptor = open(path.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK);
  ASSERT_GE(descriptor, 0);
  EXPECT_EQ(SetBlocking(descriptor), 0);
  EXPECT_EQ(fcntl(descriptor, F_GETFL) & (O_NONBLOCK | O_APPEND), 0);
  EXPECT_EQ(SetNonBlocking(descriptor), 0);
  EXPECT_EQ(fcntl(descriptor, F_GETFL) & (O_NONBLOCK | O_APPEND), O_NONBLOCK);
  close(descriptor);
}

struct ExtensionCase {
  std::string name;  // the whole array before: content, then NUL and filler when there is room
  std::string extension;
  bool replace;
  std::string expected;  // the whole array after
};

class AddExtensionRules : public testing::TestWithParam<ExtensionCase> {};

TEST_P(AddExtensionRules, ChangesOnlyTheLastComponent) {
  const ExtensionCase& c = GetParam();
  std::vector<char> name(c.name.begin(), c.name.end());
  AddExtension(name, std::span<const char>(c.extension.data(), c.extension.size()), c.replace);
  EXPECT_EQ(std::string(name.begin(), name.end()), c.expected);
}

std::string Array(const char* text, size_t size) { return {text, size}; }

INSTANTIATE_TEST_SUITE_P(
    Cases, AddExtensionRules,
    testing::Values(
        // No dot: appended, whether or not replace is asked for.
        ExtensionCase{Array("file\0#####", 10), ".bin", false, Array("file.bin\0#", 10)},
        ExtensionCase{Array("file\0#####", 10), ".bin", true, Array("file.bin\0#", 10)},
        // A dot in a directory part does not count.
        ExtensionCase{Array("d.d/file\0#####", 14), ".bin", false, Array("d.d/file.bin\0#", 14)},
        ExtensionCase{Array("d.d/file\0#####", 14), ".bin", true, Array("d.d/file.bin\0#", 14)},
        // A dot in the last component: kept, or cut at the first dot and replaced.
        ExtensionCase{Array("file.hex\0#", 10), ".bin", false, Array("file.hex\0#", 10)},
        ExtensionCase{Array("a.tar.gz\0#", 10), ".bin", true, Array("a.bin\0gz\0#", 10)},
        // A leading dot counts as an extension.
        ExtensionCase{Array(".profile\0#", 10), ".bin", false, Array(".profile\0#", 10)},
        ExtensionCase{Array("d/.rc\0####", 10), ".x", true, Array("d/.x\0\0####", 10)},
        // Too small: what fits is kept, and no NUL when it fills the array exactly.
        ExtensionCase{Array("file\0###", 8), ".bin", false, Array("file.bin", 8)},
        ExtensionCase{Array("file\0#", 6), ".bin", false, Array("file.b", 6)},
        ExtensionCase{Array("file", 4), ".bin", false, Array("file", 4)}));

}  // namespace
}  // namespace tinyburn

namespace tinyburn {
namespace {

// What ReplaceFileContents may replace by a rename, and what it must leave to a write in place.
TEST(ReplaceFileContents, RenamesOnlyOverAPlainFileOfOurs) {
  tbtest::TempDir dir;
  const std::vector<unsigned char> old(8, 'o');
  const std::array<uint8_t, 3> bytes = {1, 2, 3};
  const std::vector<unsigned char> expected(bytes.begin(), bytes.end());

  // A new name and a file of ours are replaced whole; the old file keeps its mode.
  EXPECT_EQ(ReplaceFileContents(Name(dir.File("new.bin")), bytes), ReplaceOutcome::kReplaced);
  EXPECT_EQ(tbtest::ReadFileBytes(dir.File("new.bin")), expected);
  tbtest::WriteFileBytes(dir.File("ours.bin"), old);
  chmod(dir.File("ours.bin").c_str(), 0600);
  EXPECT_EQ(ReplaceFileContents(Name(dir.File("ours.bin")), bytes), ReplaceOutcome::kReplaced);
  EXPECT_EQ(tbtest::ReadFileBytes(dir.File("ours.bin")), expected);
  struct stat mode {};
  stat(dir.File("ours.bin").c_str(), &mode);
  EXPECT_EQ(mode.st_mode & 07777, 0600u);

  // A file with a second name would lose it.
  tbtest::WriteFileBytes(dir.File("linked.bin"), old);
  ASSERT_EQ(link(dir.File("linked.bin").c_str(), dir.File("other-name.bin").c_str()), 0);
  EXPECT_EQ(ReplaceFileContents(Name(dir.File("linked.bin")), bytes), ReplaceOutcome::kNotHere);
  // A file someone else owns (root can give it away), or one we may not write, stays theirs.
  tbtest::WriteFileBytes(dir.File("theirs.bin"), old);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(dir.File("theirs.bin").c_str(), 65534, 65534), 0);
  } else {
    chmod(dir.File("theirs.bin").c_str(), 0444);
  }
  EXPECT_EQ(ReplaceFileContents(Name(dir.File("theirs.bin")), bytes), ReplaceOutcome::kNotHere);
  // A link that leads nowhere, and a device.
  ASSERT_EQ(symlink(dir.File("nowhere.bin").c_str(), dir.File("dangling.bin").c_str()), 0);
  EXPECT_EQ(ReplaceFileContents(Name(dir.File("dangling.bin")), bytes), ReplaceOutcome::kNotHere);
  EXPECT_EQ(ReplaceFileContents(Name("/dev/null"), bytes), ReplaceOutcome::kNotHere);

  for (const char* untouched : {"linked.bin", "theirs.bin"}) {
    EXPECT_EQ(tbtest::ReadFileBytes(dir.File(untouched)), old) << untouched;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.File("nowhere.bin")));
}

// The tty opened by one name and named again as the image, by a link of /dev/serial/by-id's
// kind, say.
TEST(NamesOpenFile, FindsTheOpenFileByAnyNameButNoOther) {
  tbtest::TempDir dir;
  tbtest::WriteFileBytes(dir.File("open.bin"), std::vector<unsigned char>{1});
  tbtest::WriteFileBytes(dir.File("other.bin"), std::vector<unsigned char>{1});
  ASSERT_EQ(symlink(dir.File("open.bin").c_str(), dir.File("symlink").c_str()), 0);
  ASSERT_EQ(link(dir.File("open.bin").c_str(), dir.File("hardlink").c_str()), 0);
  const int32_t descriptor = OpenWithFlags(Name(dir.File("open.bin")), O_RDONLY);
  ASSERT_GE(descriptor, 3);
  const int32_t device = OpenWithFlags(Name("/dev/null"), O_RDWR);
  ASSERT_GE(device, 3);

  for (const std::string same : {"open.bin", "symlink", "hardlink"}) {
    EXPECT_TRUE(NamesOpenFile(Name(dir.File(same)), descriptor)) << same;
  }
  EXPECT_TRUE(NamesOpenFile(Name("/dev/null"), device));
  for (const std::string& other :
       {dir.File("other.bin"), dir.File("missing.bin"), std::string("/dev/zero")}) {
    EXPECT_FALSE(NamesOpenFile(Name(other), descriptor)) << other;
    EXPECT_FALSE(NamesOpenFile(Name(other), device)) << other;
  }
  CloseFile(descriptor);
  CloseFile(device);
}

TEST(KeepStandardStreamsOpen, ClosedStreamIsNotTakenByTheNextOpen) {
  EXPECT_EXIT(
      {
        close(2);
        KeepStandardStreamsOpen();
        const int next = open("/dev/null", O_RDONLY);
        std::exit(next > 2 && fcntl(2, F_GETFD) >= 0 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tinyburn
