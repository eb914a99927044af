// SPDX-License-Identifier: GPL-3.0-or-later
// The tinysim program: arguments, the command it runs, what it saves and reports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/sim_run.h"

namespace {

using tbtest::ProgramResult;
using tbtest::RunProgram;
using tbtest::TempDir;
using tbtest::TinysimPath;
using Args = std::vector<std::string>;
using Bytes = std::vector<unsigned char>;

// The default ProgramInput applies: standard input is closed at once, and a run of more than 30
// seconds is killed, which leaves the status at -1.
ProgramResult Tinysim(const Args& args) {
  Args argv = {TinysimPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv);
}

// A text shorter than the prefix compares unequal, so it gives false and needs no length check.
bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// A state file read as a test reads it: each item by its name, the flash and the eeprom lines
// joined into the bytes they give, each line's address checked against the bytes before it.
struct SavedState {
  std::map<std::string, std::string> items;
  Bytes flash;
  Bytes eeprom;
};

// Tests use this to check the saved state without relying on tinysim's own code. A word that
// should be hex and is not makes std::stoul throw, which fails the test that called it.
SavedState ReadState(const std::string& path) {
  const Bytes file = tbtest::ReadFileBytes(path);
  std::istringstream text(std::string(file.begin(), file.end()));
  SavedState state;
  std::string line;
  while (std::getline(text, line)) {
    std::istringstream words(line);
    std::string name, value;
    words >> name;
    if (name != "flash" && name != "eeprom") {
      // Skipping the blanks first and then taking the rest of the line keeps a value that has
      // blanks inside it in one piece.
      std::getline(words >> std::ws, value);
      state.items[name] = value;
      continue;
    }
    Bytes& memory = name == "flash" ? state.flash : state.eeprom;
    words >> value;
    // The first word is the line's address in hex. After sixteen bytes the next line must start at
    // 10, so a gap, an overlap or lines out of order are reported with the line at fault.
    EXPECT_EQ(std::stoul(value, nullptr, 16), memory.size()) << line;
    while (words >> value)
      memory.push_back(static_cast<unsigned char>(std::stoul(value, nullptr, 16)));
  }
  return state;
}

Bytes Fixture(const std::string& name) { return tbtest::ReadFileBytes(tbtest::FixturePath(name)); }

// In `sh -c script arg` the argument after the script becomes $0. The script can thus compare the
// placeholder replaced inside its own text with the one replaced as a separate argument, and `test
// -c` checks that the path is a character device.
TEST(TinysimCli, RunsTheCommandWithTheTtyForEveryPlaceholder) {
  // Alone as an argument and inside a longer one.
  const ProgramResult run =
      Tinysim({"--chip", "t13", "--", "/bin/sh", "-c",
               "test -c {tty} && test \"$0\" = {tty} && echo \"tty=$0\"", "{tty}"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(StartsWith(run.out, "tty=/dev/")) << run.out;
  EXPECT_EQ(run.out.find("{tty}"), std::string::npos) << run.out;
}

// A command killed by a signal is reported as shells do it, as 128 plus the signal number: 143 for
// SIGTERM and 137 for SIGKILL. In the script $$ is the shell's own process id, so the command
// tinysim started is itself what dies.
TEST(TinysimCli, EndsWithTheStatusOfTheCommand) {
  const struct {
    const char* script;
    int status;
  } cases[] = {
      {"exit 0", 0},
      {"exit 1", 1},
      {"exit 9", 9},  // tinyburn's fatal errors
      {"kill -TERM $$", 128 + SIGTERM},
      {"kill -KILL $$", 128 + SIGKILL},
  };
  for (const auto& c : cases) {
    const ProgramResult run = Tinysim({"--chip", "t2313", "--", "/bin/sh", "-c", c.script});
    EXPECT_EQ(run.status, c.status) << c.script << "\n" << run.err;
  }
}

// 127 is the status shells give for a command that was not found. Only the start of standard error
// is compared, so other text may follow the message.
TEST(TinysimCli, ReportsACommandThatCannotRun) {
  const ProgramResult run = Tinysim({"--chip", "t13", "--", "no-such-command-tinysim"});
  EXPECT_EQ(run.status, 127);
  EXPECT_TRUE(StartsWith(
      run.err, "tinysim: cannot run 'no-such-command-tinysim': No such file or directory\n"))
      << run.err;
}

// The doubled backslashes leave the octal escapes for the shell's printf, which sends the bytes 01
// 00 01. If the tty echoed the answers, they would come back as input from the host and raise the
// count above 3.
TEST(TinysimCli, SummarisesWhatCrossedTheLine) {
  // Two requests written through a tty nobody configured: two answers, and no echo of them.
  const ProgramResult run =
      Tinysim({"--chip", "t13", "--", "/bin/sh", "-c", "printf '\\001\\000\\001' > {tty}"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "tinysim: 3 host bytes, 2 answers, 0 violations\n");
}

// The command never touches the tty, so the saved file must be the three start bytes followed by
// erased flash up to the chip's full size. The option is given here as one word with "=", while
// other tests give the file name as an argument of its own.
TEST(TinysimCli, SavesTheWholeFlashOfTheChip) {
  TempDir dir;
  tbtest::WriteFileBytes(dir.File("start.bin"), {0x12, 0x34, 0x56});
  const struct {
    const char* chip;
    size_t size;
  } cases[] = {{"t13", 1024}, {"t2313", 2048}};
  for (const auto& c : cases) {
    const std::string saved = dir.File(std::string("saved-") + c.chip + ".bin");
    const ProgramResult run = Tinysim({"--chip", c.chip, "--flash", dir.File("start.bin"),
                                       "--save-flash=" + saved, "--", "/bin/true"});
    EXPECT_EQ(run.status, 0) << run.err;
    Bytes expected(c.size, 0xFF);
    expected[0] = 0x12;
    expected[1] = 0x34;
    expected[2] = 0x56;
    EXPECT_EQ(tbtest::ReadFileBytes(saved), expected) << c.chip;
  }
}

TEST(TinysimCli, SavesWhatTheProgrammerBurnedAndTracesIt) {
  TempDir dir;
  // 300 is divisible by 4 but by no higher power of two, so a burn in larger power-of-two pages
  // ends with a partly filled one.
  Bytes image(300);
  // Neighbouring bytes differ by 7 and wrap at 256: 1, 8, 15 and so on, with 253 at index 36 and 4
  // at index 37. The pattern repeats only after 256 bytes, so a page burned at a wrong place shows
  // in the comparison.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<unsigned char>(i * 7 + 1);
  tbtest::WriteFileBytes(dir.File("image.bin"), image);
  const ProgramResult run =
      Tinysim({"--chip", "t2313", "--timing", "wire", "--latency", "2", "--save-flash",
               dir.File("saved.bin"), "--trace", dir.File("trace.txt"), "--",
               tbtest::TinyburnPath(), "-c", "{tty}", "-e", "-w", dir.File("image.bin")});
  // A failed burn ends the test here, since the files checked below would only add misleading
  // failures.
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  Bytes expected(2048, 0xFF);
  std::copy(image.begin(), image.end(), expected.begin());
  EXPECT_EQ(tbtest::ReadFileBytes(dir.File("saved.bin")), expected);
  // The comma and blank before the 0 matter: without them "10 violations" would match as well.
  EXPECT_NE(run.err.find(", 0 violations\n"), std::string::npos) << run.err;
  const Bytes trace = tbtest::ReadFileBytes(dir.File("trace.txt"));
  const std::string text(trace.begin(), trace.end());
  EXPECT_TRUE(StartsWith(text, "tinysim trace: ATtiny2313, wire timing, latency 2 ms"));
  EXPECT_NE(text.find("Write Program Memory Page"), std::string::npos);
}

// The chip starts with the flash tinyburn would burn from the file, in each format it burns:
// tinyburn finds it equal to the raw image of the same program.
TEST(TinysimCli, StartsWithTheFlashOfAFileInEachFormat) {
  // Each case is checked twice: tinyburn's verify reads the chip over the line and must end with
  // 0, and the state file must hold the raw image followed by erased bytes. The second check also
  // covers the flash after the end of the image.
  TempDir dir;
  const struct {
    const char* chip;
    const char* file;
    const char* raw;
    size_t flashSize;
  } cases[] = {
      {"t13", "blink.bin", "blink.bin", 1024},
      {"t13", "blink.hex", "blink.bin", 1024},
      {"t2313", "blink.hex", "blink.bin", 2048},
      {"t13", "blink-elf-t13.elf", "blink-elf-t13.bin", 1024},
      {"t2313", "blink-elf-t2313.elf", "blink-elf-t2313.bin", 2048},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.chip) + " " + c.file;
    const std::string saved = dir.File("state.txt");
    const ProgramResult run =
        Tinysim({"--chip", c.chip, "--flash", tbtest::FixturePath(c.file), "--save-state", saved,
                 "--", tbtest::TinyburnPath(), "-c", "{tty}", "-v", tbtest::FixturePath(c.raw)});
    EXPECT_EQ(run.status, 0) << what << "\n" << run.out << run.err;
    Bytes expected = Fixture(c.raw);
    expected.resize(c.flashSize, 0xFF);
    EXPECT_EQ(ReadState(saved).flash, expected) << what;
  }
}

// What tinyburn reads back is what the chip was started with, and it stays so when nothing
// writes it.
TEST(TinysimCli, StartsWithTheFusesAndLockGiven) {
  // The rows mix notations on purpose of coverage: plain hex, and hex with 0x and a capital
  // letter, which the state file gives back as two lowercase digits. Of the lock byte tinyburn
  // shows the low two bits, so fc appears as 00 and fe as 02.
  TempDir dir;
  const struct {
    const char* chip;
    const char* fuses;
    const char* lock;
    const char* shown;  // tinyburn shows the two lock bits
    const char* lowFuse;
    const char* highFuse;
  } cases[] = {
      {"t13", "7a,fb", "fc", "lock: 00  fuses(low): 7a  fuses(high): fb", "7a", "fb"},
      {"t2313", "0x64,0x9F", "fe", "lock: 02  fuses(low): 64  fuses(high): 9f", "64", "9f"},
  };
  for (const auto& c : cases) {
    const std::string saved = dir.File("state.txt");
    const ProgramResult run =
        Tinysim({"--chip", c.chip, "--fuses", c.fuses, "--lock", c.lock, "--save-state", saved,
                 "--", tbtest::TinyburnPath(), "-c", "{tty}"});
    EXPECT_EQ(run.status, 0) << c.chip << "\n" << run.out << run.err;
    EXPECT_NE(run.out.find(c.shown), std::string::npos) << c.chip << "\n" << run.out;
    const SavedState state = ReadState(saved);
    // at() throws when the item is absent, so a state file without it fails the test instead of
    // comparing an empty string.
    EXPECT_EQ(state.items.at("low-fuse"), c.lowFuse) << c.chip;
    EXPECT_EQ(state.items.at("high-fuse"), c.highFuse) << c.chip;
    EXPECT_EQ(state.items.at("lock"), c.lock) << c.chip;
  }
}

// A burn over an old program, a fuse write and a lock: the state shows all of it, and nothing
// of the old program.
TEST(TinysimCli, SavesTheStateABurnLeft) {
  // tinyburn takes the fuse and the lock bits in binary: 01111010 is 7a, and lock bits 10 below
  // six unused ones give fe. The high fuse is not among the arguments and must stay ff. Burning
  // flash can only clear bits, so without the erase the old program would show through in the new
  // one.
  TempDir dir;
  const std::string saved = dir.File("state.txt");
  const ProgramResult run =
      Tinysim({"--chip", "t13", "--flash", tbtest::FixturePath("blink-elf-t13.elf"), "--save-state",
               saved, "--", tbtest::TinyburnPath(), "-c", "{tty}", "-e", "-w",
               tbtest::FixturePath("blink.hex"), "-f", "01111010", "-L", "10"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const SavedState state = ReadState(saved);
  EXPECT_EQ(state.items.at("chip"), "ATtiny13");
  EXPECT_EQ(state.items.at("low-fuse"), "7a");
  EXPECT_EQ(state.items.at("high-fuse"), "ff");
  EXPECT_EQ(state.items.at("lock"), "fe");
  Bytes expected = Fixture("blink.bin");
  expected.resize(1024, 0xFF);
  EXPECT_EQ(state.flash, expected);
}

// The EEPROM starts as given, a chip erase by tinyburn clears it unless EESAVE is programmed,
// and it is saved whole, raw and in the state file.
TEST(TinysimCli, StartsWithTheEepromGivenAndSavesItWhole) {
  // A programmed fuse bit reads as 0. EESAVE is bit 6 in both places used here: 6a becomes 2a in
  // the ATtiny13's low fuse, and the ATtiny2313's high fuse 9f has it cleared.
  TempDir dir;
  tbtest::WriteFileBytes(dir.File("start.bin"), {0x11, 0x22, 0x33});
  const struct {
    const char* chip;
    const char* fuses;
    bool erase;
    bool kept;
    size_t size;
  } cases[] = {
      {"t13", "6a,ff", false, true, 64},    // kept when nothing erases it
      {"t13", "6a,ff", true, false, 64},    // cleared by the erase
      {"t13", "2a,ff", true, true, 64},     // EESAVE in the low fuse
      {"t2313", "64,9f", true, true, 128},  // EESAVE in the high fuse
      {"t85", "62,df", false, true, 512},   // the largest EEPROM
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.chip) + " fuses " + c.fuses + (c.erase ? " -e" : "");
    const std::string saved = dir.File("eeprom.bin"), state = dir.File("state.txt");
    // Without an erase the command does nothing at all, so that case shows that starting and
    // saving alone leave the EEPROM as given.
    Args command = {"/bin/true"};
    if (c.erase) command = {tbtest::TinyburnPath(), "-c", "{tty}", "-e"};
    Args args = {"--chip", c.chip, "--fuses", c.fuses, "--eeprom", dir.File("start.bin")};
    // The options must all stand before "--", because what follows it is taken as the command.
    args.insert(args.end(), {"--save-eeprom", saved, "--save-state", state, "--"});
    args.insert(args.end(), command.begin(), command.end());
    const ProgramResult run = Tinysim(args);
    ASSERT_EQ(run.status, 0) << what << "\n" << run.out << run.err;
    Bytes expected(c.size, 0xFF);
    // The temporary vector lives until the end of this statement, long enough for the copy.
    if (c.kept) std::copy_n(Bytes{0x11, 0x22, 0x33}.begin(), 3, expected.begin());
    EXPECT_EQ(tbtest::ReadFileBytes(saved), expected) << what;
    const SavedState text = ReadState(state);
    EXPECT_EQ(text.eeprom, expected) << what;
    // The state file names an extended fuse only for a chip that has one; among these cases the
    // ATtiny13 has none.
    EXPECT_EQ(text.items.count("extended-fuse"), std::string(c.chip) == "t13" ? 0u : 1u) << what;
  }
}

// A board that resets when tinyburn opens its tty: the first probes go to the bootloader, and
// the run finds the adapter once it has started.
TEST(TinysimCli, PlaysABoardThatResetsWhenItsTtyIsOpened) {
  // 1e 90 07 is the ATtiny13's signature, so seeing it in the output shows that tinyburn kept
  // trying through the 800 ms of boot time and then reached the chip.
  TempDir dir;
  const ProgramResult run =
      Tinysim({"--chip", "t13", "--boot-ms", "800", "--trace", dir.File("trace.txt"), "--",
               tbtest::TinyburnPath(), "-c", "{tty}"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(StartsWith(run.out, "signature: 1e 90 07")) << run.out;
  const Bytes trace = tbtest::ReadFileBytes(dir.File("trace.txt"));
  const std::string text(trace.begin(), trace.end());
  EXPECT_TRUE(StartsWith(text,
                         "tinysim trace: ATtiny13, instant timing, latency 0 ms, fault none, "
                         "boot 800 ms, seed 1"))
      << text.substr(0, 200);
  // The trace is in the order of events, so the position of each text stands for its time: the tty
  // is opened, then bytes are lost to the bootloader, then programming begins.
  const size_t opened = text.find("tty opened: the board resets");
  const size_t swallowed = text.find("the bootloader swallowed");
  const size_t enabled = text.find("serial programming enabled");
  ASSERT_NE(opened, std::string::npos);
  ASSERT_NE(swallowed, std::string::npos);
  EXPECT_LT(opened, swallowed);
  EXPECT_LT(swallowed, enabled);
}

// An aggregate whose last member has a default, so a row of two values gets a command after its
// arguments.
struct BadArguments {
  Args args;
  std::string message;
  bool withCommand = true;  // followed by a command that would leave a mark if it ran
};

TEST(TinysimCli, RefusesBadArgumentsWithAMessageAndStatusTwo) {
  TempDir dir;
  // One byte more than the ATtiny13's 1024 bytes of flash, the smallest file that is too big.
  tbtest::WriteFileBytes(dir.File("big.bin"), Bytes(1025, 0x00));
  const std::string badChecksum = ":1000000009C00EC00DC00CC00BC00AC009C008C09B\n:00000001FF\n";
  tbtest::WriteFileBytes(dir.File("checksum.hex"), Bytes(badChecksum.begin(), badChecksum.end()));
  // Each row gives the arguments and the complete message expected for them, without its line end.
  // Paths in the messages come from this test's own directory, so they are put together at run
  // time.
  const BadArguments cases[] = {
      {{"--chip", "x"},
       "tinysim: unknown chip 'x' (use t13, t2313, t25, t45, t85, t24, t44, t84 or t4313)"},
      {{}, "tinysim: no chip given (use --chip t13, t2313, t25, t45, t85, t24, t44, t84 or t4313)"},
      {{"--chip"}, "tinysim: option '--chip' needs a value", false},
      {{"--chip", "t13", "--bogus"}, "tinysim: unknown option '--bogus'"},
      {{"--chip", "t13", "stray"},
       "tinysim: unexpected argument 'stray' (a command goes after '--')"},
      {{"--chip", "t13", "--"}, "tinysim: no command after '--'", false},
      {{"--chip", "t13", "--timing", "fast"},
       "tinysim: unknown timing 'fast' (use instant or wire)"},
      {{"--chip", "t13", "--latency", "-5"},
       "tinysim: bad number '-5' for --latency (milliseconds, 0 to 10000)"},
      {{"--chip", "t13", "--latency", "10001"},
       "tinysim: bad number '10001' for --latency (milliseconds, 0 to 10000)"},
      {{"--chip", "t13", "--boot-ms", "1s"},
       "tinysim: bad number '1s' for --boot-ms (milliseconds, 0 to 60000)"},
      {{"--chip", "t13", "--boot-ms", "60001"},
       "tinysim: bad number '60001' for --boot-ms (milliseconds, 0 to 60000)"},
      {{"--chip", "t13", "--seed", "12x"}, "tinysim: bad number '12x' for --seed"},
      {{"--chip", "t13", "--fault", "drop=x"},
       "tinysim: unknown fault 'drop=x' (use silent, echo, double, split, busy, "
       "signature=1E,90,0A, notarget, drop=N, slow, flip=N or reset=N)"},
      {{"--chip", "t13", "--flash", dir.File("missing.bin")},
       "tinysim: cannot read flash file '" + dir.File("missing.bin") +
           "': No such file or directory"},
      {{"--chip", "t13", "--flash", dir.path()},
       "tinysim: cannot read flash file '" + dir.path() + "': Is a directory"},
      // An endless file is not read to its end.
      {{"--chip", "t13", "--flash", "/dev/zero"},
       "tinysim: flash file '/dev/zero' has more than the 1024 bytes of the chip's flash"},
      // Files written at the end are tried at the start.
      {{"--chip", "t13", "--save-flash", dir.File("no/such/dir/x.bin")},
       "tinysim: cannot write flash file '" + dir.File("no/such/dir/x.bin") +
           "': No such file or directory"},
      {{"--chip", "t13", "--trace", dir.path()},
       "tinysim: cannot write trace file '" + dir.path() + "': Is a directory"},
      {{"--chip", "t13", "--fuses", "6a"},
       "tinysim: bad fuses '6a' for --fuses (LOW,HIGH in hex, as 6a,ff)"},
      {{"--chip", "t13", "--lock", "fff"},
       "tinysim: bad lock byte 'fff' for --lock (in hex, as ff)"},
      {{"--chip", "t13", "--save-state", dir.path()},
       "tinysim: cannot write state file '" + dir.path() + "': Is a directory"},
      {{"--chip", "t13", "--flash", dir.File("checksum.hex")},
       "tinysim: bad flash file: " + dir.File("checksum.hex") + ":1: bad checksum"},
      {{"--chip", "t2313", "--flash", tbtest::FixturePath("blink-elf-t13.elf")},
       "tinysim: flash file '" + tbtest::FixturePath("blink-elf-t13.elf") +
           "' was built for the chip with signature 1e 90 07, not the ATtiny2313 (1e 91 0a)"},
      // Checked against the chip given, wherever the options stand.
      {{"--flash", dir.File("big.bin"), "--chip", "t13"},
       "tinysim: flash file '" + dir.File("big.bin") +
           "' has 1025 bytes, more than the 1024 bytes of the chip's flash"},
  };
  for (const BadArguments& c : cases) {
    Args args = c.args;
    // The rows without a command test what happens when the last argument is "--chip" or "--", so
    // nothing may be added after it.
    if (c.withCommand) args.insert(args.end(), {"--", "/bin/sh", "-c", "echo ran"});
    const ProgramResult run = Tinysim(args);
    EXPECT_EQ(run.status, 2) << c.message;
    // Compared as a whole, so nothing may follow the message, not even the summary of a normal
    // run. A message reworded in tinysim has to be changed here too.
    EXPECT_EQ(run.err, c.message + "\n");
    // The command would have printed "ran", so an empty output shows that it was never started.
    EXPECT_EQ(run.out, "") << c.message;
  }
}

// Help needs no chip and counts as success: the usage goes to standard output, and standard error
// stays empty.
TEST(TinysimCli, HelpShowsTheUsage) {
  const ProgramResult run = Tinysim({"--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(StartsWith(run.out, "usage: tinysim --chip CHIP")) << run.out;
  EXPECT_NE(run.out.find("--fault NAME[=ARG]"), std::string::npos);
  EXPECT_EQ(run.err, "");
}

// tinysim without a command, as a person starts it beside another program.
class Server {
 public:
  // RunProgram returns only when the program has ended, but here the test must talk to tinysim
  // while it runs. So the process is started by hand and its two output pipes are kept open until
  // the destructor.
  explicit Server(const Args& args) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
    const std::string program = TinysimPath();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      // The copies on 1 and 2 stay open; the original descriptors are no longer needed in the
      // child.
      for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
      std::vector<char*> argv = {const_cast<char*>(program.c_str())};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached only when execv failed. _exit leaves without running the exit handlers or flushing
      // the buffers that the child copied from the test process.
      _exit(127);
    }
    // The parent must give up its write ends, or the read loop in EndWith would never see the end
    // of the stream after tinysim has ended.
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Server() {
    // Still positive when a failed assertion left the test before EndWith. SIGKILL cannot be
    // caught, so the wait after it does not hang on a server that ignores milder signals.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(err_);
  }

  // The first line of standard output, or "" when none came in time.
  std::string FirstLine() {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      // Waiting in steps of 100 ms lets the loop look at its ten-second deadline again even when
      // nothing arrives.
      if (poll(&p, 1, 100) <= 0) continue;
      char chunk[256];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      // The stream has ended or failed, so no line end can come any more.
      if (n <= 0) break;
      line.append(chunk, static_cast<size_t>(n));
    }
    // Anything after the first line end is dropped. Without a line end find gives npos, and substr
    // returns whatever had arrived.
    return line.substr(0, line.find('\n'));
  }

  // Sends `signal` and waits for the end: the exit status and standard error.
  std::pair<int, std::string> EndWith(int signal) {
    kill(pid_, signal);
    std::string err;
    char chunk[256];
    // Reading until the stream ends comes before waitpid: a server blocked on a full pipe could
    // not exit, and the two processes would wait for each other.
    ssize_t n;
    while ((n = read(err_, chunk, sizeof chunk)) > 0) err.append(chunk, static_cast<size_t>(n));
    int status = 0;
    waitpid(pid_, &status, 0);
    // Keeps the destructor from signalling a process id that has been collected and may by now
    // belong to another process.
    pid_ = -1;
    // A server that died of the signal gives -1, so a status of 0 means that it handled the signal
    // and ended by itself.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, err};
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

// Plays a person's use of tinysim from outside: read the tty's path, open it, send one request,
// wait for the answer, then stop the server. SIGTERM and SIGINT must both lead to a normal end
// with the summary and the saved flash.
TEST(TinysimCli, WithoutACommandPrintsTheTtyAndServesUntilTerminated) {
  const struct { int signal; } cases[] = {{SIGTERM}, {SIGINT}};
  for (const auto& c : cases) {
    TempDir dir;
    // Declared after the directory, so it is destroyed first: the process is gone before its files
    // are removed.
    Server server({"--chip", "t13", "--save-flash", dir.File("saved.bin")});
    const std::string tty = server.FirstLine();
    ASSERT_TRUE(StartsWith(tty, "/dev/")) << tty;

    // O_NOCTTY keeps the terminal from becoming the controlling one of the test process, and
    // O_NONBLOCK keeps the write from hanging the test.
    const int fd = open(tty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    termios line{};
    tcgetattr(fd, &line);
    // Raw mode turns the echo off; an echoed answer would reach tinysim as a further host byte and
    // spoil the count of 1 below.
    cfmakeraw(&line);
    tcsetattr(fd, TCSANOW, &line);
    const unsigned char request = 0x01;
    ASSERT_EQ(write(fd, &request, 1), 1);
    pollfd p{fd, POLLIN, 0};
    // The answer has to be there before the signal goes out, or the server could end with the
    // request unserved. Only its arrival is checked, within five seconds; the byte itself is not
    // read.
    EXPECT_EQ(poll(&p, 1, 5000), 1) << "no answer";
    close(fd);

    const auto [status, err] = server.EndWith(c.signal);
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(err, "tinysim: 1 host bytes, 1 answers, 0 violations\n");
    // The flash is saved whole even though no one wrote to it and the end came by a signal.
    EXPECT_EQ(tbtest::ReadFileBytes(dir.File("saved.bin")).size(), 1024u);
  }
}

}  // namespace
