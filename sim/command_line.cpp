// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/command_line.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>

#include "chip/elf_image.h"
#include "chip/image_file.h"
#include "sim/chip_facts.h"
#include "sim/line_faults.h"
#include "sim/start_simulator.h"

namespace tinysim {

// Turns the program's words into an Arguments or a single error text before anything is simulated.
// ParseArguments calls Parse, which reads the options from left to right and, once the chip is
// known, loads the memory files against that chip's sizes and tries the output paths. A fault
// found on the way is thrown and ends up as the text in ParsedArguments::error. CommandForTty is a
// separate, later step, since it needs the terminal's path.
const char* const kUsage =
    "usage: tinysim --chip CHIP [--clock-fitted KHZ] [--flash FILE] [--eeprom FILE]\n"
    "               [--fuses LOW,HIGH] [--lock VALUE] [--save-flash FILE]\n"
    "               [--save-eeprom FILE] [--save-state FILE]\n"
    "               [--timing instant|wire] [--latency MS] [--fault NAME[=ARG]]\n"
    "               [--boot-ms MS] [--trace FILE] [--seed N] [--adapter FILE.elf]\n"
    "               [-- COMMAND ARG...]\n"
    "\n"
    "Simulates the programming adapter and its target chip on a pseudo-terminal.\n"
    "With a command, runs it with every {tty} in its arguments replaced by the\n"
    "terminal's path and exits with its status; without one, prints the path and\n"
    "serves until interrupted.\n"
    "\n"
    "  --chip CHIP           the target chip: t13, t2313, t25, t45, t85, t24, t44, t84\n"
    "                        or t4313\n"
    "  --clock-fitted KHZ    an external clock or crystal of KHZ kHz is on the socket\n"
    "                        (without it, a chip whose fuses select one has no clock)\n"
    "  --flash FILE          initial flash contents: Intel HEX, ELF, or raw from\n"
    "                        address 0\n"
    "  --eeprom FILE         initial EEPROM contents: Intel HEX or raw from address 0\n"
    "  --fuses LOW,HIGH      initial fuse bytes in hex (default: the factory values)\n"
    "  --lock VALUE          initial lock byte in hex (default: ff, unlocked)\n"
    "  --save-flash FILE     write the whole final flash there, raw\n"
    "  --save-eeprom FILE    write the whole final EEPROM there, raw\n"
    "  --save-state FILE     write the final flash, EEPROM, fuses and lock there as\n"
    "                        text\n"
    "  --timing instant|wire answer at once (default), or at 115200 baud 8N2\n"
    "  --latency MS          hold answers and send them in batches every MS\n"
    "  --fault NAME[=ARG]    silent, echo, double, split, busy, signature=1E,90,0A,\n"
    "                        notarget, drop=N, slow, flip=N, reset=N\n"
    "  --boot-ms MS          a board that resets when its tty is opened: what the\n"
    "                        host sends in the first MS ms after an open is lost\n"
    "  --trace FILE          write a readable trace of the run there\n"
    "  --seed N              seed of the noise in the answer bits the host ignores\n"
    "  --adapter FILE.elf    run this adapter firmware on a simulated ATmega328P\n"
    "                        instead of the built-in adapter\n"
    "  --help                show this text\n";

namespace {

// Both limits are inclusive and appear in the message Milliseconds builds, so changing one changes
// a text the tests compare.
constexpr uint32_t kMaxLatencyMs = 10000;
constexpr uint32_t kMaxBootMs = 60000;
// The fastest clock these chips run on.
constexpr uint32_t kMaxClockKhz = 20000;
// Parse leaves this text alone in the command's words; CommandForTty replaces it. The usage text
// spells it out on its own, so the two must change together.
constexpr const char* kTtyPlaceholder = "{tty}";

// Carries a finished message for the user. Its base leads to std::exception, which is what the
// handler in ParseArguments catches.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A space goes before all bytes but the first, so the signature bytes 0x1E, 0x90, 0x07 read "1e 90
// 07".
std::string HexBytes(std::span<const uint8_t> bytes) {
  std::string text;
  for (const uint8_t byte : bytes) text += (text.empty() ? "" : " ") + HexText(byte);
  return text;
}

// The whole file, or of a longer one a little more than the loader takes, so that an endless
// file (a device, a pipe that never ends) is refused instead of read forever.
std::vector<uint8_t> ReadWholeFile(const std::string& path, const std::string& what) {
  // Takes the error number as an argument because closing the file may change errno before the
  // message is built.
  const auto cannotRead = [&](int error) {
    return UsageError("cannot read " + what + " '" + path + "': " + std::strerror(error));
  };
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw cannotRead(errno);
  std::vector<uint8_t> bytes;
  constexpr size_t kChunk = 64 * 1024;
  // The size is tested before a read, so the result passes the limit by at most one chunk. Callers
  // recognise a file that is too long by a size above the limit, whether or not its end was
  // reached.
  while (bytes.size() <= tinyburn::kImageFileLimitBytes) {
    const size_t start = bytes.size();
    // Grown by a full chunk, then cut back to what arrived: if the first read gives 100 bytes, the
    // size goes 0, 65536, 100.
    bytes.resize(start + kChunk);
    const ssize_t got = read(fd, bytes.data() + start, kChunk);
    // A failed read gives -1, which as a size_t would be huge; max makes it 0, so the unused chunk
    // is dropped.
    bytes.resize(start + static_cast<size_t>(std::max<ssize_t>(got, 0)));
    // A short read, as from a pipe, is not the end of the file, and an interrupted one lost
    // nothing. Only a read of 0 bytes ends the file.
    if (got > 0 || (got < 0 && errno == EINTR)) continue;
    if (got == 0) break;
    const int error = errno;
    close(fd);
    throw cannotRead(error);
  }
  close(fd);
  return bytes;
}

// The flash a file gives, in any format tinyburn burns, for the chip it must fit.
std::vector<uint8_t> ReadFlashFile(const std::string& path, ChipKind chip) {
  const ChipFacts& facts = FactsOf(chip);
  const std::vector<uint8_t> content = ReadWholeFile(path, "flash file");
  const std::string tooLarge =
      " than the " + std::to_string(facts.flashBytes) + " bytes of the chip's flash";
  // Tested before decoding, because content this long may be cut short. Its full length is
  // unknown, so the message gives no count.
  if (content.size() > tinyburn::kImageFileLimitBytes) {
    throw UsageError("flash file '" + path + "' has more" + tooLarge);
  }
  std::vector<uint8_t> flash(facts.flashBytes);
  tinyburn::ImageFacts image;
  // A returned text means the file was refused. Data past the end of the chip is not refused here
  // but shows in the extent: one byte at 0x0400 makes it 1025 on a chip with 1024 bytes.
  if (const auto why = tinyburn::DecodeImage(path, content, flash, image)) {
    throw UsageError("bad flash file: " + *why);
  }
  // The simulated chip starts from one file per memory.
  if (image.otherMemoryData && tinyburn::LooksLikeElf(content)) {
    throw UsageError("bad flash file: " + path +
                     ": EEPROM section at address 0x810000 (the EEPROM is not written: leave it "
                     "out with avr-objcopy -R .eeprom)");
  }
  // A file that names no signature skips this check. It stands before the size check, so a program
  // built for a larger chip is reported as one for the wrong chip.
  if (image.signature && *image.signature != facts.signature) {
    throw UsageError("flash file '" + path + "' was built for the chip with signature " +
                     HexBytes(*image.signature) + ", not the " + facts.name + " (" +
                     HexBytes(facts.signature) + ")");
  }
  // Compares how far the data reaches, not the file's length: HEX text is longer than the bytes it
  // describes, and erased bytes at the end of a raw file do not count.
  if (image.extent > facts.flashBytes) {
    throw UsageError("flash file '" + path + "' has " + std::to_string(image.extent) +
                     " bytes, more" + tooLarge);
  }
  return flash;
}

// The EEPROM a file gives, raw or Intel HEX with its records from address 0 (a .eep file).
std::vector<uint8_t> ReadEepromFile(const std::string& path, ChipKind chip) {
  const ChipFacts& facts = FactsOf(chip);
  const std::vector<uint8_t> content = ReadWholeFile(path, "EEPROM file");
  const std::string tooLarge =
      " than the " + std::to_string(facts.eepromBytes) + " bytes of the chip's EEPROM";
  if (content.size() > tinyburn::kImageFileLimitBytes) {
    throw UsageError("EEPROM file '" + path + "' has more" + tooLarge);
  }
  // The image loader takes an ELF file's flash only.
  if (tinyburn::LooksLikeElf(content)) {
    throw UsageError("EEPROM file '" + path +
                     "' is an ELF file: give its .eeprom section as Intel HEX or raw");
  }
  // These zeros are not what a short file ends with: the tests expect 0xFF after its data, and
  // DecodeImage is the one step that can put it there.
  std::vector<uint8_t> eeprom(facts.eepromBytes);
  tinyburn::ImageFacts image;
  if (const auto why = tinyburn::DecodeImage(path, content, eeprom, image)) {
    throw UsageError("bad EEPROM file: " + *why);
  }
  if (image.extent > facts.eepromBytes) {
    throw UsageError("EEPROM file '" + path + "' has " + std::to_string(image.extent) +
                     " bytes, more" + tooLarge);
  }
  return eeprom;
}

// "6a" or "0x6A": one byte in hex.
std::optional<uint8_t> ParseHexByte(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  // Counted after the prefix is gone, so 0x6A passes and 100 does not. A bare 0x leaves an empty
  // text, for which ParseNumber gives no value.
  if (text.size() > 2) return std::nullopt;
  return ParseNumber<uint8_t>(text, 16);
}

// A file that is written only at the end is tried at the start, so that a long run is not
// lost to a mistyped path.
void CheckWritable(const std::string& path, const char* what) {
  if (path.empty()) return;
  // Asked before the open, because O_CREAT would make the file and hide whether it was there.
  const bool existed = access(path.c_str(), F_OK) == 0;
  // Without O_TRUNC an existing file keeps its contents. A directory fails here, as it cannot be
  // opened for writing.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    throw UsageError(std::string("cannot write ") + what + " '" + path +
                     "': " + std::strerror(errno));
  }
  close(fd);
  if (!existed) unlink(path.c_str());
}

// The value of `option`: a whole number of milliseconds from 0 to `most`.
uint32_t Milliseconds(const std::string& text, const std::string& option, uint32_t most) {
  const auto value = ParseNumber<uint32_t>(text, 10);
  // The limit itself is accepted: with a limit of 10000, 10000 passes and 10001 does not.
  if (!value || *value > most) {
    throw UsageError("bad number '" + text + "' for " + option + " (milliseconds, 0 to " +
                     std::to_string(most) + ")");
  }
  return *value;
}

// Throws at the first fault, so later words go unread. Options come in any order and a repeated
// one overwrites the earlier, so checks that involve several options wait until the loop is done.
Arguments Parse(const std::vector<std::string>& words) {
  Arguments args;
  bool chipGiven = false;
  std::string flashPath;
  bool flashGiven = false;
  std::optional<std::string> eepromPath;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string option = words[i];
    if (option == "--") {
      if (i + 1 == words.size()) throw UsageError("no command after '--'");
      // The rest is taken unread, a further "--" included. The loop is left by break, not return,
      // so that the checks below it still run.
      args.command.assign(words.begin() + static_cast<std::ptrdiff_t>(i + 1), words.end());
      break;
    }
    // Compared before any '=' is split off, so --help=yes ends as an unknown option. Returning
    // here skips the need for a chip and the file checks, but a fault in an earlier word has
    // already been thrown.
    if (option == "--help" || option == "-h") {
      args.help = true;
      return args;
    }
    if (option.rfind("--", 0) != 0) {
      throw UsageError("unexpected argument '" + option + "' (a command goes after '--')");
    }
    std::optional<std::string> inlineValue;
    // Splits at the first '=' only: --fault=signature=1E,90,0A becomes --fault with the value
    // signature=1E,90,0A. With the value cut off, the comparisons below serve both spellings.
    if (const size_t equals = option.find('='); equals != std::string::npos) {
      inlineValue = option.substr(equals + 1);
      option.resize(equals);
    }
    // Call this once per option: without an inline value it moves i to the next word, and a second
    // call would swallow another. That word is taken even if it starts with dashes. An empty
    // inline value, as in --chip=, counts as given.
    const auto value = [&]() -> std::string {
      if (inlineValue) return *inlineValue;
      if (i + 1 == words.size()) throw UsageError("option '" + option + "' needs a value");
      return words[++i];
    };
    if (option == "--chip") {
      const std::string text = value();
      const auto chip = ParseChip(text);
      if (!chip) throw UsageError("unknown chip '" + text + "' (use " + ChipNames() + ")");
      args.config.chip = *chip;
      chipGiven = true;
    } else if (option == "--clock-fitted") {
      const std::string text = value();
      const auto kHz = ParseNumber<uint32_t>(text, 10);
      if (!kHz || *kHz == 0 || *kHz > kMaxClockKhz) {
        throw UsageError("bad number '" + text + "' for --clock-fitted (kHz, 1 to " +
                         std::to_string(kMaxClockKhz) + ")");
      }
      args.config.clockFittedKhz = *kHz;
    } else if (option == "--flash") {
      flashPath = value();
      flashGiven = true;
    } else if (option == "--eeprom") {
      eepromPath = value();
    } else if (option == "--fuses") {
      const std::string text = value();
      // Without a comma, find gives npos: the low part is then the whole text and the high part
      // has no value, so the pair is refused. In 6a,ff,ff the high part is ff,ff, too long for a
      // byte.
      const size_t comma = text.find(',');
      const auto low = ParseHexByte(std::string_view(text).substr(0, comma));
      const auto high = comma == std::string::npos
                            ? std::nullopt
                            : ParseHexByte(std::string_view(text).substr(comma + 1));
      if (!low || !high) {
        throw UsageError("bad fuses '" + text + "' for --fuses (LOW,HIGH in hex, as 6a,ff)");
      }
      args.config.lowFuse = *low;
      args.config.highFuse = *high;
    } else if (option == "--lock") {
      const std::string text = value();
      const auto lock = ParseHexByte(text);
      if (!lock) throw UsageError("bad lock byte '" + text + "' for --lock (in hex, as ff)");
      args.config.lockBits = *lock;
    } else if (option == "--save-flash") {
      args.saveFlashPath = value();
    } else if (option == "--save-eeprom") {
      args.saveEepromPath = value();
    } else if (option == "--save-state") {
      args.saveStatePath = value();
    } else if (option == "--timing") {
      const std::string text = value();
      const auto timing = ParseTiming(text);
      if (!timing) throw UsageError("unknown timing '" + text + "' (use instant or wire)");
      args.config.timing = *timing;
    } else if (option == "--latency") {
      args.config.latencyMs = Milliseconds(value(), option, kMaxLatencyMs);
    } else if (option == "--boot-ms") {
      args.config.bootMs = Milliseconds(value(), option, kMaxBootMs);
    } else if (option == "--fault") {
      const std::string text = value();
      const auto fault = ParseFault(text);
      if (!fault) {
        throw UsageError("unknown fault '" + text +
                         "' (use silent, echo, double, split, busy, signature=1E,90,0A, "
                         "notarget, drop=N, slow, flip=N or reset=N)");
      }
      args.config.fault = *fault;
    } else if (option == "--trace") {
      args.config.tracePath = value();
    } else if (option == "--adapter") {
      args.config.adapterElf = value();
      // Depends on the build alone; the firmware file is not opened here.
      if (!CanRunAdapterFirmware()) {
        throw UsageError("--adapter needs a tinysim built with simavr");
      }
    } else if (option == "--seed") {
      const std::string text = value();
      const auto seed = ParseNumber<uint64_t>(text, 10);
      if (!seed) throw UsageError("bad number '" + text + "' for --seed");
      args.config.noiseSeed = *seed;
    } else {
      throw UsageError("unknown option '" + option + "'");
    }
  }
  if (!chipGiven) throw UsageError("no chip given (use --chip " + ChipNames() + ")");
  // Stands after the loop because --fault may follow --adapter.
  if (!args.config.adapterElf.empty() && !FaultAppliesToFirmware(args.config.fault.kind)) {
    throw UsageError(std::string("the fault ") + FaultName(args.config.fault.kind) +
                     " cannot be used with --adapter: the firmware decides its answers");
  }
  // Must stay below the chip check, since both readers take their limits from the chip. The flag,
  // not an empty path, decides whether to read, so --flash= fails on opening instead of being
  // ignored.
  if (flashGiven) args.config.flash = ReadFlashFile(flashPath, args.config.chip);
  if (eepromPath) args.config.eeprom = ReadEepromFile(*eepromPath, args.config.chip);
  CheckWritable(args.saveFlashPath, "flash file");
  CheckWritable(args.saveEepromPath, "EEPROM file");
  CheckWritable(args.saveStatePath, "state file");
  CheckWritable(args.config.tracePath, "trace file");
  return args;
}

}  // namespace

// Does not let a standard exception out. An empty error means success; otherwise the arguments are
// back at their defaults, with nothing half read in them.
ParsedArguments ParseArguments(const std::vector<std::string>& words) {
  ParsedArguments parsed;
  try {
    parsed.arguments = Parse(words);
  } catch (const std::exception& error) {
    // Whatever went wrong with the arguments, nothing has run yet.
    parsed.arguments = Arguments{};
    parsed.error = error.what();
  }
  return parsed;
}

std::vector<std::string> CommandForTty(const std::vector<std::string>& command,
                                       const std::string& tty) {
  const std::string placeholder = kTtyPlaceholder;
  std::vector<std::string> words;
  words.reserve(command.size());
  for (std::string word : command) {
    // Searched on after the path put in, which may itself hold the placeholder.
    for (size_t at = word.find(placeholder); at != std::string::npos;
         at = word.find(placeholder, at + tty.size())) {
      // With /dev/pts/4, "{tty}:{tty}" first becomes "/dev/pts/4:{tty}"; the search goes on at 10,
      // just past the path, and finds the second placeholder at 11.
      word.replace(at, placeholder.size(), tty);
    }
    words.push_back(std::move(word));
  }
  return words;
}

}  // namespace tinysim
