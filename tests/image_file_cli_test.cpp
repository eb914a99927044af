// SPDX-License-Identifier: GPL-3.0-or-later
// The image file as a run uses it: files that cannot be read or written never cost the chip's
// program, read-only files and piped images load whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "sim/config.h"
#include "sim/pty_simulator.h"
#include "tests/support/run_program.h"
#include "tests/support/sim_run.h"

namespace {

using tbtest::FactoryIdentification;
using tbtest::IdentificationLine;
using tbtest::Listing;
using tbtest::Operations;
using tbtest::RandomImage;
using tbtest::RunOnSimulator;
using tbtest::SimRun;
using tbtest::SimRunOptions;
using tinysim::ChipKind;
using tinysim::Config;
using Bytes = std::vector<uint8_t>;
using Strings = std::vector<std::string>;

const std::string kLine = IdentificationLine(FactoryIdentification(ChipKind::kTiny2313));
// The program already on the chip, which no failed run may lose.
const Bytes kOnChip = RandomImage(2048, 41);
const Bytes kNewImage = RandomImage(2048, 42);

Config ChipWithProgram() {
  Config config;
  config.chip = ChipKind::kTiny2313;
  config.flash = kOnChip;
  return config;
}

size_t Differing(const Bytes& a, const Bytes& b) {
  size_t count = 0;
  for (size_t i = 0; i < a.size(); ++i) count += a[i] != b[i] ? 1 : 0;
  return count;
}

void ExpectChipUntouched(const SimRun& run) {
  EXPECT_EQ(run.flash, kOnChip);
  const Strings operations = Operations(run.events);
  EXPECT_EQ(std::ranges::count(operations, "erase"), 0);
  EXPECT_EQ(std::ranges::count(operations, "write-flash"), 0);
}

// ---------------------------------------------------------------------------------------------
// Image files that cannot be loaded.

struct LoadFailureCase {
  const char* label;
  Strings args;  // "{dir}" stands for a fresh directory
  std::string message;
};

void PrintTo(const LoadFailureCase& c, std::ostream* os) { *os << c.label; }

class ImageFileLoadFailureTest : public testing::TestWithParam<LoadFailureCase> {};

TEST_P(ImageFileLoadFailureTest, EndsTheRunBeforeTheChipIsErased) {
  tbtest::TempDir dir;
  Strings args = GetParam().args;
  for (std::string& arg : args) {
    if (arg.starts_with("{dir}")) arg = dir.path() + arg.substr(5);
  }
  std::string message = GetParam().message;
  if (message.find("{dir}") != std::string::npos) {
    message.replace(message.find("{dir}"), 5, dir.path());
  }

  const SimRun run = RunOnSimulator(ChipWithProgram(), args);
  EXPECT_EQ(run.program.out, kLine + message + "\n");
  EXPECT_EQ(run.program.status, 9);
  ExpectChipUntouched(run);
}

INSTANTIATE_TEST_SUITE_P(
    ImageFileLoadFailures, ImageFileLoadFailureTest,
    testing::Values(
        // A slip in the file name must not leave an erased chip.
        LoadFailureCase{"MissingBurnFile",
                        {"-e", "-w", "{dir}/missing.bin"},
                        "file not found: {dir}/missing.bin"},
        LoadFailureCase{"MissingBurnFileSwitchesReversed",
                        {"{dir}/missing.bin", "-w", "-e"},
                        "file not found: {dir}/missing.bin"},
        LoadFailureCase{"MissingVerifyFile",
                        {"-e", "-v", "{dir}/missing.bin"},
                        "file not found: {dir}/missing.bin"},
        LoadFailureCase{"NoFileName", {"-e", "-w"}, "file not found: "},
        // A directory opens but cannot be read.
        LoadFailureCase{"UnreadableBurnFile", {"-e", "-w", "{dir}"}, "file read failure: {dir}"}),
    [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------------
// Saves that fail, followed in the same run by an erase.

struct SaveFailureCase {
  const char* label;
  std::string path;  // "{dir}" stands for a fresh directory
};

void PrintTo(const SaveFailureCase& c, std::ostream* os) { *os << c.label; }

class ImageFileSaveFailureTest : public testing::TestWithParam<SaveFailureCase> {};

TEST_P(ImageFileSaveFailureTest, EndsTheRunBeforeTheErase) {
  tbtest::TempDir dir;
  std::string path = GetParam().path;
  if (path.starts_with("{dir}")) path = dir.path() + path.substr(5);

  const SimRun run = RunOnSimulator(ChipWithProgram(), {"-r", path, "-e"});
  EXPECT_EQ(run.program.out, kLine + Listing(kOnChip) + "file write failure: " + path + "\n");
  EXPECT_EQ(run.program.status, 9);
  ExpectChipUntouched(run);
}

INSTANTIATE_TEST_SUITE_P(ImageFileSaveFailures, ImageFileSaveFailureTest,
                         testing::Values(SaveFailureCase{"DiskFull", "/dev/full"}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------------
// A backup with no place to go is refused before the tty is opened, so no flash read is spent on
// it and nothing on disk changes.

struct SavePlaceCase {
  const char* label;
  std::string path;  // "{dir}" stands for a fresh directory
  std::string reason;
};

void PrintTo(const SavePlaceCase& c, std::ostream* os) { *os << c.label; }

class ImageFileSavePlaceTest : public testing::TestWithParam<SavePlaceCase> {};

TEST_P(ImageFileSavePlaceTest, IsRefusedBeforeTheTtyIsOpened) {
  tbtest::TempDir dir;
  std::string path = GetParam().path;
  if (path.starts_with("{dir}")) path = dir.path() + path.substr(5);

  const SimRun run = RunOnSimulator(ChipWithProgram(), {"-r", path, "-e"});
  EXPECT_EQ(run.program.out, "file write failure: " + path + " (" + GetParam().reason + ")\n");
  EXPECT_EQ(run.program.status, 9);
  EXPECT_EQ(run.hostBytes, Bytes{});
  EXPECT_EQ(run.flash, kOnChip);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(
    ImageFileSavePlaces, ImageFileSavePlaceTest,
    testing::Values(SavePlaceCase{"NoSuchDirectory", "{dir}/no-such-directory/read.bin",
                                  "No such file or directory"},
                    SavePlaceCase{"ADirectory", "{dir}", "Is a directory"},
                    SavePlaceCase{"UnderAFile", "/dev/null/read.bin", "Not a directory"}),
    [](const auto& info) { return std::string(info.param.label); });

// A run that fails after the check leaves no file, not even an empty one, where there was none.
TEST(ImageFileSavePlace, RunThatFailsLaterLeavesNothingBehind) {
  tbtest::TempDir dir;
  Config config = ChipWithProgram();
  config.lockBits = 0xFC;  // read-protected: the read is refused once the lock is seen
  const SimRun run = RunOnSimulator(config, {"-r", dir.File("backup.bin")});
  EXPECT_EQ(run.program.status, 9) << run.program.out;
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// ---------------------------------------------------------------------------------------------
// An image through standard input, arriving in small pieces.

TEST(ImageFilePipe, ImageInPiecesIsVerifiedAndBurnedWhole) {
  tbtest::TempDir dir;
  constexpr size_t kPiece = 100;
  for (size_t at = 0, part = 0; at < kNewImage.size(); at += kPiece, ++part) {
    const auto end =
        kNewImage.begin() + static_cast<ptrdiff_t>(std::min(at + kPiece, kNewImage.size()));
    char name[32];
    std::snprintf(name, sizeof name, "part%03zu", part);
    tbtest::WriteFileBytes(dir.File(name),
                           Bytes(kNewImage.begin() + static_cast<ptrdiff_t>(at), end));
  }
  SimRunOptions options;
  // $0 is the directory of the pieces; "$@" is tinyburn's command line.
  options.commandPrefix = {"/bin/sh", "-c",
                           "for part in \"$0\"/part*; do cat \"$part\"; sleep 0.05; done | \"$@\"",
                           dir.path()};

  // Verify and burn read the same standard input: it is read once and used by both, so the
  // verify after the burn finds every byte it burned.
  const SimRun run = RunOnSimulator(ChipWithProgram(), {"-e", "-v", "-w", "-"}, options);
  EXPECT_EQ(run.program.status, 0) << run.program.out;
  EXPECT_EQ(run.program.out, kLine);
  EXPECT_EQ(run.flash, kNewImage);
  EXPECT_EQ(run.violations, Strings{});
}

// The adapter lets a target go that hears nothing from the host for 5 s, and a pipe may take
// longer than that: a piped image is read whole before anything goes to the adapter.
TEST(ImageFilePipe, IsReadWholeBeforeTheAdapterHearsAByte) {
  tbtest::TempDir dir;
  const std::string pipe = dir.File("image.fifo");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  tinysim::PtySimulator sim(ChipWithProgram());
  tbtest::ProgramResult result;
  std::atomic<bool> done{false};
  std::thread burner([&] {
    result = tbtest::RunProgram({tbtest::TinyburnPath(), "-c", sim.SlavePath(), "-e", "-w", pipe});
    done = true;
  });
  // The pipe opens for writing once the run has opened it for reading.
  const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int feed = -1;
  while (feed < 0 && !done && std::chrono::steady_clock::now() < patience) {
    feed = open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (feed < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const uint64_t bytesBeforeTheImage = sim.Counts().hostBytes;
  if (feed >= 0) {
    fcntl(feed, F_SETFL, fcntl(feed, F_GETFL) & ~O_NONBLOCK);
    EXPECT_EQ(write(feed, kNewImage.data(), kNewImage.size()),
              static_cast<ssize_t>(kNewImage.size()));
    close(feed);
  }
  burner.join();
  sim.Stop();
  ASSERT_GE(feed, 0) << "the run never opened its image: " << result.out;
  EXPECT_EQ(bytesBeforeTheImage, 0u);
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(result.out, kLine);
  EXPECT_EQ(sim.Snapshot().flash, kNewImage);
}

// ---------------------------------------------------------------------------------------------
// Image files the user may read but not write.

class ImageFileReadOnlyTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::string reason = tbtest::UnprivilegedRunUnavailable();
    if (!reason.empty()) GTEST_SKIP() << "cannot run tinyburn as an unprivileged user: " << reason;
    // The unprivileged run must reach the directory and read the file, but not write it.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    tbtest::WriteFileBytes(path_, kNewImage);
    ASSERT_EQ(chmod(path_.c_str(), 0444), 0);
    options_.unprivileged = true;
  }

  tbtest::TempDir dir_;
  std::string path_ = dir_.File("readonly.bin");
  SimRunOptions options_;
};

TEST_F(ImageFileReadOnlyTest, IsBurned) {
  const SimRun run = RunOnSimulator(ChipWithProgram(), {"-e", "-w", path_}, options_);
  EXPECT_EQ(run.program.status, 0) << run.program.out;
  EXPECT_EQ(run.program.out, kLine);
  EXPECT_EQ(run.flash, kNewImage);
}

TEST_F(ImageFileReadOnlyTest, IsVerified) {
  const SimRun run = RunOnSimulator(ChipWithProgram(), {"-v", path_}, options_);
  EXPECT_EQ(run.program.status, 1) << run.program.out;
  // The first difference's line follows the count.
  EXPECT_TRUE(run.program.out.starts_with(kLine + std::to_string(Differing(kOnChip, kNewImage)) +
                                          " byte different\nfirst difference at 0x"))
      << run.program.out;
}

TEST_F(ImageFileReadOnlyTest, FileThatMayNotBeReadSaysWhy) {
  ASSERT_EQ(chmod(path_.c_str(), 0000), 0);
  const SimRun run = RunOnSimulator(ChipWithProgram(), {"-e", "-w", path_}, options_);
  EXPECT_EQ(run.program.status, 9);
  EXPECT_EQ(run.program.out, kLine + "file open failure: " + path_ + " (Permission denied)\n");
  ExpectChipUntouched(run);
}

// The backup may not replace a file the user may not write: refused before the flash is read,
// the file as it was.
TEST_F(ImageFileReadOnlyTest, IsNoPlaceForABackup) {
  const SimRun run = RunOnSimulator(ChipWithProgram(), {"-r", path_}, options_);
  EXPECT_EQ(run.program.status, 9);
  EXPECT_EQ(run.program.out, "file write failure: " + path_ + " (Permission denied)\n");
  EXPECT_EQ(run.hostBytes, Bytes{});
  const auto kept = tbtest::ReadFileBytes(path_);
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), kNewImage.begin(), kNewImage.end()));
}

}  // namespace
