// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/command_line.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "sim/chip_facts.h"
#include "sim/start_simulator.h"
#include "tests/support/run_program.h"
#include "tests/support/sim_run.h"

namespace {

using tinysim::Arguments;
using tinysim::ChipKind;
using tinysim::FaultKind;
using tinysim::ParseArguments;
using tinysim::Timing;
using Words = std::vector<std::string>;
using Bytes = std::vector<unsigned char>;

// Every field, so that an option that sets the wrong one shows.
void ExpectSame(const Arguments& got, const Arguments& want, const std::string& what) {
  // These are EXPECT checks, so one run reports all the fields that differ, and `what` names the
  // case. A field added to Config or Arguments needs a line here, or an option that wrongly
  // changes it would go unnoticed.
  EXPECT_EQ(got.config.chip, want.config.chip) << what;
  EXPECT_EQ(got.config.timing, want.config.timing) << what;
  EXPECT_EQ(got.config.latencyMs, want.config.latencyMs) << what;
  // The fault is compared member by member, so a right kind with a stray count or signature still
  // fails.
  EXPECT_EQ(got.config.fault.kind, want.config.fault.kind) << what;
  EXPECT_EQ(got.config.fault.count, want.config.fault.count) << what;
  EXPECT_EQ(got.config.fault.signature, want.config.fault.signature) << what;
  EXPECT_EQ(got.config.noiseSeed, want.config.noiseSeed) << what;
  EXPECT_EQ(got.config.flash, want.config.flash) << what;
  EXPECT_EQ(got.config.eeprom, want.config.eeprom) << what;
  EXPECT_EQ(got.config.lowFuse, want.config.lowFuse) << what;
  EXPECT_EQ(got.config.highFuse, want.config.highFuse) << what;
  EXPECT_EQ(got.config.lockBits, want.config.lockBits) << what;
  // No option sets this field, so the line checks that parsing leaves it at its default.
  EXPECT_EQ(got.config.eraseUs, want.config.eraseUs) << what;
  EXPECT_EQ(got.config.clockFittedKhz, want.config.clockFittedKhz) << what;
  EXPECT_EQ(got.config.tracePath, want.config.tracePath) << what;
  EXPECT_EQ(got.config.adapterElf, want.config.adapterElf) << what;
  EXPECT_EQ(got.config.bootMs, want.config.bootMs) << what;
  EXPECT_EQ(got.saveFlashPath, want.saveFlashPath) << what;
  EXPECT_EQ(got.saveEepromPath, want.saveEepromPath) << what;
  EXPECT_EQ(got.saveStatePath, want.saveStatePath) << what;
  EXPECT_EQ(got.command, want.command) << what;
  EXPECT_EQ(got.help, want.help) << what;
}

// A case lists words and a function that makes the expected changes to a default Arguments.
// Because the whole result is compared, a case also proves that the options it does not mention
// stayed as they were.
TEST(TinysimCommandLine, TakesEachOptionIntoItsPlace) {
  tbtest::TempDir dir;
  // Shorter than any memory it is loaded into below, so the cases that use it show how the rest of
  // the memory is filled.
  tbtest::WriteFileBytes(dir.File("three.bin"), {0x12, 0x34, 0x56});
  // Exactly the size of the ATtiny13's flash, the largest that passes: the loader refuses only an
  // extent above it. The next file does the same for the ATtiny2313's 2048 bytes.
  tbtest::WriteFileBytes(dir.File("t13-full.bin"), Bytes(1024, 0xA5));
  tbtest::WriteFileBytes(dir.File("t2313-full.bin"), Bytes(2048, 0x5A));
  tbtest::WriteFileBytes(dir.File("empty.bin"), {});
  struct Case {
    const char* what;
    Words words;
    // A function rather than a ready Arguments, so that a case states only what differs from the
    // defaults.
    std::function<void(Arguments&)> expect;  // applied to the defaults
  };
  // Several lambdas set nothing but the chip although their words name more options. There the
  // value given equals the default, as with instant timing or a latency of 0, and the case shows
  // that it is accepted.
  const Case cases[] = {
      {"the chip alone leaves every default",
       {"--chip", "t13"},
       [](Arguments& a) { a.config.chip = ChipKind::kTiny13; }},
      {"the other chip",
       {"--chip", "t2313"},
       [](Arguments& a) { a.config.chip = ChipKind::kTiny2313; }},
      {"a clock on the socket",
       {"--chip", "t85", "--clock-fitted", "20000"},
       [](Arguments& a) {
         // 20000 is the highest clock accepted; 20001 is among the refused cases further down.
         a.config.chip = ChipKind::kTiny85;
         a.config.clockFittedKhz = 20000;
       }},
      {"the value after '='",
       {"--chip=t13", "--latency=7"},
       [](Arguments& a) {
         // Both options use the '=' form here, which must give the same result as a value in a
         // word of its own.
         a.config.chip = ChipKind::kTiny13;
         a.config.latencyMs = 7;
       }},
      {"the last of an option given twice",
       {"--chip", "t2313", "--chip", "t13"},
       [](Arguments& a) { a.config.chip = ChipKind::kTiny13; }},
      {"wire timing",
       {"--chip", "t13", "--timing", "wire"},
       [](Arguments& a) {
         a.config.chip = ChipKind::kTiny13;
         a.config.timing = Timing::kWire;
       }},
      {"instant timing",
       {"--chip", "t13", "--timing", "instant"},
       [](Arguments& a) { a.config.chip = ChipKind::kTiny13; }},
      {"the longest latency and boot",
       {"--chip", "t13", "--latency", "10000", "--boot-ms", "60000"},
       [](Arguments& a) {
         // Both values are the limits themselves, which are inclusive. The refusal test tries
         // 10001 and 60001.
         a.config.chip = ChipKind::kTiny13;
         a.config.latencyMs = 10000;
         a.config.bootMs = 60000;
       }},
      {"no latency, no boot",
       {"--chip", "t13", "--latency", "0", "--boot-ms", "0"},
       [](Arguments& a) { a.config.chip = ChipKind::kTiny13; }},
      {"a fault with a count",
       {"--chip", "t13", "--fault", "drop=25"},
       [](Arguments& a) {
         // The number after "drop=" goes to the fault's count, and the signature stays empty.
         a.config.chip = ChipKind::kTiny13;
         a.config.fault = {FaultKind::kDropAfter, 25, {}};
       }},
      {"a fault with a signature",
       {"--chip", "t13", "--fault=signature=1E,90,0A"},
       [](Arguments& a) {
         // The word holds two '=' signs. Only the first separates option and value, so the fault
         // parser still sees "signature=1E,90,0A" whole. The count stays 0.
         a.config.chip = ChipKind::kTiny13;
         a.config.fault = {FaultKind::kSignature, 0, {0x1E, 0x90, 0x0A}};
       }},
      {"the largest seed",
       {"--chip", "t13", "--seed", "18446744073709551615"},
       [](Arguments& a) {
         a.config.chip = ChipKind::kTiny13;
         // This is 2^64 - 1, the top of uint64_t. It does not fit a signed 64-bit integer, hence
         // the u suffix. One more is refused in the test of messages.
         a.config.noiseSeed = 18446744073709551615u;
       }},
      {"the flash file, as short as it is",
       {"--chip", "t13", "--flash", dir.File("three.bin")},
       [](Arguments& a) {
         a.config.chip = ChipKind::kTiny13;
         a.config.flash = tbtest::Whole(ChipKind::kTiny13, {0x12, 0x34, 0x56});
       }},
      {"an empty flash file",
       {"--chip", "t13", "--flash", dir.File("empty.bin")},
       [](Arguments& a) {
         // An empty file is no fault: the first read gives 0 bytes, and the empty content is
         // decoded like any other.
         a.config.chip = ChipKind::kTiny13;
         a.config.flash = tbtest::Whole(ChipKind::kTiny13, {});
       }},
      {"a flash file as large as the flash",
       {"--chip", "t13", "--flash", dir.File("t13-full.bin")},
       [](Arguments& a) {
         // Compared with a plain vector, since a file that fills the flash leaves nothing to pad.
         a.config.chip = ChipKind::kTiny13;
         a.config.flash = std::vector<uint8_t>(1024, 0xA5);
       }},
      // The size is the chip's given after the file.
      {"a flash file as large as the larger flash",
       {"--flash", dir.File("t2313-full.bin"), "--chip", "t2313"},
       [](Arguments& a) { a.config.flash = std::vector<uint8_t>(2048, 0x5A); }},
      // The EEPROM's size is the chip's, given after the file, and its file is not the flash.
      {"the EEPROM file, as short as it is",
       {"--eeprom", dir.File("three.bin"), "--chip", "t85"},
       [](Arguments& a) {
         a.config.chip = ChipKind::kTiny85;
         // The three bytes of the file come first, and the resize below fills the rest of the
         // ATtiny85's 512 bytes with 0xFF. The expected flash stays at its default, so EEPROM data
         // put there by mistake would show.
         a.config.eeprom = {0x12, 0x34, 0x56};
         a.config.eeprom.resize(512, 0xFF);
       }},
      {"the files written at the end",
       {"--chip", "t13", "--save-flash", dir.File("saved.bin"), "--trace", dir.File("trace.txt"),
        "--save-state", dir.File("state.txt"), "--save-eeprom", dir.File("eeprom.bin")},
       [&](Arguments& a) {
         // The four paths differ and are given in another order than they are checked, so an
         // option that stored its path in a neighbour's field would fail. None of the files exists
         // beforehand; parsing creates each one briefly and removes it.
         a.config.chip = ChipKind::kTiny13;
         a.saveEepromPath = dir.File("eeprom.bin");
         a.saveFlashPath = dir.File("saved.bin");
         a.config.tracePath = dir.File("trace.txt");
         a.saveStatePath = dir.File("state.txt");
       }},
      {"fuses and lock",
       {"--chip", "t13", "--fuses", "7a,fb", "--lock", "fc"},
       [](Arguments& a) {
         // Three different values, so that a swap of low fuse, high fuse and lock cannot pass.
         a.config.chip = ChipKind::kTiny13;
         a.config.lowFuse = 0x7A;
         a.config.highFuse = 0xFB;
         a.config.lockBits = 0xFC;
       }},
      // As other tools write them, and as short as they can be.
      {"fuses and lock with 0x, in capitals, one digit",
       {"--chip", "t13", "--fuses=0x6A,F", "--lock=0X0"},
       [](Arguments& a) {
         // The prefix is dropped in either case, 0x or 0X. The single digit F is the value 0x0F,
         // not 0xF0, and a lone 0 gives 0x00.
         a.config.chip = ChipKind::kTiny13;
         a.config.lowFuse = 0x6A;
         a.config.highFuse = 0x0F;
         a.config.lockBits = 0x00;
       }},
      // What follows '--' is the command's, options and all.
      {"the command",
       {"--chip", "t13", "--", "prog", "--chip", "x", "--", "{tty}"},
       [](Arguments& a) {
         // The chip comes from the words before the first "--". Had the later "--chip x" been read
         // as an option, the result would be an unknown chip.
         a.config.chip = ChipKind::kTiny13;
         // The second "--" stays in the command, and so does {tty}: it is replaced later, by
         // CommandForTty.
         a.command = {"prog", "--chip", "x", "--", "{tty}"};
       }},
      {"help", {"--help"}, [](Arguments& a) { a.help = true; }},
      {"help, short", {"-h"}, [](Arguments& a) { a.help = true; }},
      // Help ends the reading: what follows is not looked at.
      {"help before a fault", {"--help", "--chip", "x"}, [](Arguments& a) { a.help = true; }},
  };
  for (const Case& c : cases) {
    const tinysim::ParsedArguments parsed = ParseArguments(c.words);
    // A failed parse hands back default arguments, so the comparison below would fail as well; the
    // error text printed here tells why.
    EXPECT_EQ(parsed.error, "") << c.what;
    // Made anew for each case, so that changes from one do not leak into the next.
    Arguments want;
    c.expect(want);
    ExpectSame(parsed.arguments, want, c.what);
  }
}

// The flash a file gives is the one tinyburn would burn from it, whatever its format.
TEST(TinysimCommandLine, ReadsTheFlashFileInEachFormatTinyburnBurns) {
  // The files made here are derived from the fixtures, so the expected contents below can be the
  // fixtures' own raw images.
  tbtest::TempDir dir;
  // The format is told by the content, not by the name.
  const Bytes hex = tbtest::ReadFileBytes(tbtest::FixturePath("blink.hex"));
  tbtest::WriteFileBytes(dir.File("blink.txt"), hex);
  // Erased bytes past the end of the flash are no data.
  Bytes longErased = tbtest::ReadFileBytes(tbtest::FixturePath("blink.bin"));
  // Grows the program to 1030 bytes, six more than the ATtiny13 has. It must still load, which
  // holds only if the extent leaves out trailing 0xFF bytes; a file of 1025 zeros is refused in
  // the test of messages.
  longErased.resize(1030, 0xFF);
  tbtest::WriteFileBytes(dir.File("long-erased.bin"), longErased);
  struct Case {
    const char* chip;
    // Owns its text, because some paths are put together at run time; the two pointers beside it
    // refer to literals.
    std::string file;
    const char* expected;  // the raw image of the same program
  };
  // The same HEX file is loaded for two chips, so the result must follow the chip's size and not
  // the file. The ELF files are paired with the chip they were built for, as a wrong pairing is
  // refused by signature.
  const Case cases[] = {
      {"t13", tbtest::FixturePath("blink.bin"), "blink.bin"},
      {"t13", tbtest::FixturePath("blink.hex"), "blink.bin"},
      {"t2313", tbtest::FixturePath("blink.hex"), "blink.bin"},
      {"t13", dir.File("blink.txt"), "blink.bin"},
      {"t13", dir.File("long-erased.bin"), "blink.bin"},
      {"t13", tbtest::FixturePath("blink-elf-t13.elf"), "blink-elf-t13.bin"},
      {"t2313", tbtest::FixturePath("blink-elf-t2313.elf"), "blink-elf-t2313.bin"},
  };
  for (const Case& c : cases) {
    const tinysim::ParsedArguments parsed = ParseArguments({"--chip", c.chip, "--flash", c.file});
    // Ends the test at the first error: the arguments would then be defaults, and comparing their
    // flash would only add noise.
    ASSERT_EQ(parsed.error, "") << c.file;
    // Taken from the parsed result because the helper below needs a ChipKind, while the case holds
    // only the option's text.
    const ChipKind chip = parsed.arguments.config.chip;
    EXPECT_EQ(parsed.arguments.config.flash,
              tbtest::Whole(chip, tbtest::ReadFileBytes(tbtest::FixturePath(c.expected))))
        << c.chip << " " << c.file;
  }
}

// An EEPROM file as avr-objcopy writes a .eep (HEX from address 0), or raw, to the last byte.
TEST(TinysimCommandLine, ReadsTheEepromFileRawOrAsHex) {
  tbtest::TempDir dir;
  // The first record puts 11 22 33 44 at address 0. The second puts AA at 0x003F, which is 63, the
  // last byte of the ATtiny13's EEPROM. The third ends the file.
  const std::string eep = ":040000001122334452\n:01003F00AA16\n:00000001FF\n";
  tbtest::WriteFileBytes(dir.File("data.eep"), Bytes(eep.begin(), eep.end()));
  // Serves twice: as the contents of the raw file and as the result expected from both files. For
  // the HEX file, the 0xFF bytes from 4 to 62 show that a gap between records reads as erased.
  Bytes raw(64, 0xFF);
  raw[0] = 0x11;
  raw[1] = 0x22;
  raw[2] = 0x33;
  raw[3] = 0x44;
  raw[63] = 0xAA;
  tbtest::WriteFileBytes(dir.File("data.bin"), raw);
  for (const char* file : {"data.eep", "data.bin"}) {
    const tinysim::ParsedArguments parsed =
        ParseArguments({"--chip", "t13", "--eeprom", dir.File(file)});
    ASSERT_EQ(parsed.error, "") << file;
    EXPECT_EQ(parsed.arguments.config.eeprom, raw) << file;
    // Without --flash the flash vector stays empty, so the EEPROM file must not have been loaded
    // there.
    EXPECT_EQ(parsed.arguments.config.flash, Bytes{}) << file;
  }
}

// Messages are compared whole, since they are what the user sees. A change to a limit, a chip list
// or a wording in the parser has to be made here too.
TEST(TinysimCommandLine, RefusesEachFaultWithItsMessage) {
  tbtest::TempDir dir;
  // One byte more than the ATtiny13's flash. It is filled with 0x00 because trailing 0xFF bytes
  // would count as erased and the file would be accepted.
  tbtest::WriteFileBytes(dir.File("big.bin"), Bytes(1025, 0x00));
  // The same one byte too many for the ATtiny2313, which shows that the limit follows the chip.
  tbtest::WriteFileBytes(dir.File("t2313-big.bin"), Bytes(2049, 0x00));
  // One byte at the first address past the ATtiny13's flash.
  const std::string pastT13 = ":01040000AA51\n:00000001FF\n";
  tbtest::WriteFileBytes(dir.File("past-t13.hex"), Bytes(pastT13.begin(), pastT13.end()));
  const std::string badChecksum = ":1000000009C00EC00DC00CC00BC00AC009C008C09B\n:00000001FF\n";
  tbtest::WriteFileBytes(dir.File("checksum.hex"), Bytes(badChecksum.begin(), badChecksum.end()));
  // Two bytes that are not HEX text, under a name ending in .hex. The file is refused and not
  // taken as raw, so here the name does count.
  tbtest::WriteFileBytes(dir.File("raw.hex"), {0x09, 0xC0});
  // Carries the signature 1e 90 07, so giving it for the ATtiny2313 brings up the message about
  // the wrong chip.
  const std::string t13Elf = tbtest::FixturePath("blink-elf-t13.elf");
  // Used twice: as a flash file it is refused for the EEPROM section it holds, and as an EEPROM
  // file for being an ELF file at all.
  const std::string eepromElf = tbtest::FixturePath("blink-elf-eeprom-t13.elf");
  // 65 bytes, one more than the ATtiny13's EEPROM, and again zeros, so that the last one counts as
  // data.
  tbtest::WriteFileBytes(dir.File("t13-eeprom-big.bin"), Bytes(65, 0x00));
  // One byte at the first address past the ATtiny13's EEPROM.
  const std::string pastEeprom = ":01004000AA15\n:00000001FF\n";
  tbtest::WriteFileBytes(dir.File("past.eep"), Bytes(pastEeprom.begin(), pastEeprom.end()));
  struct Case {
    Words words;
    std::string message;
  };
  // The cases run from faults in single words to faults in files, much as Parse finds them. The
  // file cases need a valid chip, because files are opened only after all words are read. Texts
  // such as "Is a directory" come from strerror, so these cases depend on the system's wording.
  // /dev/zero has no end, and that its case finishes at all shows that reading stops past the
  // limit.
  const Case cases[] = {
      {{"--chip", "x"}, "unknown chip 'x' (use t13, t2313, t25, t45, t85, t24, t44, t84 or t4313)"},
      {{"--chip="}, "unknown chip '' (use t13, t2313, t25, t45, t85, t24, t44, t84 or t4313)"},
      {{}, "no chip given (use --chip t13, t2313, t25, t45, t85, t24, t44, t84 or t4313)"},
      {{"--timing", "wire"},
       "no chip given (use --chip t13, t2313, t25, t45, t85, t24, t44, t84 or t4313)"},
      {{"--chip"}, "option '--chip' needs a value"},
      {{"--chip", "t13", "--fault"}, "option '--fault' needs a value"},
      {{"--chip", "t13", "--bogus"}, "unknown option '--bogus'"},
      {{"--chip", "t13", "--bogus=1"}, "unknown option '--bogus'"},
      // Help takes no value.
      {{"--help=yes"}, "unknown option '--help'"},
      {{"--chip", "t13", "stray"}, "unexpected argument 'stray' (a command goes after '--')"},
      {{"--chip", "t13", "-c"}, "unexpected argument '-c' (a command goes after '--')"},
      {{"--chip", "t13", "--"}, "no command after '--'"},
      // The first fault is the one reported.
      {{"--chip", "x", "--bogus"},
       "unknown chip 'x' (use t13, t2313, t25, t45, t85, t24, t44, t84 or t4313)"},
      {{"--chip", "t13", "--timing", "fast"}, "unknown timing 'fast' (use instant or wire)"},
      {{"--chip", "t13", "--latency", "-5"},
       "bad number '-5' for --latency (milliseconds, 0 to 10000)"},
      {{"--chip", "t13", "--latency", "10001"},
       "bad number '10001' for --latency (milliseconds, 0 to 10000)"},
      {{"--chip", "t13", "--latency", ""},
       "bad number '' for --latency (milliseconds, 0 to 10000)"},
      {{"--chip", "t13", "--boot-ms", "1s"},
       "bad number '1s' for --boot-ms (milliseconds, 0 to 60000)"},
      {{"--chip", "t13", "--boot-ms", "60001"},
       "bad number '60001' for --boot-ms (milliseconds, 0 to 60000)"},
      {{"--chip", "t13", "--seed", "12x"}, "bad number '12x' for --seed"},
      {{"--chip", "t13", "--clock-fitted", "0"},
       "bad number '0' for --clock-fitted (kHz, 1 to 20000)"},
      {{"--chip", "t13", "--clock-fitted", "20001"},
       "bad number '20001' for --clock-fitted (kHz, 1 to 20000)"},
      {{"--chip", "t13", "--clock-fitted", "8MHz"},
       "bad number '8MHz' for --clock-fitted (kHz, 1 to 20000)"},
      {{"--chip", "t13", "--seed", "18446744073709551616"},
       "bad number '18446744073709551616' for --seed"},
      {{"--chip", "t13", "--fault", "drop=x"},
       "unknown fault 'drop=x' (use silent, echo, double, split, busy, signature=1E,90,0A, "
       "notarget, drop=N, slow, flip=N or reset=N)"},
      {{"--chip", "t13", "--fuses", "6a"},
       "bad fuses '6a' for --fuses (LOW,HIGH in hex, as 6a,ff)"},
      {{"--chip", "t13", "--fuses", "6a,"},
       "bad fuses '6a,' for --fuses (LOW,HIGH in hex, as 6a,ff)"},
      {{"--chip", "t13", "--fuses", ",ff"},
       "bad fuses ',ff' for --fuses (LOW,HIGH in hex, as 6a,ff)"},
      {{"--chip", "t13", "--fuses", "6a,ff,ff"},
       "bad fuses '6a,ff,ff' for --fuses (LOW,HIGH in hex, as 6a,ff)"},
      {{"--chip", "t13", "--fuses", "16a,ff"},
       "bad fuses '16a,ff' for --fuses (LOW,HIGH in hex, as 6a,ff)"},
      {{"--chip", "t13", "--fuses", "6a,0x"},
       "bad fuses '6a,0x' for --fuses (LOW,HIGH in hex, as 6a,ff)"},
      {{"--chip", "t13", "--fuses", "6a;ff"},
       "bad fuses '6a;ff' for --fuses (LOW,HIGH in hex, as 6a,ff)"},
      {{"--chip", "t13", "--lock", "100"}, "bad lock byte '100' for --lock (in hex, as ff)"},
      {{"--chip", "t13", "--lock", "-1"}, "bad lock byte '-1' for --lock (in hex, as ff)"},
      {{"--chip", "t13", "--lock", ""}, "bad lock byte '' for --lock (in hex, as ff)"},
      {{"--chip", "t13", "--lock", "0x"}, "bad lock byte '0x' for --lock (in hex, as ff)"},
      {{"--chip", "t13", "--flash", dir.File("missing.bin")},
       "cannot read flash file '" + dir.File("missing.bin") + "': No such file or directory"},
      {{"--chip", "t13", "--flash", dir.path()},
       "cannot read flash file '" + dir.path() + "': Is a directory"},
      // An endless file is not read to its end.
      {{"--chip", "t13", "--flash", "/dev/zero"},
       "flash file '/dev/zero' has more than the 1024 bytes of the chip's flash"},
      {{"--flash", dir.File("big.bin"), "--chip", "t13"},
       "flash file '" + dir.File("big.bin") +
           "' has 1025 bytes, more than the 1024 bytes of the chip's flash"},
      {{"--chip", "t2313", "--flash", dir.File("t2313-big.bin")},
       "flash file '" + dir.File("t2313-big.bin") +
           "' has 2049 bytes, more than the 2048 bytes of the chip's flash"},
      {{"--chip", "t13", "--flash", dir.File("past-t13.hex")},
       "flash file '" + dir.File("past-t13.hex") +
           "' has 1025 bytes, more than the 1024 bytes of the chip's flash"},
      {{"--chip", "t13", "--flash", dir.File("checksum.hex")},
       "bad flash file: " + dir.File("checksum.hex") + ":1: bad checksum"},
      {{"--chip", "t13", "--flash", dir.File("raw.hex")},
       "bad flash file: not an Intel HEX file: " + dir.File("raw.hex")},
      {{"--chip", "t2313", "--flash", t13Elf},
       "flash file '" + t13Elf +
           "' was built for the chip with signature 1e 90 07, not the ATtiny2313 (1e 91 0a)"},
      {{"--chip", "t13", "--flash", eepromElf},
       "bad flash file: " + eepromElf +
           ": EEPROM section at address 0x810000 (the EEPROM is not written: leave it out with "
           "avr-objcopy -R .eeprom)"},
      {{"--chip", "t13", "--save-flash", dir.File("no/such/dir/x.bin")},
       "cannot write flash file '" + dir.File("no/such/dir/x.bin") +
           "': No such file or directory"},
      {{"--chip", "t13", "--eeprom", dir.File("missing.eep")},
       "cannot read EEPROM file '" + dir.File("missing.eep") + "': No such file or directory"},
      {{"--chip", "t13", "--eeprom", dir.File("t13-eeprom-big.bin")},
       "EEPROM file '" + dir.File("t13-eeprom-big.bin") +
           "' has 65 bytes, more than the 64 bytes of the chip's EEPROM"},
      {{"--chip", "t13", "--eeprom", dir.File("past.eep")},
       "EEPROM file '" + dir.File("past.eep") +
           "' has 65 bytes, more than the 64 bytes of the chip's EEPROM"},
      {{"--chip", "t13", "--eeprom", dir.File("checksum.hex")},
       "bad EEPROM file: " + dir.File("checksum.hex") + ":1: bad checksum"},
      {{"--chip", "t13", "--eeprom", eepromElf},
       "EEPROM file '" + eepromElf +
           "' is an ELF file: give its .eeprom section as Intel HEX or raw"},
      {{"--chip", "t13", "--save-eeprom", dir.path()},
       "cannot write EEPROM file '" + dir.path() + "': Is a directory"},
      {{"--chip", "t13", "--trace", dir.path()},
       "cannot write trace file '" + dir.path() + "': Is a directory"},
      {{"--chip", "t13", "--save-state", dir.path()},
       "cannot write state file '" + dir.path() + "': Is a directory"},
  };
  for (const Case& c : cases) {
    const tinysim::ParsedArguments parsed = ParseArguments(c.words);
    // The expected message also tells which case failed, as the cases carry no names.
    EXPECT_EQ(parsed.error, c.message);
  }
}

// What --adapter allows depends on whether this build can run firmware at all.
TEST(TinysimCommandLine, TakesAnAdapterOnlyWhereFirmwareCanRunAndWithoutAnAnswerFault) {
  // The file a.elf need not exist: parsing only stores its path.
  const tinysim::ParsedArguments plain = ParseArguments({"--chip", "t13", "--adapter", "a.elf"});
  // The fault comes after --adapter here. The pair is still caught, because it is checked once all
  // words are read.
  const tinysim::ParsedArguments withFault =
      ParseArguments({"--chip", "t13", "--adapter=a.elf", "--fault", "double"});
  // Losing bytes on the line does not depend on who answers, so this fault stays allowed with
  // firmware.
  const tinysim::ParsedArguments withLineFault =
      ParseArguments({"--chip", "t13", "--adapter=a.elf", "--fault", "drop=3"});
  // In a build without firmware support all three fail the same way. The refusal comes while
  // --adapter itself is read, before the check of adapter and fault together.
  if (!tinysim::CanRunAdapterFirmware()) {
    // Goes over pointers, so that the results are not copied into the list.
    for (const auto* parsed : {&plain, &withFault, &withLineFault}) {
      EXPECT_EQ(parsed->error, "--adapter needs a tinysim built with simavr");
    }
    // The checks below hold only where firmware can run.
    return;
  }
  EXPECT_EQ(plain.error, "");
  EXPECT_EQ(plain.arguments.config.adapterElf, "a.elf");
  // The message names the fault in the same spelling the option takes.
  EXPECT_EQ(withFault.error,
            "the fault double cannot be used with --adapter: the firmware decides its answers");
  EXPECT_EQ(withLineFault.error, "");
  EXPECT_EQ(withLineFault.arguments.config.fault.kind, FaultKind::kDropAfter);
}

// Trying a file that is written only at the end changes nothing there.
TEST(TinysimCommandLine, TriesTheFilesWrittenAtTheEndAndLeavesThemAsTheyWere) {
  tbtest::TempDir dir;
  // Stands for a result saved by an earlier run. It would come back empty if the trial opened the
  // file with truncation.
  tbtest::WriteFileBytes(dir.File("kept.bin"), {0x01, 0x02});
  // One path exists and the other does not, which covers both ways the trial can go: leave the
  // file, or remove the one it made.
  const tinysim::ParsedArguments parsed = ParseArguments(
      {"--chip", "t13", "--save-flash", dir.File("kept.bin"), "--trace", dir.File("new.txt")});
  EXPECT_EQ(parsed.error, "");
  // The extra parentheses keep the macro from taking the comma inside the braces as one between
  // its arguments.
  EXPECT_EQ(tbtest::ReadFileBytes(dir.File("kept.bin")), (Bytes{0x01, 0x02}));
  // access gives 0 for a file that is there, so any other value means the trial cleaned up after
  // itself.
  EXPECT_NE(access(dir.File("new.txt").c_str(), F_OK), 0) << "the tried file was left behind";
}

TEST(TinysimCommandLine, PutsTheTtyForEveryPlaceholder) {
  struct Case {
    const char* what;
    Words command;
    Words expected;
  };
  // The second case needs the search to go on after a replacement. In the third, half a
  // placeholder and one in capitals stay as they are, since only the exact text counts.
  const Case cases[] = {
      {"alone and inside a word",
       {"prog", "{tty}", "-c{tty}"},
       {"prog", "/dev/pts/4", "-c/dev/pts/4"}},
      {"twice in a word", {"{tty}:{tty}"}, {"/dev/pts/4:/dev/pts/4"}},
      {"nothing to replace", {"prog", "{tty", "tty}", "{TTY}"}, {"prog", "{tty", "tty}", "{TTY}"}},
  };
  for (const Case& c : cases) {
    // The expected words are compared as a list, so their number and order must be kept too.
    EXPECT_EQ(tinysim::CommandForTty(c.command, "/dev/pts/4"), c.expected) << c.what;
  }
  // A path that holds the placeholder itself is put in once, not again and again.
  EXPECT_EQ(tinysim::CommandForTty({"{tty}{tty}"}, "/x/{tty}"), (Words{"/x/{tty}/x/{tty}"}));
}

// Guards the usage text against falling behind the options. The list below is kept by hand, so a
// new option has to be added to it as well as to the text.
TEST(TinysimCommandLine, UsageNamesEveryOption) {
  const std::string usage = tinysim::kUsage;
  // Starting the search at position 0 makes rfind a test of the beginning only.
  EXPECT_EQ(usage.rfind("usage: tinysim --chip CHIP", 0), 0u);
  for (const char* option :
       {"--chip", "--clock-fitted", "--flash", "--save-flash", "--timing", "--latency", "--fault",
        "--boot-ms", "--trace", "--seed", "--adapter", "--help", "--fuses", "--lock",
        "--save-state", "--eeprom", "--save-eeprom"}) {
    // The line break and two spaces match only the list of options, not the summary at the top,
    // where names follow a bracket. The space after the name keeps one option from passing as the
    // start of a longer one.
    EXPECT_NE(usage.find(std::string("\n  ") + option + " "), std::string::npos) << option;
  }
  // Every chip the simulator plays is listed, each as a word of its own.
  for (const tinysim::ChipFacts& chip : tinysim::AllChips()) {
    // The leading space keeps a name from matching inside a longer word.
    const std::string name = std::string(" ") + chip.option;
    // In the list a name is followed by a comma or, at the end of a line, by a line break: t13 is
    // found the first way, t84 and t4313 the second. A chip added to AllChips but not to the text
    // fails here.
    EXPECT_TRUE(usage.find(name + ",") != std::string::npos ||
                usage.find(name + "\n") != std::string::npos)
        << chip.option;
  }
}

}  // namespace
