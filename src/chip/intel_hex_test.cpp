// SPDX-License-Identifier: GPL-3.0-or-later
#include "chip/intel_hex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace tinyburn {

// Shows the reason when a parse fails unexpectedly.
void PrintTo(const IntelHexError& error, std::ostream* out) {
  *out << error.line << ": " << error.message;
}

namespace {

using Bytes = std::vector<uint8_t>;

// The flash size of the ATtiny2313, twice that of the ATtiny13; the messages expected below name
// it as 2 KB.
constexpr size_t kImageBytes = 2048;

// tests/fixtures/blink.S built for the ATtiny13: blink.hex as avr-objcopy -O ihex writes it,
// blink.bin the same program as avr-objcopy -O binary writes it.
std::string FixturePath(const std::string& name) {
  // Three steps up from src/chip/intel_hex_test.cpp: the chip directory, src, then the root that
  // holds tests. Moving this source to another depth breaks the path.
  const std::filesystem::path root =
      std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
  return (root / "tests" / "fixtures" / name).string();
}

// Binary mode keeps the CR LF line ends that the tests compare byte for byte. A missing file is
// recorded as a failure with its path, and the test goes on with an empty string.
std::string ReadFixture(const std::string& name) {
  std::ifstream file(FixturePath(name), std::ios::binary);
  EXPECT_TRUE(file) << FixturePath(name);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

Bytes AsBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The search goes on after the inserted text, so a replacement may contain what it replaces, as
// the blank-line case below does with "\n:". Text without a match comes back unchanged.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The lambda takes an unsigned char because std::tolower is undefined for negative values other
// than EOF.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The image a raw file gives: its bytes from address 0, erased after them.
Bytes PaddedImage(const Bytes& raw, size_t size = kImageBytes) {
  Bytes image(size, 0xFF);
  std::copy(raw.begin(), raw.end(), image.begin());
  return image;
}

// A run of bytes and the image address of its first byte, for ImageWith.
struct Placed {
  uint32_t address;
  Bytes bytes;
};

// Builds the expected image independently of the parser. Each piece must fit inside size, and
// where pieces overlap the later one wins.
Bytes ImageWith(const std::vector<Placed>& pieces, size_t size = kImageBytes) {
  Bytes image(size, 0xFF);
  for (const Placed& piece : pieces) {
    std::copy(piece.bytes.begin(), piece.bytes.end(), image.begin() + piece.address);
  }
  return image;
}

// Read from disk once, at the first call, and shared by all tests after that; callers that need a
// variant change a copy.
const std::string& BlinkHex() {
  static const std::string text = ReadFixture("blink.hex");
  return text;
}

const Bytes& BlinkImage() {
  static const Bytes image = PaddedImage(AsBytes(ReadFixture("blink.bin")));
  return image;
}

// The two fixtures come from one program, so the HEX parser is held against bytes it had no part
// in making. The image starts as zeros, so the 0xFF after byte 52 must come from the parser.
TEST(IntelHexFixture, BlinkHexGivesTheRawImage) {
  ASSERT_EQ(ReadFixture("blink.bin").size(), 52u);
  Bytes image(kImageBytes, 0);
  EXPECT_EQ(ParseIntelHex(AsBytes(BlinkHex()), image), std::nullopt);
  EXPECT_EQ(image, BlinkImage());
}

// One HEX text that must parse, with the whole image it must give, erased bytes included.
struct GoodCase {
  const char* what;
  std::string text;
  Bytes expected;
};

// Covers line ends, digit case, blank lines and each record type. The variants of the blink
// program must all give the same image; the handwritten records place a few bytes where the
// address arithmetic can be followed.
TEST(IntelHexParse, AcceptsWellFormedFiles) {
  const std::string blinkLf = Replace(BlinkHex(), "\r\n", "\n");
  const GoodCase cases[] = {
      // avr-objcopy's own form: uppercase, CR LF, a final line end
      {"CR LF", BlinkHex(), BlinkImage()},
      {"LF", blinkLf, BlinkImage()},
      {"lower case digits", Lower(BlinkHex()), BlinkImage()},
      {"no final line end", BlinkHex().substr(0, BlinkHex().size() - 2), BlinkImage()},
      {"blank lines between records and at the end",
       Replace(blinkLf, "\n:", "\n\n\r\n:") + "\n\r\n", BlinkImage()},
      // SBA 0x0010 puts offset 0 at 0x100
      {"segment address record", ":020000020010EC\n:0400000001020304F2\n:00000001FF\n",
       ImageWith({{0x100, {1, 2, 3, 4}}})},
      // a linear address record replaces the segment base
      {"linear address record",
       ":020000020010EC\n:020000040000FA\n:0400100001020304E2\n:00000001FF\n",
       ImageWith({{0x10, {1, 2, 3, 4}}})},
      {"start address records are ignored",
       ":0400000300000000F9\n:04000005000000C037\n:0100050042B8\n:00000001FF\n",
       ImageWith({{5, {0x42}}})},
      // the first and the last byte of the image, nothing between
      {"gaps stay erased", ":0100000011EE\n:0107FF0033C6\n:00000001FF\n",
       ImageWith({{0, {0x11}}, {0x7FF, {0x33}}})},
      {"only the end-of-file record", ":00000001FF\r\n", ImageWith({})},
      {"a blank line first", "\r\n" + BlinkHex(), BlinkImage()},
  };
  for (const GoodCase& c : cases) {
    Bytes image(kImageBytes, 0);
    EXPECT_EQ(ParseIntelHex(AsBytes(c.text), image), std::nullopt) << c.what;
    EXPECT_EQ(image, c.expected) << c.what;
  }
}

// Linear address 0x0001 gives base 0x10000, and offset 0x0020 puts the two bytes at 0x10020,
// inside an image of 0x10100 bytes.
TEST(IntelHexParse, LinearAddressReachesAbove64KilobytesOfALargerImage) {
  Bytes image(0x10100, 0);
  EXPECT_EQ(ParseIntelHex(AsBytes(":020000040001F9\n:02002000AABB79\n:00000001FF\n"), image),
            std::nullopt);
  EXPECT_EQ(image, ImageWith({{0x10020, {0xAA, 0xBB}}}, image.size()));
}

// A text that must be refused, with the line counted from 1 and the complete message, so a change
// of wording in the messages shows up here.
struct BadCase {
  const char* what;
  std::string text;
  uint32_t line;
  std::string message;
};

TEST(IntelHexParse, RefusesMalformedFilesWithLineAndReason) {
  const std::string blink = BlinkHex();
  const std::string blinkWithoutEnd = Replace(blink, ":00000001FF\r\n", "");
  const BadCase cases[] = {
      {"checksum of the second record one off", Replace(blink, "D008C063", "D008C064"), 2,
       "bad checksum"},
      {"a letter that is no hex digit", Replace(blink, "EFCFB8", "EFCFG8"), 3, "bad character"},
      {"a record without its colon", Replace(blink, "\r\n:10001000", "\r\n10001000"), 2,
       "bad character"},
      {"a blank after the record", Replace(blink, "C063\r\n", "C063 \r\n"), 2, "bad character"},
      {"a CR inside a line", ":0100000011EE\r:00000001FF\n", 1, "bad character"},
      {"fewer data bytes than the count says", ":10000000000102030405060708F7\n", 1,
       "short record"},
      {"shorter than count, address, type and checksum", ":0000\n", 1, "short record"},
      {"half a checksum", ":00000001F\n", 1, "short record"},
      {"more bytes than the count says", ":00000001FFFF\n", 1, "record longer than its byte count"},
      {"record type 06", ":00000006FA\n", 1, "unknown record type 06"},
      {"linear address record with one byte", ":0100000400FB\n", 1,
       "wrong byte count for record type 04"},
      {"end-of-file record with data", ":0100000100FE\n", 1, "wrong byte count for record type 01"},
      {"no end-of-file record", blinkWithoutEnd, 4, "missing end-of-file record"},
      // the line of the last record, where the end-of-file record should follow
      {"no end-of-file record, blank lines after", blinkWithoutEnd + "\r\n\r\n", 4,
       "missing end-of-file record"},
      {"empty file", "", 1, "missing end-of-file record"},
      {"a record after the end-of-file record", blink + ":0100000011EE\r\n", 6,
       "data after end-of-file record"},
      {"blank lines are counted", "\n\r\n:0100000011ED\n", 3, "bad checksum"},
      // 16 bytes from 0x7F8: the ninth is the first outside
      {"data past the end of the image", ":1007F80000000000000000000000000000000000F1\n", 1,
       "data outside the 2 KB flash image at address 0x0800"},
      {"segment address beyond the image", ":020000021000EC\n:0100000011EE\n", 2,
       "data outside the 2 KB flash image at address 0x10000"},
      // avr-objcopy -O ihex without -j: the EEPROM section at 0x810000
      {"EEPROM section left in",
       ":0200000000C03E\r\n:02000004008179\r\n:03000000010203F7\r\n:00000001FF\r\n", 3,
       "data outside the 2 KB flash image at address 0x810000 (EEPROM, fuse or signature "
       "section: leave it out with avr-objcopy -j .text -j .data)"},
  };
  for (const BadCase& c : cases) {
    Bytes image(kImageBytes, 0);
    const std::optional<IntelHexError> error = ParseIntelHex(AsBytes(c.text), image);
    // Stops the test when the text was accepted, since the lines below read through the optional.
    ASSERT_TRUE(error.has_value()) << c.what;
    EXPECT_EQ(error->line, c.line) << c.what;
    EXPECT_EQ(error->message, c.message) << c.what;
  }
}

// A text with the extent it must report, which may lie past the 1024 bytes that are stored.
struct ExtentCase {
  const char* what;
  std::string text;
  uint64_t extent;
  Bytes expected;  // the 1 KB image
};

// With an extent to fill, data beyond the image is measured instead of refused, so that the
// caller can name both sizes; only a byte other than 0xFF counts.
TEST(IntelHexParse, MeasuresDataBeyondTheImage) {
  // The program is 52 bytes long, so the first half of the 2 KB image holds all of it.
  const Bytes blink = Bytes(BlinkImage().begin(), BlinkImage().begin() + 1024);
  // In the case of erased bytes beyond, 0x11 and 0x22 lie at 0x400 and 0x401, which makes the
  // extent 0x402; the two 0xFF bytes at 0x800 leave it there. In the last case, base 0x10000 plus
  // offset 0x20 holds one byte, so the extent is 0x10021.
  const ExtentCase cases[] = {
      {"the blink program", BlinkHex(), 52, blink},
      {"nothing but the end", ":00000001FF\n", 0, Bytes(1024, 0xFF)},
      {"trailing 0xFF bytes do not count", ":04000000AABBFFFF99\n:00000001FF\n", 2,
       ImageWith({{0, {0xAA, 0xBB}}}, 1024)},
      // 0x3FF is the last byte of the image, 0x400 the first beyond
      {"one byte beyond", ":0203FF001122C9\n:00000001FF\n", 0x401,
       ImageWith({{0x3FF, {0x11}}}, 1024)},
      {"erased bytes beyond", ":020400001122C7\n:02080000FFFFF8\n:00000001FF\n", 0x402,
       Bytes(1024, 0xFF)},
      {"a 2 KB read-back with an erased second half", FormatIntelHex(PaddedImage(blink), 2048), 52,
       blink},
      {"far beyond, through a linear address record",
       ":020000040001F9\n:01002000429D\n:00000001FF\n", 0x10021, Bytes(1024, 0xFF)},
  };
  for (const ExtentCase& c : cases) {
    Bytes image(1024, 0);
    // A value no case expects, so the parser must have set the extent, also where the answer is 0.
    uint64_t extent = 12345;
    EXPECT_EQ(ParseIntelHex(AsBytes(c.text), image, &extent), std::nullopt) << c.what;
    EXPECT_EQ(extent, c.extent) << c.what;
    EXPECT_EQ(image, c.expected) << c.what;
  }

  // The fuse, lock and signature sections stay refused.
  Bytes image(1024, 0);
  uint64_t extent = 0;
  const auto error =
      ParseIntelHex(AsBytes(":02000004008278\n:03000000010203F7\n:00000001FF\n"), image, &extent);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->line, 2u);
  EXPECT_EQ(error->message,
            "data outside the 1 KB flash image at address 0x820000 (EEPROM, fuse or signature "
            "section: leave it out with avr-objcopy -j .text -j .data)");
}

// A whole program's records: the flash at 0 and the EEPROM section at 0x810000. Each memory's
// window takes its own bytes and passes over the other's.
TEST(IntelHexParse, TakesTheMemoryOfItsWindowFromAWholeProgram) {
  // The flash has two bytes at 0 and 1, so its extent is 2. The EEPROM record lies at offset 2 of
  // base 0x810000, so its three bytes land at 2 to 4 of the image and the extent is 5, counted
  // from the window's base.
  const std::string text =
      ":0200000011EEFF\n:02000004008179\n:03000200010203F5\n:00000001FF\n";
  struct WindowCase {
    const char* what;
    uint64_t base;
    uint64_t extent;
    Bytes expected;
  };
  const std::vector<WindowCase> cases = {
      {"the flash", 0, 2, {0x11, 0xEE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"the EEPROM", 0x810000, 5, {0xFF, 0xFF, 0x01, 0x02, 0x03, 0xFF, 0xFF, 0xFF}},
  };
  for (const WindowCase& c : cases) {
    Bytes image(8, 0);
    uint64_t extent = 0;
    bool eepromSeen = false;
    const auto error = ParseIntelHex(AsBytes(text), image,
                                     tinyburn::IntelHexWindow{c.base, &extent, &eepromSeen});
    EXPECT_EQ(error, std::nullopt) << c.what;
    EXPECT_EQ(extent, c.extent) << c.what;
    EXPECT_EQ(image, c.expected) << c.what;
    // True for the flash window as well: the flag reports what the file holds, not what the window
    // took.
    EXPECT_TRUE(eepromSeen) << c.what;
  }
}

// A file cut short must never pass for a whole one. A cut inside a record leaves it malformed; a
// cut between records leaves the end-of-file record missing.
TEST(IntelHexParse, EveryCutBeforeTheEndOfFileRecordIsRefused) {
  const std::string text = BlinkHex();
  // The length up to the last checksum digit. The two cuts from there on lose only the final LF or
  // the whole CR LF, and both must still parse.
  const size_t complete = text.find(":00000001FF") + std::string(":00000001FF").size();
  for (size_t cut = 0; cut < text.size(); ++cut) {
    Bytes image(kImageBytes, 0);
    const std::optional<IntelHexError> error = ParseIntelHex(AsBytes(text.substr(0, cut)), image);
    if (cut < complete) {
      EXPECT_TRUE(error.has_value()) << "cut at " << cut;
    } else {
      EXPECT_EQ(error, std::nullopt) << "cut at " << cut;
      EXPECT_EQ(image, BlinkImage()) << "cut at " << cut;
    }
  }
}

// The image starts as 0x00, which differs from the erased value, so any byte the parser failed to
// erase would show.
TEST(IntelHexParse, ErasesTheWholeImageFirst) {
  Bytes image(kImageBytes, 0x00);
  ASSERT_EQ(ParseIntelHex(AsBytes(":0100000011EE\n:00000001FF\n"), image), std::nullopt);
  EXPECT_EQ(image, ImageWith({{0, {0x11}}}));
}

TEST(IntelHexErrorLine, NamesFileLineAndReason) {
  EXPECT_EQ(IntelHexErrorLine("image.hex", IntelHexError{12, "bad checksum"}),
            "image.hex:12: bad checksum");
}

// File content of any kind and whether it must be taken for HEX.
struct DetectCase {
  const char* what;
  Bytes content;
  bool hex;
};

// Detection looks at the shape alone, so several texts counted as HEX here would be refused by
// ParseIntelHex. The raw program that begins with 0x3A is told apart by its next byte, 0xC0, which
// is not printable text.
TEST(IntelHexDetect, TellsHexFromRawImages) {
  const DetectCase cases[] = {
      {"avr-objcopy output", AsBytes(BlinkHex()), true},
      {"lower case", AsBytes(Lower(BlinkHex())), true},
      {"only a valid first line, garbage after", AsBytes(":0100000011EE\nnot hex\n"), true},
      {"first line ended by a lone CR", AsBytes(":0100000011EE\r:00000001FF\r"), true},
      {"raw program", AsBytes(ReadFixture("blink.bin")), false},
      // rjmp 0x3A is the raw words 3A C0
      {"raw program starting with the byte ':'", {0x3A, 0xC0, 0xFF, 0xCF}, false},
      {"text with a control character", AsBytes(":00000001FF\n\x1b"), false},
      {"text with a byte above 0x7E", AsBytes(":00000001FF\n\x80"), false},
      {"text that starts with something else", AsBytes("x\n:00000001FF\n"), false},
      {"only blanks", AsBytes(" \r\n\t"), false},
      {"empty", {}, false},
      // The shape decides, so a broken first line is still HEX and gets its error.
      {"first record with a bad checksum", AsBytes(":0100000011EF\n:00000001FF\n"), true},
      {"first record with a bad character", AsBytes(":01000000G1EE\n:00000001FF\n"), true},
      {"first record with a wrong byte count", AsBytes(":0200000011EE\n:00000001FF\n"), true},
      {"a colon alone", AsBytes(":"), true},
      {"a blank line first", AsBytes("\n:00000001FF\n"), true},
      {"a blank before the first colon", AsBytes(" :00000001FF\n"), true},
      {"a tab and CR LF line ends", AsBytes("\t\r\n:00000001FF\r\n"), true},
  };
  for (const DetectCase& c : cases) {
    EXPECT_EQ(LooksLikeIntelHex(c.content), c.hex) << c.what;
  }
}

// Twenty bytes show a full record and a short one. The second starts at offset 0x10 and sums to
// 0xDA, so its checksum is 0x26. The blink program must come out identical to the file avr-objcopy
// wrote.
TEST(IntelHexFormat, WritesWhatAvrObjcopyWrites) {
  Bytes twenty(20);
  for (size_t i = 0; i < twenty.size(); ++i) twenty[i] = static_cast<uint8_t>(0x20 + i);
  EXPECT_EQ(FormatIntelHex(twenty, 20),
            ":10000000202122232425262728292A2B2C2D2E2F78\r\n"
            ":040010003031323326\r\n"
            ":00000001FF\r\n");
  const Bytes blink = AsBytes(ReadFixture("blink.bin"));
  EXPECT_EQ(FormatIntelHex(blink, static_cast<uint32_t>(blink.size())), BlinkHex());
  // the count, not the array, sets the length
  EXPECT_EQ(FormatIntelHex(BlinkImage(), static_cast<uint32_t>(blink.size())), BlinkHex());
  EXPECT_EQ(FormatIntelHex(twenty, 0), ":00000001FF\r\n");
}

TEST(IntelHexFormat, WritesAddressRecordsWhereAvrObjcopyDoes) {
  // a segment record at 64 KB
  Bytes image(0x10024);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + 3);
  const std::string text = FormatIntelHex(image, static_cast<uint32_t>(image.size()));
  const std::string expectedTail =
      ":10FFF000939AA1A8AFB6BDC4CBD2D9E0E7EEF5FC89\r\n"
      ":020000021000EC\r\n"
      ":10000000030A11181F262D343B424950575E656C78\r\n"
      ":10001000737A81888F969DA4ABB2B9C0C7CED5DC68\r\n"
      ":04002000E3EAF1F826\r\n"
      ":00000001FF\r\n";
  // Guards the subtraction below, which would wrap round if the text were shorter than the
  // expected tail.
  ASSERT_GE(text.size(), expectedTail.size());
  EXPECT_EQ(text.substr(text.size() - expectedTail.size()), expectedTail);
  Bytes back(image.size(), 0);
  EXPECT_EQ(ParseIntelHex(AsBytes(text), back), std::nullopt);
  EXPECT_EQ(back, image);

  // at 1 MB the segment base goes back to 0 and a linear record follows
  Bytes large(0x100010, 0x5A);
  const std::string largeText = FormatIntelHex(large, static_cast<uint32_t>(large.size()));
  EXPECT_NE(largeText.find(":020000020000FC\r\n:020000040010EA\r\n:100000005A5A"),
            std::string::npos);
  Bytes largeBack(large.size(), 0);
  EXPECT_EQ(ParseIntelHex(AsBytes(largeText), largeBack), std::nullopt);
  EXPECT_EQ(largeBack, large);
}

// Writes and reads back varied bytes, so a fault in either direction shows unless both share it;
// the tests against avr-objcopy's text cover that.
TEST(IntelHexFormat, ParsesBackToTheSameImage) {
  Bytes image(kImageBytes);
  // A fixed seed gives the same bytes on each run. The value is taken from bit 16 up because the
  // low bits of such a generator repeat after short periods.
  uint32_t seed = 12345;
  for (uint8_t& value : image) {
    seed = seed * 1103515245u + 12345u;
    value = static_cast<uint8_t>(seed >> 16);
  }
  // a whole ATtiny2313, a whole ATtiny13, a count that ends mid-record
  for (uint32_t count : {2048u, 1024u, 1023u, 17u}) {
    const std::string text = FormatIntelHex(image, count);
    EXPECT_TRUE(LooksLikeIntelHex(AsBytes(text))) << count;
    Bytes back(kImageBytes, 0);
    EXPECT_EQ(ParseIntelHex(AsBytes(text), back), std::nullopt) << count;
    EXPECT_EQ(back, PaddedImage(Bytes(image.begin(), image.begin() + count))) << count;
  }
}

}  // namespace
}  // namespace tinyburn
