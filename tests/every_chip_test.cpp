// SPDX-License-Identifier: GPL-3.0-or-later
// The same whole runs on every chip tinyburn knows, in every protocol the chip has, against the
// simulated chips: identification, read, verify, erase, a full-size burn, fuses and lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <utility>
#include <string>
#include <vector>

#include "sim/chip_facts.h"
#include "chip/intel_hex.h"
#include "sim/config.h"
#include "tests/support/run_program.h"
#include "tests/support/sim_run.h"

namespace {

using tbtest::ChipConfig;
using tbtest::ExpectCleanRun;
using tbtest::FactoryIdentification;
using tbtest::FlashSize;
using tbtest::IdentificationLine;
using tbtest::InProtocol;
using tbtest::Listing;
using tbtest::Operations;
using tbtest::Protocol;
using tbtest::ProtocolName;
using tbtest::RandomImage;
using tbtest::RunOnSimulator;
using tbtest::SimRun;
using tinysim::ChipKind;
using tinysim::Config;
using tinysim::Event;
using Bytes = std::vector<uint8_t>;
using Strings = std::vector<std::string>;

using tbtest::ChipCase;



std::string Line(ChipKind chip) { return IdentificationLine(FactoryIdentification(chip)); }

// A guard against a hang, never a measure: an 8 KB chip read or burned in high-voltage mode
// moves about a million line bytes, which a sanitizer build on a loaded machine takes its time
// over.
tbtest::SimRunOptions WholeFlash() {
  tbtest::SimRunOptions options;
  options.input.timeout = std::chrono::minutes(3);
  return options;
}

// A byte as a bitset of eight digits.
std::string Bits(uint8_t value) {
  std::string digits;
  for (int bit = 7; bit >= 0; --bit) digits += (value >> bit & 1) != 0 ? '1' : '0';
  return digits;
}

class EveryChip : public testing::TestWithParam<ChipCase> {};

TEST_P(EveryChip, IdentifiesReadsAndVerifies) {
  const auto [chip, protocol] = GetParam();
  const Bytes flash = RandomImage(FlashSize(chip), 41);
  tbtest::TempDir dir;
  const std::string saved = dir.File("saved.bin");
  const SimRun read = RunOnSimulator(ChipConfig(chip, flash), InProtocol(protocol, {"-r", saved}), WholeFlash());
  ExpectCleanRun(read);
  EXPECT_EQ(read.program.out, Line(chip) + Listing(flash));
  EXPECT_EQ(tbtest::ReadFileBytes(saved), flash);

  const SimRun verify = RunOnSimulator(ChipConfig(chip, flash), InProtocol(protocol, {"-v", saved}), WholeFlash());
  ExpectCleanRun(verify);
  EXPECT_EQ(verify.program.out, Line(chip));
}

TEST_P(EveryChip, ErasesAndBurnsAFullSizeImage) {
  const auto [chip, protocol] = GetParam();
  const Bytes image = RandomImage(FlashSize(chip), 42);
  tbtest::TempDir dir;
  const std::string file = dir.File("image.bin");
  tbtest::WriteFileBytes(file, image);
  const SimRun burn =
      RunOnSimulator(ChipConfig(chip, RandomImage(FlashSize(chip), 43)), InProtocol(protocol, {"-e", "-w", file}),
                     WholeFlash());
  ExpectCleanRun(burn);
  EXPECT_EQ(burn.program.out, Line(chip));
  EXPECT_EQ(burn.flash, image);

  const SimRun erase = RunOnSimulator(ChipConfig(chip, image), InProtocol(protocol, {"-e"}));
  ExpectCleanRun(erase);
  EXPECT_EQ(erase.flash, Bytes(FlashSize(chip), 0xFF));
  const SimRun test = RunOnSimulator(ChipConfig(chip), InProtocol(protocol, {"-t"}));
  ExpectCleanRun(test);
  EXPECT_EQ(test.program.out, Line(chip) + "empty\n");
}

// Factory fuses written back over changed ones, the extended fuse where tinyburn handles one,
// then the lock bits: each reaches the chip, in that order.
TEST_P(EveryChip, WritesTheFusesAndTheLock) {
  const auto [chip, protocol] = GetParam();
  const tbtest::Identification factory = FactoryIdentification(chip);
  Config config = ChipConfig(chip);
  // Bit 6 of the low fuse is EESAVE or CKOUT, bit 4 of the high fuse SELFPRGEN or WDTON:
  // neither changes how the chip is reached.
  config.lowFuse = factory.lowFuse ^ 0x40;
  config.highFuse = factory.highFuse & ~0x10;
  Strings args = {"-L", "11111110", "-F", Bits(factory.highFuse), "-f", Bits(factory.lowFuse)};
  if (factory.extendedFuse) {
    args.insert(args.end(), {"-X", "11111110"});
  }
  const SimRun run = RunOnSimulator(config, InProtocol(protocol, args));
  ExpectCleanRun(run);
  EXPECT_EQ(run.lowFuse, factory.lowFuse);
  EXPECT_EQ(run.highFuse, factory.highFuse);
  if (factory.extendedFuse) {
    EXPECT_EQ(run.extendedFuse, 0xFE);
  }
  EXPECT_EQ(run.lockBits & 0x03, 0x02);
  Strings writes;
  for (const std::string& operation : Operations(run.events)) {
    if (operation == "fuse-low" || operation == "fuse-high" || operation == "fuse-ext" ||
        operation == "lock") {
      writes.push_back(operation);
    }
  }
  Strings expected = {"fuse-low", "fuse-high"};
  if (factory.extendedFuse) expected.push_back("fuse-ext");
  expected.push_back("lock");
  EXPECT_EQ(writes, expected);
}

size_t EepromSize(ChipKind chip) { return tinysim::FactsOf(chip).eepromBytes; }

// Each image form of the EEPROM written over other data, then read back and verified.
TEST_P(EveryChip, WritesReadsAndVerifiesTheEeprom) {
  const auto [chip, protocol] = GetParam();
  const Bytes image = RandomImage(EepromSize(chip), 44);
  struct Form {
    const char* name;
    Bytes content;
  };
  const Form forms[] = {
      {"image.bin", image},
      {"image.eep", [&] {
         const std::string text = tinyburn::FormatIntelHex(image, EepromSize(chip));
         return Bytes(text.begin(), text.end());
       }()},
  };
  for (const Form& form : forms) {
    tbtest::TempDir dir;
    const std::string file = dir.File(form.name);
    tbtest::WriteFileBytes(file, form.content);
    Config config = ChipConfig(chip);
    config.eeprom = RandomImage(EepromSize(chip), 45);
    // High voltage cannot set bits: the erase in the same run clears the EEPROM first.
    const SimRun burn = RunOnSimulator(config, InProtocol(protocol, {"-e", "-E", "-w", file}));
    ExpectCleanRun(burn);
    EXPECT_EQ(burn.program.out, Line(chip)) << form.name;
    EXPECT_EQ(burn.eeprom, image) << form.name;

    config.eeprom = image;
    const std::string saved = dir.File("saved.bin");
    const SimRun read = RunOnSimulator(config, InProtocol(protocol, {"-E", "-r", saved}));
    ExpectCleanRun(read);
    EXPECT_EQ(read.program.out, Line(chip) + Listing(image));
    EXPECT_EQ(tbtest::ReadFileBytes(saved), image);
    const SimRun verify = RunOnSimulator(config, InProtocol(protocol, {"-E", "-v", file}));
    ExpectCleanRun(verify);
    EXPECT_EQ(verify.program.out, Line(chip)) << form.name;
  }
}

// At high voltage a write only clears bits: without an erase, a byte that needs a bit set ends
// the run before anything is written; EESAVE programmed keeps the EEPROM through -e.
TEST_P(EveryChip, RefusesAHighVoltageEepromWriteThatNeedsAnErase) {
  const auto [chip, protocol] = GetParam();
  if (protocol != Protocol::kHv) GTEST_SKIP() << "ISP writes erase each cell themselves";
  const tbtest::Identification factory = FactoryIdentification(chip);
  const Bytes old(EepromSize(chip), 0x0F);
  tbtest::TempDir dir;
  const std::string file = dir.File("data.bin");
  tbtest::WriteFileBytes(file, Bytes{0xF0});
  const tinysim::FuseBit eesave = tinysim::FactsOf(chip).eesave;
  struct RefusalCase {
    Strings args;
    bool eesave;
    int status;
    std::string lastLine;
  };
  const std::string refused =
      "The EEPROM must be erased first: a high-voltage write cannot set its bits, add -e\n";
  const std::string kept =
      "The EEPROM must be erased first: a high-voltage write cannot set its bits, and -e keeps "
      "it while EESAVE is programmed\n";
  const RefusalCase cases[] = {
      {{"-E", "-w", file}, false, 9, refused},
      {{"-e", "-E", "-w", file}, true, 9, kept},
      {{"-e", "-E", "-w", file}, false, 0, ""},
  };
  for (const RefusalCase& c : cases) {
    Config config = ChipConfig(chip);
    config.eeprom = old;
    if (c.eesave && eesave.byte == tinysim::FuseByte::kLow) {
      config.lowFuse = factory.lowFuse & ~eesave.mask;
    }
    if (c.eesave && eesave.byte == tinysim::FuseByte::kHigh) {
      config.highFuse = factory.highFuse & ~eesave.mask;
    }
    const SimRun run = RunOnSimulator(config, InProtocol(protocol, c.args));
    EXPECT_EQ(run.program.status, c.status) << run.program.out;
    EXPECT_TRUE(run.program.out.ends_with(c.lastLine)) << run.program.out;
    EXPECT_EQ(run.violations, Strings{});
    Bytes expected = c.status == 0 ? Bytes(EepromSize(chip), 0xFF) : old;
    if (c.status == 0) expected[0] = 0xF0;
    EXPECT_EQ(run.eeprom, expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Chips, EveryChip, testing::ValuesIn(tbtest::EveryChipCase()),
                         [](const auto& info) { return tbtest::ChipCaseName(info.param); });

// The chips without high-voltage serial programming do not answer -p at all.
TEST(EveryChipWithoutHighVoltageSerial, IsNotFoundWithP) {
  for (const ChipKind chip : {ChipKind::kTiny2313, ChipKind::kTiny4313}) {
    SCOPED_TRACE(tinysim::FactsOf(chip).name);
    const SimRun run = RunOnSimulator(ChipConfig(chip), {"-p", "-F", "11011110"});
    EXPECT_EQ(run.program.status, 9);
    EXPECT_EQ(run.program.out, tbtest::SignaturePart({0x00, 0x00, 0x00}) + " no signature match!\n");
  }
}

// The last page of an 8 KB chip: words 0xFE0 to 0xFFF, whose high address byte is 0x0F. Each
// instruction that names a word carries B2 = word >> 8 and B3 = its low byte.
TEST(EveryChipAddressBits, LastPageOfAnEightKilobyteChip) {
  for (const Protocol protocol : {Protocol::kIsp, Protocol::kHv}) {
    SCOPED_TRACE(ProtocolName(protocol));
    Bytes image(8192, 0xFF);
    const Bytes page = RandomImage(64, 44);
    std::copy(page.begin(), page.end(), image.end() - 64);
    tbtest::TempDir dir;
    const std::string file = dir.File("image.bin");
    tbtest::WriteFileBytes(file, image);
    const SimRun run = RunOnSimulator(ChipConfig(ChipKind::kTiny85), InProtocol(protocol, {"-w", file, "-l"}), WholeFlash());
    ExpectCleanRun(run);
    EXPECT_EQ(run.flash, image);
    const std::vector<Event> instructions = tbtest::Instructions(run.events);
    std::array<uint8_t, 4> lastCommit{};
    std::array<uint8_t, 4> lastRead{};
    uint8_t lastHighAddress = 0;
    for (const Event& event : instructions) {
      if (event.kind == Event::Kind::kIsp) {
        if (event.bytes[0] == 0x4C) lastCommit = event.bytes;
        if (event.bytes[0] == 0x20) lastRead = event.bytes;
      } else if (event.bytes[1] == 0x1C) {
        lastHighAddress = event.bytes[0];
      }
    }
    if (protocol == Protocol::kIsp) {
      // The commit names the page by its last word, 0xFFF: bits 7..5 of B3 are the page's.
      EXPECT_EQ(lastCommit, (std::array<uint8_t, 4>{0x4C, 0x0F, 0xFF, 0x00}));
      EXPECT_EQ(lastRead[1], 0x0F);
      EXPECT_EQ(lastRead[2], 0xFF);
    } else {
      EXPECT_EQ(lastHighAddress, 0x0F);
    }
  }
}

// The ATtiny84 takes a word in seven frames, the low byte latched (SII 6D) before the high
// byte is loaded; every word of the image goes out so, in order.
TEST(EveryChipHighVoltage, Tiny84LoadsEachWordInSevenFrames) {
  const Bytes image = RandomImage(200, 45);
  tbtest::TempDir dir;
  const std::string file = dir.File("image.bin");
  tbtest::WriteFileBytes(file, image);
  const SimRun run = RunOnSimulator(ChipConfig(ChipKind::kTiny84), {"-p", "-e", "-w", file});
  ExpectCleanRun(run);
  EXPECT_EQ(std::vector<uint8_t>(run.flash.begin(), run.flash.begin() + 200), image);

  std::vector<Event> frames;
  for (const Event& event : tbtest::Instructions(run.events)) {
    if (event.kind == Event::Kind::kHvFrame) frames.push_back(event);
  }
  uint32_t word = 0;
  for (size_t k = 0; k + 7 <= frames.size(); ++k) {
    if (frames[k].bytes[1] != 0x0C || frames[k + 1].bytes[1] != 0x2C) continue;
    SCOPED_TRACE("word " + std::to_string(word));
    const std::array<std::array<uint8_t, 2>, 7> expected = {{
        {static_cast<uint8_t>(word & 0xFF), 0x0C},
        {image[2 * word], 0x2C},
        {0x00, 0x6D},
        {0x00, 0x6C},
        {image[2 * word + 1], 0x3C},
        {0x00, 0x7D},
        {0x00, 0x7C},
    }};
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(frames[k + i].bytes[0], expected[i][0]) << "frame " << i;
      EXPECT_EQ(frames[k + i].bytes[1], expected[i][1]) << "frame " << i;
    }
    ++word;
    k += 6;
  }
  EXPECT_EQ(word, 100u);
}

// An ELF file knows the chip it was built for: an ATtiny85 program burns on an ATtiny85 as its
// flash sections, and is refused on an ATtiny84 before anything is erased.
TEST(EveryChipElf, BuiltForANewChip) {
  const std::string elf = tbtest::FixturePath("blink-elf-t85.elf");
  const Bytes raw = tbtest::ReadFileBytes(tbtest::FixturePath("blink-elf-t85.bin"));
  const SimRun burn = RunOnSimulator(ChipConfig(ChipKind::kTiny85), {"-e", "-w", elf});
  ExpectCleanRun(burn);
  EXPECT_EQ(burn.flash, tbtest::Whole(ChipKind::kTiny85, raw));

  const Bytes before = RandomImage(FlashSize(ChipKind::kTiny84), 46);
  const SimRun refused = RunOnSimulator(ChipConfig(ChipKind::kTiny84, before), {"-e", "-w", elf});
  EXPECT_EQ(refused.program.status, 9);
  EXPECT_EQ(refused.program.out, Line(ChipKind::kTiny84) + "image built for another chip: " +
                                     elf + " (tiny85, this chip is tiny84)\n");
  EXPECT_EQ(refused.flash, before);
}

// The device note's flash size bounds an ELF image too: a program larger than the flash of the
// device it names is refused before the erase, even where it would fit the chip.
TEST(EveryChipElf, LargerThanItsOwnDevicesFlash) {
  Bytes elf = tbtest::ReadFileBytes(tbtest::FixturePath("blink-elf-t13.elf"));
  const size_t extent = tbtest::ReadFileBytes(tbtest::FixturePath("blink-elf-t13.bin")).size();
  // The note's name "AVR", then the flash start (0) and size as 32-bit little-endian words.
  const Bytes name = {'A', 'V', 'R', 0, 0, 0, 0, 0};
  const auto at = std::search(elf.begin(), elf.end(), name.begin(), name.end());
  ASSERT_NE(at, elf.end());
  const size_t sizeField = static_cast<size_t>(at - elf.begin()) + name.size();
  ASSERT_EQ(elf[sizeField + 1], 0x04);  // 1024
  elf[sizeField] = 0x40;
  elf[sizeField + 1] = 0x00;
  tbtest::TempDir dir;
  const std::string file = dir.File("small-device.elf");
  tbtest::WriteFileBytes(file, elf);
  const Bytes before = RandomImage(FlashSize(ChipKind::kTiny13), 47);
  const SimRun run = RunOnSimulator(ChipConfig(ChipKind::kTiny13, before), {"-e", "-w", file});
  EXPECT_EQ(run.program.status, 9);
  EXPECT_EQ(run.program.out, Line(ChipKind::kTiny13) +
                                 "image larger than the flash it was built for: " + file + " (" +
                                 std::to_string(extent) + " bytes, flash 64 bytes)\n");
  EXPECT_EQ(run.flash, before);
}

}  // namespace
