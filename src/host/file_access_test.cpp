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

#include "tests/support/run_program.h"

namespace tinyburn {
namespace {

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
  EXPECT_EQ(OpenWithFlags("-", O_RDWR | O_NONBLOCK), 0);
  EXPECT_EQ(OpenWithFlags("-", O_WRONLY), 0);
}

TEST_F(FileAccessTest, NameStartingWithMinusIsAnOrdinaryFile) {
  tbtest::WriteFileBytes(dir_.File("-x"), {'a'});
  const int savedDirectory = open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  const int32_t descriptor = OpenWithFlags("-x", O_RDONLY);
  EXPECT_EQ(OpenWithFlags("-y", O_RDONLY), -1);
  EXPECT_EQ(fchdir(savedDirectory), 0);
  close(savedDirectory);
  EXPECT_GE(descriptor, 3);
  char byte = 0;
  EXPECT_EQ(read(descriptor, &byte, 1), 1);
  EXPECT_EQ(byte, 'a');
  CloseFile(descriptor);
}

TEST_F(FileAccessTest, EmptyOrMissingNamesFail) {
  EXPECT_LT(OpenWithFlags("", O_RDONLY), 0);
  EXPECT_LT(OpenWithFlags(dir_.File("missing.bin"), O_RDWR), 0);
}

// The name is the view's characters alone, whatever lies beyond them.
TEST_F(FileAccessTest, NameIsReadNoFurtherThanItsView) {
  tbtest::WriteFileBytes(dir_.File("ab"), {'z'});
  const std::string path = dir_.File("ab");
  const std::string withTail = path + "cd";
  const int32_t descriptor =
      OpenWithFlags(std::string_view(withTail).substr(0, path.size()), O_RDONLY);
  EXPECT_GE(descriptor, 3);
  CloseFile(descriptor);
}

TEST_F(FileAccessTest, CreateFileEmptiesAnExistingFileAndWriteBlockIsBoundedByTheBlock) {
  const std::string path = dir_.File("image.bin");
  tbtest::WriteFileBytes(path, {1, 2, 3, 4, 5, 6, 7, 8});
  const int32_t descriptor = CreateFile(path);
  ASSERT_GE(descriptor, 3);
  const std::string data = "0123456789";
  EXPECT_EQ(WriteBlock(descriptor, Bytes(data).first(4), 100), 4);
  EXPECT_EQ(WriteBlock(descriptor, Bytes(data), 2), 2);
  CloseFile(descriptor);
  EXPECT_EQ(Contents(path), "012301");
}

// Asked before a run reads the flash, so that the backup has a place to go; the answer must
// change nothing on disk.
TEST_F(FileAccessTest, WriteRefusalTellsWhyAndTouchesNothing) {
  const std::string existing = dir_.File("old.bin");
  tbtest::WriteFileBytes(existing, {1, 2, 3});
  ASSERT_EQ(mkdir(dir_.File("sub").c_str(), 0755), 0);
  struct Case {
    std::string name;
    int refusal;
  };
  const Case cases[] = {
      {existing, 0},                           // kept as it is until it is replaced
      {dir_.File("new.bin"), 0},               // not created
      {dir_.File("missing/new.bin"), ENOENT},  // no such directory
      {dir_.File("sub"), EISDIR},
      {existing + "/x", ENOTDIR},
      {"", ENOENT},
      {"/dev/null", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(WriteRefusal(c.name), c.refusal) << c.name;
  EXPECT_EQ(Contents(existing), std::string("\1\2\3"));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("new.bin")));
}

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
  EXPECT_EQ(ReplaceFileContents((dir.File("new.bin")), bytes), ReplaceOutcome::kReplaced);
  EXPECT_EQ(tbtest::ReadFileBytes(dir.File("new.bin")), expected);
  tbtest::WriteFileBytes(dir.File("ours.bin"), old);
  chmod(dir.File("ours.bin").c_str(), 0600);
  EXPECT_EQ(ReplaceFileContents((dir.File("ours.bin")), bytes), ReplaceOutcome::kReplaced);
  EXPECT_EQ(tbtest::ReadFileBytes(dir.File("ours.bin")), expected);
  struct stat mode {};
  stat(dir.File("ours.bin").c_str(), &mode);
  EXPECT_EQ(mode.st_mode & 07777, 0600u);

  // A file with a second name would lose it.
  tbtest::WriteFileBytes(dir.File("linked.bin"), old);
  ASSERT_EQ(link(dir.File("linked.bin").c_str(), dir.File("other-name.bin").c_str()), 0);
  EXPECT_EQ(ReplaceFileContents((dir.File("linked.bin")), bytes), ReplaceOutcome::kNotHere);
  // A file someone else owns (root can give it away), or one we may not write, stays theirs.
  tbtest::WriteFileBytes(dir.File("theirs.bin"), old);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(dir.File("theirs.bin").c_str(), 65534, 65534), 0);
  } else {
    chmod(dir.File("theirs.bin").c_str(), 0444);
  }
  EXPECT_EQ(ReplaceFileContents((dir.File("theirs.bin")), bytes), ReplaceOutcome::kNotHere);
  // A link that leads nowhere, and a device.
  ASSERT_EQ(symlink(dir.File("nowhere.bin").c_str(), dir.File("dangling.bin").c_str()), 0);
  EXPECT_EQ(ReplaceFileContents((dir.File("dangling.bin")), bytes), ReplaceOutcome::kNotHere);
  EXPECT_EQ(ReplaceFileContents("/dev/null", bytes), ReplaceOutcome::kNotHere);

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
  const int32_t descriptor = OpenWithFlags((dir.File("open.bin")), O_RDONLY);
  ASSERT_GE(descriptor, 3);
  const int32_t device = OpenWithFlags("/dev/null", O_RDWR);
  ASSERT_GE(device, 3);

  for (const std::string same : {"open.bin", "symlink", "hardlink"}) {
    EXPECT_TRUE(NamesOpenFile((dir.File(same)), descriptor)) << same;
  }
  EXPECT_TRUE(NamesOpenFile("/dev/null", device));
  for (const std::string& other :
       {dir.File("other.bin"), dir.File("missing.bin"), std::string("/dev/zero")}) {
    EXPECT_FALSE(NamesOpenFile(other, descriptor)) << other;
    EXPECT_FALSE(NamesOpenFile(other, device)) << other;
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
