// SPDX-License-Identifier: GPL-3.0-or-later
#include "chip/elf_image.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tinyburn {
namespace {

using Bytes = std::vector<uint8_t>;
using Signature = std::array<uint8_t, 3>;

// Parse uses this size by default. The raw fixtures must be no longer than it, because Padded cuts
// off anything beyond the size it is given.
constexpr size_t kImageBytes = 2048;
constexpr Signature kTiny13 = {0x1E, 0x90, 0x07};
constexpr Signature kTiny2313 = {0x1E, 0x91, 0x0A};
constexpr Signature kTiny85 = {0x1E, 0x93, 0x0B};
constexpr Signature kTiny84 = {0x1E, 0x93, 0x0C};

// Where avr-gcc's 32-bit little-endian ELF keeps what the cases below change.
constexpr size_t kMachineAt = 18;
constexpr size_t kProgramHeadersAt = 28;  // e_phoff
constexpr size_t kSectionHeadersAt = 32;  // e_shoff
constexpr size_t kProgramHeaderCountAt = 44;
// The tests edit program headers here without reading e_phoff, so the fixtures must keep the table
// straight after the 52-byte ELF32 header.
constexpr size_t kFirstProgramHeader = 52;
constexpr size_t kProgramHeaderBytes = 32;
// Fields of a program header.
constexpr size_t kTypeField = 0;
constexpr size_t kOffsetField = 4;
constexpr size_t kPhysicalAddressField = 12;
constexpr size_t kFileSizeField = 16;
constexpr size_t kSectionHeaderBytes = 40;
constexpr size_t kSectionOffsetField = 16;

// tests/fixtures/build-elf.sh builds these from blink-elf.c: the ELF files as avr-gcc links
// them and the raw images avr-objcopy -O binary makes of their flash sections.
Bytes Fixture(const std::string& name) {
  // Three parent_path calls climb from src/chip/elf_image_test.cpp to the directory that holds src
  // and tests. The path comes from __FILE__, so the sources must still be reachable there when the
  // test runs.
  const std::filesystem::path path =
      std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "tests" /
      "fixtures" / name;
  std::ifstream file(path, std::ios::binary);
  // ASSERT_TRUE needs a function returning void, so a missing fixture is recorded as a failure
  // here and the test goes on with empty bytes.
  EXPECT_TRUE(file) << path;
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

Bytes Padded(Bytes bytes, size_t size = kImageBytes) {
  bytes.resize(size, 0xFF);
  return bytes;
}

// Lowest byte first: 34 00 00 00 gives 0x34, which is 52. at() throws on an offset past the end
// instead of reading stray memory.
uint32_t Get(const Bytes& bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value |= uint32_t{bytes.at(at + i)} << (8 * i);
  return value;
}

// The width matters for 16-bit fields: writing four bytes at e_machine, offset 18, would also
// overwrite the start of the field at offset 20.
void Put(Bytes& bytes, size_t at, uint32_t value, size_t width = 4) {
  for (size_t i = 0; i < width; ++i) bytes.at(at + i) = static_cast<uint8_t>(value >> (8 * i));
}

// A program header field of segment `index`: 0 .text, 1 .data, 2 .signature.
size_t SegmentField(size_t index, size_t field) {
  // The physical address of segment 1 is at 52 + 1 * 32 + 12 = 96.
  return kFirstProgramHeader + index * kProgramHeaderBytes + field;
}

struct Parsed {
  std::optional<std::string> error;
  Bytes image;
  ElfImageFacts facts;
};

// The image starts as zeros, not 0xFF, so a comparison with Padded also shows that ParseElfImage
// itself filled the gaps with erased bytes.
Parsed Parse(const Bytes& content, size_t imageBytes = kImageBytes) {
  Parsed parsed{std::nullopt, Bytes(imageBytes, 0), {}};
  parsed.error = ParseElfImage(content, parsed.image, parsed.facts);
  return parsed;
}

struct FixtureCase {
  const char* elf;
  const char* raw;
  Signature signature;
  uint64_t deviceFlashBytes;  // from avr-gcc's device note
};

TEST(ElfImage, AvrGccOutputGivesItsRawImageAndSignature) {
  const FixtureCase cases[] = {
      {"blink-elf-t13.elf", "blink-elf-t13.bin", kTiny13, 1024},
      {"blink-elf-t2313.elf", "blink-elf-t2313.bin", kTiny2313, 2048},
      {"blink-elf-t85.elf", "blink-elf-t85.bin", kTiny85, 8192},
      {"blink-elf-t84.elf", "blink-elf-t84.bin", kTiny84, 8192},
  };
  for (const FixtureCase& c : cases) {
    const Bytes elf = Fixture(c.elf);
    const Bytes raw = Fixture(c.raw);
    EXPECT_TRUE(LooksLikeElf(elf)) << c.elf;
    const Parsed parsed = Parse(elf);
    EXPECT_EQ(parsed.error, std::nullopt) << c.elf;
    EXPECT_EQ(parsed.image, Padded(raw)) << c.elf;
    // The extent ends at the last byte other than 0xFF, so this equality needs raw files that do
    // not end in an erased byte.
    EXPECT_EQ(parsed.facts.extent, raw.size()) << c.elf;
    EXPECT_EQ(parsed.facts.signature, c.signature) << c.elf;
    EXPECT_EQ(parsed.facts.deviceFlashBytes, c.deviceFlashBytes) << c.elf;
  }
}

TEST(ElfImage, OnlyTheMagicMakesAnElfFile) {
  // Four bytes are enough here, since the check looks at the magic alone and leaves a truncated
  // file for ParseElfImage to refuse.
  EXPECT_TRUE(LooksLikeElf(Bytes{0x7F, 'E', 'L', 'F'}));
  EXPECT_FALSE(LooksLikeElf(Bytes{0x7F, 'E', 'L'}));
  EXPECT_FALSE(LooksLikeElf(Bytes{0x7F, 'e', 'l', 'f', 1}));
  EXPECT_FALSE(LooksLikeElf(Fixture("blink-elf-t13.bin")));
}

struct EditCase {
  const char* what;
  void (*edit)(Bytes&);
  std::string reason;  // empty: the file still loads
};

TEST(ElfImage, RefusesMalformedFilesWithTheReason) {
  // The expected reason depends on the order of the checks: the header and machine first, then the
  // program header table, the section table and section data, and the segments last. An edit has
  // to pass the earlier checks to reach its own message.
  const EditCase cases[] = {
      {"an x86 program", [](Bytes& b) { Put(b, kMachineAt, 3, 2); }, "not an AVR program"},
      {"no ELF class", [](Bytes& b) { b[4] = 0; }, "malformed ELF header"},
      {"section headers beyond the end",
       [](Bytes& b) { Put(b, kSectionHeadersAt, static_cast<uint32_t>(b.size())); },
       "malformed ELF section headers"},
      {"a section's data beyond the end",
       [](Bytes& b) {
         // Section 0 is the null entry with size 0, and an empty range passes wherever it starts.
         // The edit therefore goes to section 1, one 40-byte header further on.
         Put(b, Get(b, kSectionHeadersAt) + kSectionHeaderBytes + kSectionOffsetField,
             static_cast<uint32_t>(b.size()));
       },
       "ELF section beyond the end of the file"},
      {"program headers beyond the end",
       [](Bytes& b) { Put(b, kProgramHeadersAt, static_cast<uint32_t>(b.size() - 8)); },
       "malformed ELF program headers"},
      {"program header offset near 4 GB", [](Bytes& b) { Put(b, kProgramHeadersAt, 0xFFFFFFF0); },
       "malformed ELF program headers"},
      {"segment data beyond the end",
       [](Bytes& b) { Put(b, SegmentField(0, kOffsetField), static_cast<uint32_t>(b.size())); },
       "ELF segment beyond the end of the file"},
      {"segment offset near 4 GB",
       [](Bytes& b) { Put(b, SegmentField(0, kOffsetField), 0xFFFFFF00); },
       "ELF segment beyond the end of the file"},
      {"segment longer than the file",
       [](Bytes& b) { Put(b, SegmentField(1, kFileSizeField), 0xFFFFFFFF); },
       "ELF segment beyond the end of the file"},
      // an object file, or a program whose headers were lost
      {"no program headers", [](Bytes& b) { Put(b, kProgramHeaderCountAt, 0, 2); },
       "no loadable segments (an object file? link it first)"},
  };
  for (const EditCase& c : cases) {
    // Each case edits a fresh copy, so the damage of one does not carry into the next.
    Bytes elf = Fixture("blink-elf-t13.elf");
    c.edit(elf);
    EXPECT_EQ(Parse(elf).error, c.reason) << c.what;
  }
}

// The reason varies with where the cut falls, so the test asks just for some error. The lengths
// run from 0, an empty file, to one byte short of the whole.
TEST(ElfImage, EveryCutIsRefused) {
  const Bytes elf = Fixture("blink-elf-t13.elf");
  for (size_t cut = 0; cut < elf.size(); ++cut) {
    EXPECT_TRUE(Parse(Bytes(elf.begin(), elf.begin() + static_cast<ptrdiff_t>(cut))).error)
        << "cut at " << cut;
  }
}

struct SectionCase {
  const char* elf;
  std::string reason;
};

TEST(ElfImage, RefusesFuseAndLockSectionsWithAHint) {
  const SectionCase cases[] = {
      {"blink-elf-fuses-t13.elf",
       "fuse section at address 0x820000 (write the fuses with -f and -F: leave it out with "
       "avr-objcopy -R .fuse)"},
      {"blink-elf-lock-t13.elf",
       "lock section at address 0x830000 (write the lock bits with -L: leave it out with "
       "avr-objcopy -R .lock)"},
  };
  // The address in the message is the start of the refused data, in hex without leading zeros.
  // These texts are shown to the user, so a change of wording has to be made here too.
  for (const SectionCase& c : cases) EXPECT_EQ(Parse(Fixture(c.elf)).error, c.reason) << c.elf;
}

// The EEPROM section is the EEPROM image's, and only noted beside the flash image.
TEST(ElfImage, TakesTheEepromSectionForTheEepromAlone) {
  const Bytes content = Fixture("blink-elf-eeprom-t13.elf");
  const Parsed flash = Parse(content);
  EXPECT_EQ(flash.error, std::nullopt);
  EXPECT_TRUE(flash.facts.otherMemoryData);
  // This holds because both fixtures carry the same program, and the EEPROM bytes set a flag
  // without touching the flash image.
  EXPECT_EQ(flash.image, Parse(Fixture("blink-elf-t13.elf")).image);

  Bytes eeprom(64, 0);
  tinyburn::ElfImageFacts facts;
  EXPECT_EQ(ParseElfImage(content, eeprom, facts, true), std::nullopt);
  // With the EEPROM as the target the roles swap, and the program's own flash bytes are now the
  // other memory.
  EXPECT_TRUE(facts.otherMemoryData);
  EXPECT_GT(facts.extent, 0u);
  EXPECT_LE(facts.extent, 64u);
  EXPECT_NE(eeprom, Bytes(64, 0xFF));
}

TEST(ElfImage, PlacesSegmentsAtTheirPhysicalAddresses) {
  const Bytes raw = Fixture("blink-elf-t13.bin");
  // The split relies on .data being exactly the last four bytes of the raw image, behind .text.
  const Bytes text(raw.begin(), raw.end() - 4);
  const Bytes data(raw.end() - 4, raw.end());

  // .data moved to 0x100: a gap of erased bytes after .text.
  Bytes elf = Fixture("blink-elf-t13.elf");
  Put(elf, SegmentField(1, kPhysicalAddressField), 0x100);
  Parsed parsed = Parse(elf);
  ASSERT_EQ(parsed.error, std::nullopt);
  // .text must be shorter than 0x100 bytes, or Padded would cut it. The four .data bytes then end
  // at 0x104, the extent expected below.
  Bytes expected = Padded(text, 0x100);
  expected.insert(expected.end(), data.begin(), data.end());
  EXPECT_EQ(parsed.image, Padded(expected));
  EXPECT_EQ(parsed.facts.extent, 0x104u);

  // Beyond the image: not stored, but measured.
  Put(elf, SegmentField(1, kPhysicalAddressField), 0x7FFE);
  parsed = Parse(elf, 1024);
  ASSERT_EQ(parsed.error, std::nullopt);
  EXPECT_EQ(parsed.image, Padded(text, 1024));
  // The segment covers 0x7FFE up to 0x8002. Its last byte is not 0xFF, so the extent reaches its
  // end though the image stops at 1024.
  EXPECT_EQ(parsed.facts.extent, 0x8002u);

  // In the data address space: no flash byte at all.
  Put(elf, SegmentField(1, kPhysicalAddressField), 0x800060);
  parsed = Parse(elf);
  ASSERT_EQ(parsed.error, std::nullopt);
  EXPECT_EQ(parsed.image, Padded(text));
  // With .data gone from flash, the extent falls back to the end of .text.
  EXPECT_EQ(parsed.facts.extent, text.size());
}

TEST(ElfImage, SignatureIsKnownOnlyWhenAllThreeBytesAreThere) {
  Bytes elf = Fixture("blink-elf-t13.elf");
  // Two bytes leave one of the three positions unnamed, and a partly known signature is dropped as
  // a whole.
  Put(elf, SegmentField(2, kFileSizeField), 2);
  EXPECT_EQ(Parse(elf).facts.signature, std::nullopt);
  // A segment that is not PT_LOAD is skipped, so restoring the size to 3 brings no signature back.
  // The flash image must stay the same without it.
  Put(elf, SegmentField(2, kTypeField), 0);  // PT_NULL
  Put(elf, SegmentField(2, kFileSizeField), 3);
  const Parsed parsed = Parse(elf);
  EXPECT_EQ(parsed.error, std::nullopt);
  EXPECT_EQ(parsed.facts.signature, std::nullopt);
  EXPECT_EQ(parsed.image, Padded(Fixture("blink-elf-t13.bin")));
}

}  // namespace
}  // namespace tinyburn
