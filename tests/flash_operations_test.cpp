// SPDX-License-Identifier: GPL-3.0-or-later
// Listing, reading to a file, the erased test, verify and burn, against the simulated chips.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <ostream>
#include <string>
#include <vector>

#include "sim/config.h"
#include "tests/support/run_program.h"
#include "tests/support/sim_run.h"

namespace {

using tbtest::ChipConfig;
using tbtest::ExpectCleanRun;
using tbtest::FactoryIdentification;
using tbtest::FlashSize;
using tbtest::IdentificationLine;
using tbtest::Listing;
using tbtest::Operations;
using tbtest::Protocol;
using tbtest::ProtocolName;
using tbtest::RandomImage;
using tbtest::RunOnSimulator;
using tbtest::SimRun;
using tbtest::Whole;
using tinysim::ChipKind;
using tinysim::Config;
using tinysim::Event;
using Bytes = std::vector<uint8_t>;
using Strings = std::vector<std::string>;

// The expected line already ends with its line break, so the tests append a listing, verdict or
// report to it directly.
std::string Line(ChipKind chip) { return IdentificationLine(FactoryIdentification(chip)); }


// The switch goes behind the other arguments, and ISP adds none, so each argument list is written
// once and runs unchanged over both interfaces.
Strings WithProtocol(Strings args, Protocol protocol) {
  if (protocol == Protocol::kHv) args.push_back("-p");
  return args;
}

// ---------------------------------------------------------------------------------------------
// Listing and reading to a file.

struct ChipCase {
  ChipKind chip;
  Protocol protocol;
};

// The ATtiny2313 has no high-voltage serial interface.
const auto kChipCases = testing::Values(ChipCase{ChipKind::kTiny13, Protocol::kIsp},
                                        ChipCase{ChipKind::kTiny2313, Protocol::kIsp},
                                        ChipCase{ChipKind::kTiny13, Protocol::kHv});

// googletest needs names that are unique within the suite. Two cases share the ATtiny13, so the
// protocol is part of the name.
std::string ChipCaseName(const testing::TestParamInfo<ChipCase>& info) {
  return std::string(info.param.chip == ChipKind::kTiny13 ? "Tiny13" : "Tiny2313") +
         ProtocolName(info.param.protocol);
}

class FlashOperationsReadTest : public testing::TestWithParam<ChipCase> {};

TEST_P(FlashOperationsReadTest, ListsEveryByteInSixteenGroupsALine) {
  const auto [chip, protocol] = GetParam();
  const Bytes flash = RandomImage(FlashSize(chip), 11);
  const SimRun run = RunOnSimulator(ChipConfig(chip, flash), WithProtocol({"-l"}, protocol));
  ExpectCleanRun(run);
  EXPECT_EQ(run.program.out, Line(chip) + Listing(flash));
}

TEST_P(FlashOperationsReadTest, SavesExactlyTheFlashAndListsIt) {
  const auto [chip, protocol] = GetParam();
  const Bytes flash = RandomImage(FlashSize(chip), 12);
  tbtest::TempDir dir;
  const std::string path = dir.File("read.bin");
  tbtest::WriteFileBytes(path, std::vector<unsigned char>(4096, 0x00));  // replaced whole

  const SimRun run = RunOnSimulator(ChipConfig(chip, flash), WithProtocol({"-r", path}, protocol));
  ExpectCleanRun(run);
  EXPECT_EQ(run.program.out, Line(chip) + Listing(flash));
  EXPECT_EQ(tbtest::ReadFileBytes(path), flash);
}

INSTANTIATE_TEST_SUITE_P(FlashOperationsRead, FlashOperationsReadTest, kChipCases, ChipCaseName);

TEST(FlashOperationsRead, WithoutAFileNameListsSavesNothingAndEndsWith1) {
  const Bytes flash = RandomImage(1024, 13);
  const SimRun run = RunOnSimulator(ChipConfig(ChipKind::kTiny13, flash), {"-r"});
  // Nothing was saved, so not everything asked was done.
  ExpectCleanRun(run, 1);
  EXPECT_EQ(run.program.out, Line(ChipKind::kTiny13) + Listing(flash));
}

TEST(FlashOperationsRead, ListAndReadTogetherReadTheFlashOnce) {
  tbtest::TempDir dir;
  const Bytes flash = RandomImage(1024, 14);
  const SimRun run =
      RunOnSimulator(ChipConfig(ChipKind::kTiny13, flash), {"-l", "-r", dir.File("read.bin")});
  ExpectCleanRun(run);
  EXPECT_EQ(run.program.out, Line(ChipKind::kTiny13) + Listing(flash));
  EXPECT_EQ(std::ranges::count(Operations(run.events), "read-flash"), 1);
}

// ---------------------------------------------------------------------------------------------
// The erased test.

struct EmptyCase {
  const char* label;
  ChipKind chip;
  Protocol protocol;
  int setAt;  // the one byte that is not 0xFF, or -1
  const char* verdict;
};

// googletest finds this overload by the argument's type and prints the label when a case fails.
// Without it the message would show the raw bytes of the structure. The other case types below do
// the same.
void PrintTo(const EmptyCase& c, std::ostream* os) { *os << c.label; }

class FlashOperationsEmptyTest : public testing::TestWithParam<EmptyCase> {};

TEST_P(FlashOperationsEmptyTest, TellsErasedFromNotErased) {
  const EmptyCase& c = GetParam();
  Bytes flash = Whole(c.chip, {});
  if (c.setAt >= 0) flash[static_cast<size_t>(c.setAt)] = 0xFE;
  const SimRun run = RunOnSimulator(ChipConfig(c.chip, flash), WithProtocol({"-t"}, c.protocol));
  // A flash that is not erased ends the run with 1, so a script can tell.
  ExpectCleanRun(run, c.setAt >= 0 ? 1 : 0);
  EXPECT_EQ(run.program.out, Line(c.chip) + c.verdict + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    FlashOperationsEmpty, FlashOperationsEmptyTest,
    testing::Values(EmptyCase{"Erased", ChipKind::kTiny2313, Protocol::kIsp, -1, "empty"},
                    EmptyCase{"FirstByteSet", ChipKind::kTiny2313, Protocol::kIsp, 0, "not empty"},
                    EmptyCase{"LastByteSet", ChipKind::kTiny2313, Protocol::kIsp, 2047, "not empty"},
                    EmptyCase{"ErasedHv", ChipKind::kTiny13, Protocol::kHv, -1, "empty"},
                    EmptyCase{"LastByteSetHv", ChipKind::kTiny13, Protocol::kHv, 1023, "not empty"}),
    [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------------
// Verify.

struct VerifyCase {
  const char* label;
  ChipKind chip;
  Protocol protocol;
  Bytes flash;
  Bytes image;
  size_t count;     // the differing bytes
  size_t firstAt;   // the address of the first, when there are any
};

void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.label; }

// What the verify prints for `count` differences, the first at `at`; nothing for none.
std::string Differences(size_t count, size_t at, uint8_t fileByte, uint8_t flashByte) {
  if (count == 0) return "";
  const std::string address = tbtest::Hex(static_cast<uint8_t>(at >> 8)).substr(1) +
                              tbtest::Hex(static_cast<uint8_t>(at)).substr(1);
  return std::to_string(count) + " byte different\nfirst difference at 0x" + address +
         ": file" + tbtest::Hex(fileByte) + ", flash" + tbtest::Hex(flashByte) + "\n";
}

class FlashOperationsVerifyTest : public testing::TestWithParam<VerifyCase> {};

TEST_P(FlashOperationsVerifyTest, CountsTheDifferingBytesAndShowsTheFirst) {
  const VerifyCase& c = GetParam();
  tbtest::TempDir dir;
  const std::string path = dir.File("image.bin");
  tbtest::WriteFileBytes(path, c.image);
  const SimRun run = RunOnSimulator(ChipConfig(c.chip, c.flash), WithProtocol({"-v", path}, c.protocol));
  // A verify that finds differences ends with 1, one that finds none with 0.
  ExpectCleanRun(run, c.count == 0 ? 0 : 1);
  const Bytes file = Whole(ChipKind::kTiny2313, c.image);
  const Bytes flash = Whole(c.chip, c.flash);
  EXPECT_EQ(run.program.out,
            Line(c.chip) + Differences(c.count, c.firstAt, file[c.firstAt], flash[c.firstAt]));
  // Verify only reads.
  EXPECT_EQ(run.flash, flash);
}

// Flipping the lowest bit makes a byte differ whatever random value it has, so the count equals
// the number of indices. An index given twice would flip back, and each must lie inside the image.
Bytes Changed(Bytes bytes, std::vector<size_t> at) {
  for (size_t i : at) bytes[i] ^= 0x01;
  return bytes;
}

// Meant for shortening only: a size beyond the end would append 0x00, not the erased value 0xFF.
// Callers that may have a shorter image limit the size first.
Bytes Cut(Bytes bytes, size_t size) {
  bytes.resize(size);
  return bytes;
}

const Bytes kFlash2k = RandomImage(2048, 21);
// Initialised from kFlash2k, so it has to stay below it: objects at namespace scope are
// initialised in the order of their definitions.
const Bytes kFlash1k = Cut(kFlash2k, 1024);

INSTANTIATE_TEST_SUITE_P(
    FlashOperationsVerify, FlashOperationsVerifyTest,
    testing::Values(
        // An equal image prints nothing at all.
        VerifyCase{"Equal", ChipKind::kTiny2313, Protocol::kIsp, kFlash2k, kFlash2k, 0, 0},
        // The last address of the larger chip, all four digits of it shown.
        VerifyCase{"OneDifferent", ChipKind::kTiny2313, Protocol::kIsp, kFlash2k,
                   Changed(kFlash2k, {2047}), 1, 2047},
        // The first difference, not the last, is shown; address 0 too.
        VerifyCase{"ThreeDifferent", ChipKind::kTiny2313, Protocol::kIsp, kFlash2k,
                   Changed(kFlash2k, {0, 1000, 2047}), 3, 0},
        VerifyCase{"FirstInTheMiddle", ChipKind::kTiny2313, Protocol::kIsp, kFlash2k,
                   Changed(kFlash2k, {300, 1000}), 2, 300},
        // A short image stands for a flash whose tail is erased.
        VerifyCase{"ShortImageOfErasedTail", ChipKind::kTiny2313, Protocol::kIsp, Cut(kFlash2k, 100),
                   Cut(kFlash2k, 100), 0, 0},
        VerifyCase{"ShortImageOfWrittenTail", ChipKind::kTiny2313, Protocol::kIsp, kFlash2k,
                   Cut(kFlash2k, 2045), 3, 2045},
        // Only the chip's own flash size is compared: a larger chip's read-back with an
        // erased tail.
        VerifyCase{"LongImageOnSmallChip", ChipKind::kTiny13, Protocol::kIsp, kFlash1k,
                   Whole(ChipKind::kTiny2313, kFlash1k), 0, 0},
        VerifyCase{"OneDifferentHv", ChipKind::kTiny13, Protocol::kHv, kFlash1k,
                   Changed(kFlash1k, {511}), 1, 511}),
    [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------------
// Burn, with every instruction of the write checked.

using Instruction = std::array<uint8_t, 4>;  // ISP bytes, or SDI and SII of a frame

// The length the burn writes: trailing 0xFF bytes up to lastByte left out, then whole words.
size_t WrittenLength(const Bytes& image, size_t lastByte) {
  // lastByte is an index, hence the + 1. Taking the smaller value drops whatever an image holds
  // beyond the flash before the trailing blanks are counted.
  size_t n = std::min(lastByte + 1, image.size());
  while (n > 0 && image[n - 1] == 0xFF) --n;
  // An odd length gains one byte. With the last data byte at index 776, n is 777 and 778 bytes are
  // written. A wholly blank image stays at 0.
  return n + n % 2;
}

// Past its end an image reads as erased. Rounding up to a word needs this: a one-byte image has a
// written length of 2, and its second byte comes from here as 0xFF.
uint8_t At(const Bytes& image, size_t i) { return i < image.size() ? image[i] : 0xFF; }

// The burn's instructions (without ISP's ready polls) for an image and a flash size.
std::vector<Instruction> ExpectedWrite(const Bytes& image, size_t flashSize, Protocol protocol) {
  const size_t n = WrittenLength(image, flashSize - 1);
  std::vector<Instruction> expected;
  // For a blank image the list stays empty, without even the opening frame that high-voltage mode
  // otherwise gets below.
  if (n == 0) return expected;
  // Sent once ahead of all pages, not once per page. The two bytes not given here are zero-filled,
  // as they are in AfterIdentification, so whole arrays can be compared.
  if (protocol == Protocol::kHv) expected.push_back({0x10, 0x4C});
  for (size_t i = 0; i < n; i += 2) {
    // The chip is addressed in words, so the byte index is halved. Byte 512 is word 256, which
    // gives low 0x00 and high 0x01.
    const auto low = static_cast<uint8_t>((i / 2) & 0xFF);
    const auto high = static_cast<uint8_t>((i / 2) >> 8);
    // A page is 32 bytes, so its last word starts at an offset of 30. The second condition commits
    // a page that is only partly filled. For n = 34 the commits come at i = 30 and i = 32. For n =
    // 32 both conditions hold at i = 30, and there is still just one commit.
    const bool commit = (i & 31) == 30 || i == n - 2;
    if (protocol == Protocol::kIsp) {
      // The two load instructions carry only the low address byte and keep 0x00 in the place of
      // the high one, which appears only in the commit.
      expected.push_back({0x40, 0x00, low, At(image, i)});
      expected.push_back({0x48, 0x00, low, At(image, i + 1)});
      if (commit) expected.push_back({0x4C, high, low, 0x00});
    } else {
      expected.push_back({low, 0x0C});
      expected.push_back({At(image, i), 0x2C});
      expected.push_back({At(image, i + 1), 0x3C});
      expected.push_back({0x00, 0x7D});
      expected.push_back({0x00, 0x7C});
      // As with ISP, the high address byte goes out just once per page, here as the first of the
      // three commit frames.
      if (commit) {
        expected.push_back({high, 0x1C});
        expected.push_back({0x00, 0x64});
        expected.push_back({0x00, 0x6C});
      }
    }
  }
  return expected;
}

// The instructions that follow the identification, ISP's ready polls left out.
std::vector<Instruction> AfterIdentification(const SimRun& run, Protocol protocol) {
  // Enable, three signature bytes and four configuration bytes; or their frames.
  const size_t identification = protocol == Protocol::kIsp ? 8 : 23;
  std::vector<Instruction> seen;
  const std::vector<Event> instructions = tbtest::Instructions(run.events);
  for (size_t i = identification; i < instructions.size(); ++i) {
    const Event& event = instructions[i];
    // How many polls are sent depends on how long the chip stays busy, so they cannot be part of a
    // fixed list. ExpectPollsAfterEachCommit checks them instead. The kind is tested first because
    // a high-voltage frame may hold 0xF0 as plain data.
    if (event.kind == Event::Kind::kIsp && event.bytes[0] == 0xF0) continue;
    if (event.kind == Event::Kind::kIsp) {
      seen.push_back(event.bytes);
    } else {
      // Just the first two bytes of a frame are compared. The other two become zero, matching the
      // two-value entries in the expected lists.
      seen.push_back({event.bytes[0], event.bytes[1]});
    }
  }
  return seen;
}

// Each ISP page write is followed by polls up to one that answers ready.
void ExpectPollsAfterEachCommit(const SimRun& run) {
  const std::vector<Event> instructions = tbtest::Instructions(run.events);
  for (size_t i = 0; i < instructions.size(); ++i) {
    // This looks at the first byte alone, which identifies an instruction only in ISP. In
    // high-voltage mode the same byte can be data, so callers use this helper for ISP runs only.
    if (instructions[i].bytes[0] != 0x4C) continue;
    size_t j = i + 1;
    // A set lowest bit in the answer means the chip is still busy. The loop stops at the first
    // ready poll, at any other instruction, or at the end of the run.
    while (j < instructions.size() && instructions[j].bytes[0] == 0xF0 &&
           (instructions[j].answer & 0x01) != 0) {
      ++j;
    }
    // Has to be fatal, since the next line uses j as an index. It leaves only this helper, and the
    // calling test goes on.
    ASSERT_LT(j, instructions.size()) << "no ready answer after the page write at " << i;
    // Tells the two remaining stops apart: a poll here was answered ready, while anything else was
    // sent before the chip had finished its page.
    EXPECT_EQ(instructions[j].bytes[0], 0xF0) << "no poll after the page write at " << i;
  }
}

struct BurnCase {
  const char* label;
  ChipKind chip;
  Protocol protocol;
  Bytes image;
};

void PrintTo(const BurnCase& c, std::ostream* os) { *os << c.label; }

class FlashOperationsBurnTest : public testing::TestWithParam<BurnCase> {};

TEST_P(FlashOperationsBurnTest, WritesTheImagePageByPage) {
  const BurnCase& c = GetParam();
  tbtest::TempDir dir;
  const std::string path = dir.File("image.bin");
  tbtest::WriteFileBytes(path, c.image);

  const SimRun run = RunOnSimulator(ChipConfig(c.chip), WithProtocol({"-w", path}, c.protocol));
  ExpectCleanRun(run);
  EXPECT_EQ(run.program.out, Line(c.chip));
  EXPECT_EQ(run.flash, Whole(c.chip, Cut(c.image, std::min(c.image.size(), FlashSize(c.chip)))));
  EXPECT_EQ(AfterIdentification(run, c.protocol),
            ExpectedWrite(c.image, FlashSize(c.chip), c.protocol));
  if (c.protocol == Protocol::kIsp) ExpectPollsAfterEachCommit(run);
}

// Random data with its last data byte at an even index and a run of 0xFF behind it, so that the
// file's length is odd and the last word is written whole.
Bytes RandomWithBlankTail() {
  Bytes image = RandomImage(777, 31);
  // A fixed value, because a random 0xFF here would move the last data byte and with it the
  // written length.
  image[776] = 0x5A;
  image.resize(777 + 50, 0xFF);
  return image;
}

// n must be at least 1, or the index below wraps around. The fixed last byte makes the written
// length n rounded up to even, so each case controls its page boundaries exactly.
Bytes DataUpTo(size_t n) {
  Bytes image = RandomImage(n, 32);
  image[n - 1] = 0x00;  // never blank
  return image;
}

// Blank words between data are written like any other word.
Bytes WithBlankGap() {
  Bytes image = DataUpTo(96);
  // Bytes 20 to 69 are blank, which covers the whole second page (32 to 63) and parts of both
  // neighbours. That page must still be loaded and committed, so the 96 bytes need three commits,
  // at i = 30, 62 and 94.
  std::fill(image.begin() + 20, image.begin() + 70, 0xFF);
  return image;
}

// RandomWithBlankTail writes 778 bytes: 24 full pages up to byte 767, then five words with their
// own commit at i = 776. That makes 25 commits in all.
INSTANTIATE_TEST_SUITE_P(
    FlashOperationsBurn, FlashOperationsBurnTest,
    testing::Values(
        BurnCase{"RandomWithBlankTail", ChipKind::kTiny2313, Protocol::kIsp, RandomWithBlankTail()},
        BurnCase{"RandomWithBlankTailHv", ChipKind::kTiny13, Protocol::kHv, RandomWithBlankTail()},
        BurnCase{"WholeFlash", ChipKind::kTiny2313, Protocol::kIsp, DataUpTo(2048)},
        BurnCase{"WholeFlashHv", ChipKind::kTiny13, Protocol::kHv, DataUpTo(1024)},
        // One page, committed once at its last word.
        BurnCase{"OnePage", ChipKind::kTiny13, Protocol::kIsp, DataUpTo(32)},
        BurnCase{"OnePageHv", ChipKind::kTiny13, Protocol::kHv, DataUpTo(32)},
        // A second page holding a single word.
        BurnCase{"PageAndAWord", ChipKind::kTiny13, Protocol::kIsp, DataUpTo(34)},
        BurnCase{"PageAndAWordHv", ChipKind::kTiny13, Protocol::kHv, DataUpTo(34)},
        BurnCase{"OnlyTheFirstByte", ChipKind::kTiny13, Protocol::kIsp, DataUpTo(1)},
        BurnCase{"BlankGap", ChipKind::kTiny13, Protocol::kIsp, WithBlankGap()},
        // Nothing at all is sent for an erased image, nor for an erased tail beyond the chip's
        // flash.
        BurnCase{"AllBlank", ChipKind::kTiny13, Protocol::kIsp, Bytes(1024, 0xFF)},
        BurnCase{"AllBlankHv", ChipKind::kTiny13, Protocol::kHv, Bytes(1024, 0xFF)},
        BurnCase{"ErasedTailBeyondTheChip", ChipKind::kTiny13, Protocol::kIsp,
                 Whole(ChipKind::kTiny2313, DataUpTo(34))}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(FlashOperationsBurn, ReadingBackAfterTheEraseGivesTheImage) {
  const Bytes image = RandomWithBlankTail();
  tbtest::TempDir dir;
  const std::string path = dir.File("image.bin");
  tbtest::WriteFileBytes(path, image);
  // The chip holds an older program, so the erase must come before the burn.
  const SimRun run =
      RunOnSimulator(ChipConfig(ChipKind::kTiny2313, RandomImage(2048, 33)), {"-e", "-w", path});
  ExpectCleanRun(run);
  EXPECT_EQ(run.flash, Whole(ChipKind::kTiny2313, image));
}

TEST(FlashOperationsBurn, TargetThatStaysBusyEndsTheRun) {
  tbtest::TempDir dir;
  const std::string path = dir.File("image.bin");
  tbtest::WriteFileBytes(path, DataUpTo(64));
  Config config = ChipConfig(ChipKind::kTiny2313);
  config.fault.kind = tinysim::FaultKind::kStaysBusy;
  const SimRun run = RunOnSimulator(config, {"-w", path});
  EXPECT_EQ(run.program.out, Line(ChipKind::kTiny2313) +
                                 "waiting forever for flash write ready signal.... aborted\n");
  EXPECT_EQ(run.program.status, 9);
  // The run ends at the first page: nothing after it is sent, not even the release.
  const Strings operations = Operations(run.events);
  ASSERT_FALSE(operations.empty());
  EXPECT_EQ(operations.back(), "write-flash");
}

// ---------------------------------------------------------------------------------------------
// The order of the flash operations, whatever the order of the switches: with a burn the verify
// checks what was burned, before the fuse and lock writes; without one it keeps its place before
// the erase.

// What the verify prints comparing the image with a flash.
std::string DifferencesOf(const Bytes& image, const Bytes& flash) {
  size_t count = 0;
  size_t first = 0;
  for (size_t i = flash.size(); i-- > 0;) {
    if (image[i] == flash[i]) continue;
    ++count;
    first = i;
  }
  return Differences(count, first, image[first], flash[first]);
}

enum class FlashAfter { kErased, kBurnt, kProgrammedOver };

struct OrderCase {
  const char* label;
  Strings args;
  Strings tail;  // the last operations of the run
  FlashAfter flashAfter;
  bool verifySeesTheBurn;  // otherwise the flash as the run found it
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.label; }

class FlashOperationsOrderTest : public testing::TestWithParam<OrderCase> {};

TEST_P(FlashOperationsOrderTest, RunsInItsOrderAndVerifiesWhatItShould) {
  const OrderCase& c = GetParam();
  tbtest::TempDir dir;
  const std::string path = dir.File("image.bin");
  const Bytes image = DataUpTo(40);
  tbtest::WriteFileBytes(path, image);
  // An older program, which a verify of the burn must not see.
  const Bytes old = RandomImage(1024, 41);
  Bytes after = Whole(ChipKind::kTiny13, {});
  if (c.flashAfter == FlashAfter::kBurnt) after = Whole(ChipKind::kTiny13, image);
  if (c.flashAfter == FlashAfter::kProgrammedOver) {
    // Flash cells only go from 1 to 0 without an erase.
    after = old;
    for (size_t i = 0; i < image.size(); ++i) after[i] &= image[i];
  }
  const std::string report =
      DifferencesOf(Whole(ChipKind::kTiny13, image), c.verifySeesTheBurn ? after : old);
  for (const Protocol protocol : {Protocol::kIsp, Protocol::kHv}) {
    SCOPED_TRACE(ProtocolName(protocol));
    Strings args = c.args;
    std::ranges::replace(args, std::string("{image}"), path);
    const SimRun run = RunOnSimulator(ChipConfig(ChipKind::kTiny13, old), WithProtocol(args, protocol));
    ExpectCleanRun(run, report.empty() ? 0 : 1);
    EXPECT_EQ(run.program.out, Line(ChipKind::kTiny13) + report);
    const Strings operations = Operations(run.events);
    ASSERT_GE(operations.size(), c.tail.size());
    EXPECT_EQ(Strings(operations.end() - static_cast<ptrdiff_t>(c.tail.size()), operations.end()),
              c.tail);
    EXPECT_EQ(std::ranges::count(operations, "read-flash"), 1);
    EXPECT_EQ(run.flash, after);
  }
}

const Strings kBurnVerifiedThenWrites = {"erase",     "write-flash", "read-flash", "fuse-low",
                                         "fuse-high", "lock",        "release"};

INSTANTIATE_TEST_SUITE_P(
    FlashOperationsOrder, FlashOperationsOrderTest,
    testing::Values(
        // A new program burned and checked in one run: no difference.
        OrderCase{"AsExecuted",
                  {"-v", "-e", "-w", "-f", "01111010", "-F", "11111011", "-L", "11111110",
                   "{image}"},
                  kBurnVerifiedThenWrites,
                  FlashAfter::kBurnt,
                  true},
        OrderCase{"Reversed",
                  {"{image}", "-L", "11111110", "-F", "11111011", "-f", "01111010", "-w", "-e",
                   "-v"},
                  kBurnVerifiedThenWrites,
                  FlashAfter::kBurnt,
                  true},
        OrderCase{"Shuffled",
                  {"-w", "-L", "11111110", "{image}", "-e", "-f", "01111010", "-v", "-F",
                   "11111011"},
                  kBurnVerifiedThenWrites,
                  FlashAfter::kBurnt,
                  true},
        // A burn over the old program without the erase: the verify tells what the flash holds.
        OrderCase{"BurnWithoutErase",
                  {"-v", "{image}", "-w"},
                  {"write-flash", "read-flash", "release"},
                  FlashAfter::kProgrammedOver,
                  true},
        // Without a burn the verify sees the program the run found, before the erase.
        OrderCase{"VerifyWithoutBurn",
                  {"-e", "-L", "11111110", "-v", "{image}"},
                  {"read-flash", "erase", "lock", "release"},
                  FlashAfter::kErased,
                  false}),
    [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------------
// Every instruction of a flash read, in both protocols.

TEST(FlashOperationsWire, ReadSendsTheDataSheetInstructionsForEveryWord) {
  for (const Protocol protocol : {Protocol::kIsp, Protocol::kHv}) {
    SCOPED_TRACE(ProtocolName(protocol));
    const SimRun run = RunOnSimulator(ChipConfig(ChipKind::kTiny13), WithProtocol({"-t"}, protocol));
    ExpectCleanRun(run);
    std::vector<Instruction> expected;
    if (protocol == Protocol::kHv) expected.push_back({0x02, 0x4C});
    for (uint32_t w = 0; w < 512; ++w) {
      const auto low = static_cast<uint8_t>(w & 0xFF);
      const auto high = static_cast<uint8_t>(w >> 8);
      if (protocol == Protocol::kIsp) {
        expected.push_back({0x20, high, low, 0x00});
        expected.push_back({0x28, high, low, 0x00});
      } else {
        for (const Instruction frame : std::vector<Instruction>{{low, 0x0C},
                                                                {high, 0x1C},
                                                                {0x00, 0x68},
                                                                {0x00, 0x68},
                                                                {0x00, 0x6C},
                                                                {0x00, 0x78},
                                                                {0x00, 0x7C}}) {
          expected.push_back(frame);
        }
      }
    }
    EXPECT_EQ(AfterIdentification(run, protocol), expected);
  }
}

}  // namespace
