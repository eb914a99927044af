// SPDX-License-Identifier: GPL-3.0-or-later
#include "chip/flash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/chip_test_fixture.h"
#include "chip/config_bytes.h"

namespace tbtest {
namespace {

using tinyburn::ReadFlash;
using tinyburn::WriteFlash;
using tinysim::ChipKind;
using tinysim::Event;

constexpr uint8_t kBlank = 0xFF;

// Which words a write loaded and which it committed, in order, as the trace shows them.
struct WriteTrace {
  bool startsWithCommand = false;  // high voltage: the write-flash command frame first
  std::vector<uint32_t> loaded;    // ISP shows only the low address byte of a load
  std::vector<uint32_t> committed;
  bool pollAfterEveryCommit = true;       // ISP: a ready poll follows each commit
  double shortestPauseAfterCommit = 1e9;  // high voltage: time to the next frame
};

WriteTrace TraceOfWrite(const std::vector<Event>& transfers) {
  WriteTrace trace;
  uint8_t addressLow = 0;
  for (size_t k = 0; k < transfers.size(); ++k) {
    const Event& event = transfers[k];
    if (event.kind == Event::Kind::kIsp) {
      if (event.bytes[0] == 0x40) trace.loaded.push_back(event.bytes[2]);
      if (event.bytes[0] == 0x4C) {
        trace.committed.push_back(uint32_t{event.bytes[1]} << 8 | event.bytes[2]);
        if (k + 1 >= transfers.size() || transfers[k + 1].bytes[0] != 0xF0) {
          trace.pollAfterEveryCommit = false;
        }
      }
      continue;
    }
    const uint8_t sdi = event.bytes[0];
    const uint8_t sii = event.bytes[1];
    if (k == 0) trace.startsWithCommand = sdi == 0x10 && sii == 0x4C;
    if (sii == 0x0C) {
      addressLow = sdi;
      trace.loaded.push_back(sdi);
    }
    if (sii == 0x1C) trace.committed.push_back(uint32_t{sdi} << 8 | addressLow);
    // The commit's last frame is two after its address frame.
    if (k >= 2 && transfers[k - 2].bytes[1] == 0x1C && k + 1 < transfers.size()) {
      trace.shortestPauseAfterCommit =
          std::min(trace.shortestPauseAfterCommit, transfers[k + 1].time - event.time);
    }
  }
  return trace;
}

std::vector<uint8_t> Blank(uint32_t count) { return std::vector<uint8_t>(count, kBlank); }

// Random data in image[first .. last], with a data byte (not 0xFF) at both ends.
void PutData(std::vector<uint8_t>& image, uint32_t first, uint32_t last, uint32_t seed) {
  const std::vector<uint8_t> data = RandomImage(last - first + 1, seed);
  std::copy(data.begin(), data.end(), image.begin() + first);
  image[first] = 0x5A;
  image[last] = 0xA5;
}

struct WriteCase {
  const char* name;
  std::vector<uint8_t> image;
  uint32_t lastByte;
  uint32_t loadedWords;  // words 0 .. loadedWords - 1 are loaded
  std::vector<uint32_t> committed;
};

std::vector<WriteCase> WriteCases() {
  std::vector<WriteCase> cases;
  {
    // An odd length whose last data byte has an even index, two blank pages inside the data
    // and a page end above word 255.
    std::vector<uint8_t> image = Blank(2048);
    PutData(image, 0, 600, 11);
    std::fill(image.begin() + 64, image.begin() + 128, kBlank);
    std::vector<uint32_t> committed;
    for (uint32_t word = 15; word < 300; word += 16) committed.push_back(word);
    committed.push_back(300);
    cases.push_back({"RandomImageWithTrailingBlanks", image, 1023, 301, committed});
  }
  {
    std::vector<uint8_t> image = Blank(1024);
    PutData(image, 0, 31, 12);
    cases.push_back({"ExactlyOnePage", image, 1023, 16, {15}});
  }
  {
    std::vector<uint8_t> image = Blank(1024);
    PutData(image, 0, 33, 13);
    cases.push_back({"OneWordIntoTheSecondPage", image, 1023, 17, {15, 16}});
  }
  {
    std::vector<uint8_t> image = Blank(1024);
    image[0] = 0x00;
    cases.push_back({"OnlyTheFirstByte", image, 1023, 1, {0}});
  }
  cases.push_back({"AllBlankSendsNothing", Blank(1024), 1023, 0, {}});
  {
    std::vector<uint8_t> image = Blank(2048);
    image[1024] = 0x00;
    cases.push_back({"DataAboveLastByteIsIgnored", image, 1023, 0, {}});
  }
  // The last word's high byte would lie past the image's end: it goes out blank.
  cases.push_back({"LastWordPastTheImageEnd", {0x11, 0x22, 0x33}, 2, 2, {1}});
  return cases;
}

std::vector<uint32_t> LoadedAddresses(uint32_t words) {
  std::vector<uint32_t> loaded;
  for (uint32_t word = 0; word < words; ++word) loaded.push_back(word & 0xFF);
  return loaded;
}

class FlashTarget : public ::testing::TestWithParam<Target> {};

TEST_P(FlashTarget, WriteFlashStoresTheImageAndCommitsEveryPageOnce) {
  const Target target = GetParam();
  for (const WriteCase& writeCase : WriteCases()) {
    SCOPED_TRACE(writeCase.name);
    ChipSession session(ConfigFor(target.chip), target.protocol);
    ASSERT_GE(session.port(), 0);
    WriteFlash(session.port(), HostRow(target.chip), writeCase.lastByte, writeCase.image);
    session.Finish();

    const std::vector<Event> transfers = session.Transfers();
    if (writeCase.loadedWords == 0) {
      EXPECT_TRUE(transfers.empty()) << "not even the command frame";
    } else {
      const WriteTrace trace = TraceOfWrite(transfers);
      EXPECT_EQ(trace.loaded, LoadedAddresses(writeCase.loadedWords));
      EXPECT_EQ(trace.committed, writeCase.committed);
      if (target.protocol == Protocol::kHv) {
        EXPECT_TRUE(trace.startsWithCommand);
        // The target was left alone until it said it was ready (the violations show any frame
        // that came sooner).
        EXPECT_GE(trace.shortestPauseAfterCommit, tinysim::kPageWriteS);
      } else {
        EXPECT_TRUE(trace.pollAfterEveryCommit);
      }
    }

    const std::vector<uint8_t> flash = session.sim().Snapshot().flash;
    ASSERT_EQ(flash.size(), FlashSize(target.chip));
    std::vector<uint8_t> expected = Blank(FlashSize(target.chip));
    for (uint32_t i = 0; i <= writeCase.lastByte && i < writeCase.image.size(); ++i) {
      expected[i] = writeCase.image[i];
    }
    EXPECT_EQ(flash, expected);
    EXPECT_TRUE(session.sim().Snapshot().violations.empty());
  }
}

struct ReadCase {
  const char* name;
  uint32_t firstWord;
  uint32_t lastWord;     // kLastOfChip: the chip's last word
  uint32_t bufferBytes;  // 0: the flash size
  uint32_t wordsRead;    // kLastOfChip: every word of the chip
};

constexpr uint32_t kLastOfChip = UINT32_MAX;

TEST_P(FlashTarget, ReadFlashFillsOnlyTheElementsOfTheRange) {
  const Target target = GetParam();
  const uint32_t flashBytes = FlashSize(target.chip);
  const std::vector<ReadCase> cases{
      {"FirstWordOnly", 0, 0, 0, 1},
      {"FromWordFive", 5, 9, 0, 5},
      {"FirstAboveLastReadsNothing", 6, 5, 0, 0},
      {"WholeFlash", 0, kLastOfChip, 0, kLastOfChip},
      // A range beyond the buffer stops at its end instead of writing past it.
      {"RangePastTheBuffer", 2, UINT32_MAX - 1, 16, 6},
  };
  for (const ReadCase& readCase : cases) {
    SCOPED_TRACE(readCase.name);
    tinysim::Config config = ConfigFor(target.chip);
    config.flash = RandomImage(flashBytes, 21);
    ChipSession session(config, target.protocol);
    ASSERT_GE(session.port(), 0);

    const uint32_t lastWord =
        readCase.lastWord == kLastOfChip ? flashBytes / 2 - 1 : readCase.lastWord;
    const uint32_t words = readCase.wordsRead == kLastOfChip ? flashBytes / 2 : readCase.wordsRead;
    constexpr uint8_t kUntouched = 0xC3;
    std::vector<uint8_t> buffer(readCase.bufferBytes == 0 ? flashBytes : readCase.bufferBytes,
                                kUntouched);
    ReadFlash(session.port(), readCase.firstWord, lastWord, buffer);
    session.Finish();

    std::vector<uint8_t> expected(buffer.size(), kUntouched);
    for (uint32_t i = 2 * readCase.firstWord; i < 2 * (readCase.firstWord + words); ++i) {
      expected[i] = config.flash[i];
    }
    EXPECT_EQ(buffer, expected);
    const std::vector<Event> transfers = session.Transfers();
    if (target.protocol == Protocol::kHv) {
      // The command frame goes out also when there is no word to read.
      ASSERT_FALSE(transfers.empty());
      EXPECT_EQ(transfers[0].bytes[0], 0x02);
      EXPECT_EQ(transfers[0].bytes[1], 0x4C);
      EXPECT_EQ(transfers.size(), 1 + 7 * words);
    } else {
      EXPECT_EQ(transfers.size(), 2 * words);
    }
    EXPECT_TRUE(session.sim().Snapshot().violations.empty());
  }
}

TEST_P(FlashTarget, RunOfEveryOperationBreaksNoRuleOfTheChip) {
  const Target target = GetParam();
  const uint32_t flashBytes = FlashSize(target.chip);
  tinysim::Config config = ConfigFor(target.chip);
  config.flash = RandomImage(flashBytes, 31);
  ChipSession session(config, target.protocol);
  ASSERT_GE(session.port(), 0);
  const int32_t port = session.port();

  std::array<uint8_t, 3> signature{};
  tinyburn::ReadSignature(port, signature);
  tinyburn::ReadCalibration(port);
  tinyburn::ReadLockBits(port);
  tinyburn::ReadFuseBits(port, false);
  tinyburn::ReadFuseBits(port, true);
  tinyburn::ChipErase(port);
  std::vector<uint8_t> image = Blank(2048);
  PutData(image, 0, 200, 32);
  WriteFlash(port, HostRow(target.chip), flashBytes - 1, image);
  std::vector<uint8_t> readBack = Blank(2048);
  ReadFlash(port, 0, flashBytes / 2 - 1, readBack);
  tinyburn::WriteFuseBits(port, session.sim().Snapshot().lowFuse, true);
  tinyburn::WriteFuseBits(port, session.sim().Snapshot().highFuse, false);
  tinyburn::WriteLockBits(port, 0x03);
  session.Finish();

  EXPECT_TRUE(std::equal(image.begin(), image.begin() + flashBytes, readBack.begin()));
  EXPECT_EQ(session.sim().Snapshot().violations, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Flash, FlashTarget,
                         ::testing::Values(Target{ChipKind::kTiny13, Protocol::kIsp},
                                           Target{ChipKind::kTiny2313, Protocol::kIsp},
                                           Target{ChipKind::kTiny13, Protocol::kHv}),
                         [](const auto& info) { return std::string(TargetName(info.param)); });

}  // namespace
}  // namespace tbtest
