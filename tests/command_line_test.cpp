// SPDX-License-Identifier: GPL-3.0-or-later
// The command line as a user meets it: the real program, its whole output and exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "control/main_program.h"
#include "tests/support/run_program.h"

namespace {

// Starts the built program with a table row's arguments and compares its whole standard output,
// standard error and exit status with what that row expects. The tables feed their rows to one
// parameterized test body, which also turns each row's label into part of the test name. Some
// expected texts are built from earlier ones, so an edit to a shared text reaches several tables.
// The last test takes another path: it calls the main program inside a child process, because the
// descriptor table has to be filled before the tty is opened.
const std::string kHelp =
    "-p          parallel mode\n"
    "-t          test if erased\n"
    "-e          erase flash\n"
    "-w          burn file to flash\n"
    "-h          this text\n"
    "-l          list flash in hex\n"
    "-o          override signature test\n"
    "-v          verify flash with file\n"
    "-r          read flash to file\n"
    "-E          -l -r -t -v -w on the EEPROM\n"
    "-b          plain byte stream, whatever the adapter\n"
    "-f <bitset> write low fuses\n"
    "-F <bitset> write high fuses\n"
    "-X <bitset> write extended fuses\n"
    "-L <bitset> write locks\n"
    "-k <kHz>    the chip's external clock or crystal\n"
    "-c <file>   tty port eg /dev/ttyS0\n";
const std::string kUsage =
    "Parameters: -c com -t testempty, -e erase, -w burnfile, -l list, -r readtofile, "
    "-v verifyfile, -f fuselow -F fusehigh -L locks\n";
// Covers a missing value as well as a malformed one. Too many digits have a message of their own.
const std::string kBitset = "Parameter bitset: 0|1\n";

struct RunCase {
  // Becomes the test's name through CaseName, so it must differ from the other labels of its table
  // even after blanks have turned into underscores.
  std::string what;
  std::vector<std::string> arguments;
  // All of standard output, compared byte for byte including the final newline.
  std::string out;
  int status;
};

// GoogleTest finds this by the namespace of RunCase, so it has to stay beside the type. The quotes
// keep empty arguments visible: the row for -F with an empty value prints as empty: '-F' ''.
void PrintTo(const RunCase& c, std::ostream* os) {
  *os << c.what << ":";
  for (const std::string& argument : c.arguments) *os << " '" << argument << "'";
}

// The fixture holds no state; it ties the tables to the body. A row runs under its table's name
// and its own label, such as Help/CommandLineRun.PrintsExactlyThisAndEndsWithThisStatus/alone,
// which is what a test filter has to match.
class CommandLineRun : public testing::TestWithParam<RunCase> {};

TEST_P(CommandLineRun, PrintsExactlyThisAndEndsWithThisStatus) {
  const RunCase& c = GetParam();
  std::vector<std::string> argv = {tbtest::TinyburnPath()};
  argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
  const tbtest::ProgramResult result = tbtest::RunProgram(argv);
  // A hang is reported as such here. These checks don't stop at the first failure, so one run
  // shows every difference.
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.out, c.out);
  // Refusals are expected on standard output too, so anything on standard error fails the row.
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, c.status);
}

std::string CaseName(const testing::TestParamInfo<RunCase>& info) {
  std::string name;
  // GoogleTest takes only letters, digits and underscores in these names, so "before a valid tty"
  // becomes before_a_valid_tty. The cast is needed because isalnum is undefined for negative char
  // values other than EOF.
  for (const char c : info.param.what)
    name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

// -h wins over an unknown switch before it, and over a tty that could not be used: /dev/null would
// otherwise end in an open failure. It ends with 9, whereas --help ends with 0.
INSTANTIATE_TEST_SUITE_P(
    Help, CommandLineRun,
    testing::Values(RunCase{"alone", {"-h"}, kHelp, 9},
                    RunCase{"before a valid tty", {"-h", "-c", "/dev/null"}, kHelp, 9},
                    RunCase{"after a valid tty", {"-c", "/dev/null", "-h"}, kHelp, 9},
                    RunCase{"after an unknown switch", {"-x", "-h"}, kHelp, 9},
                    RunCase{"with more letters", {"-help"}, kHelp, 9}),
    CaseName);

// One unknown switch is enough to get the usage text, wherever it stands among valid ones. Case
// matters: -t exists and -T does not.
INSTANTIATE_TEST_SUITE_P(
    Usage, CommandLineRun,
    testing::Values(RunCase{"unknown switch", {"-x"}, kUsage, 9},
                    RunCase{"unknown among valid ones", {"-t", "-x", "-e", "image.bin"}, kUsage, 9},
                    // The -c after -x still takes its argument, so -h is a tty name here.
                    RunCase{"c after it is consumed", {"-x", "-c", "-h"}, kUsage, 9},
                    RunCase{"capital T", {"-T", "-c", "/dev/null"}, kUsage, 9}),
    CaseName);

// Nine digits don't fit a byte: 111111110 is 0x1FE, and its low eight bits alone are 0xFE.
const std::string kBitsetTooLong = "Parameter bitset: eight digits at most\n";

// A bad bitset is reported ahead of both the usage text and the help, as the row with -x, -f 2 and
// -h shows. Hex takes exactly two digits after 0x, so 0x6 and 0x6a0 both fail, with the general
// message and not the one about length.
INSTANTIATE_TEST_SUITE_P(
    Bitset, CommandLineRun,
    testing::Values(
        RunCase{"missing", {"-f"}, kBitset, 9}, RunCase{"empty", {"-F", ""}, kBitset, 9},
        RunCase{"blank inside", {"-L", "1 1"}, kBitset, 9},
        RunCase{"other digit", {"-f", "102"}, kBitset, 9},
        RunCase{"a switch after f", {"-f", "-t"}, kBitset, 9},
        RunCase{"wins over an unknown switch", {"-x", "-f", "2", "-h"}, kBitset, 9},
        // One digit too many would give 0xFE, RESET given up on the ATtiny13.
        RunCase{"nine digits", {"-c", "/dev/null", "-F", "111111110"}, kBitsetTooLong, 9},
        RunCase{"nine digits of a lock", {"-c", "/dev/null", "-L", "111111100"}, kBitsetTooLong, 9},
        RunCase{"hex with one digit", {"-f", "0x6"}, kBitset, 9},
        RunCase{"hex with three digits", {"-f", "0x6a0"}, kBitset, 9},
        RunCase{"hex with another letter", {"-f", "0x6g"}, kBitset, 9}),
    CaseName);

const std::string kBadClock = "-k takes the chip's clock in kHz, a whole number from 1 to 32000\n";

// 0 and 32001 lie just outside the range. The whole argument has to be a number: a parser that
// stopped at the first odd character would read 8.0 as 8 kHz and 8000kHz as 8000.
INSTANTIATE_TEST_SUITE_P(
    Clock, CommandLineRun,
    testing::Values(RunCase{"missing", {"-k"}, kBadClock, 9},
                    RunCase{"zero", {"-c", "/dev/null", "-k", "0"}, kBadClock, 9},
                    RunCase{"beyond any chip", {"-k", "32001"}, kBadClock, 9},
                    RunCase{"in MHz", {"-k", "8.0"}, kBadClock, 9},
                    RunCase{"with its unit", {"-k", "8000kHz"}, kBadClock, 9},
                    RunCase{"negative", {"-k", "-1"}, kBadClock, 9}),
    CaseName);

const std::string kTooLong = "Parameter too long: 4095 characters at most\n";
const std::string kTwoRuns = "A read (-r) and a burn (-w) or verify (-v) need two runs\n";
// A quoted shell variable that is unset arrives as an empty argument. An empty value after -F gets
// the bitset message instead.
const std::string kEmpty = "Parameter empty: an argument holds nothing (an unset variable?)\n";
const std::string kReadToMinus = "A read (-r) saves to a file: name one other than -\n";
// Needs kUsage defined above it, since the strings of one source file are initialized in the order
// they are written.
const std::string kNoTty =
    "No tty given: name the adapter's line with -c, such as -c /dev/ttyUSB0\n" + kUsage;
// One character more than the argument buffer holds with its NUL.
const std::string kTooLongName(4096, 'n');

// Refused before the tty is opened (/dev/null, no terminal, would give "tty open failure"): a cut
// name would name another file or device, a cut bitset would lose its last digits, and -r would
// save over the image of -w or -v.
INSTANTIATE_TEST_SUITE_P(
    Refused, CommandLineRun,
    testing::Values(
        RunCase{"file name too long", {"-c", "/dev/null", "-v", kTooLongName}, kTooLong, 9},
        RunCase{"tty name too long", {"-c", "/dev/" + kTooLongName}, kTooLong, 9},
        RunCase{"bitset too long",
                {"-c", "/dev/null", "-f", std::string(4096, '1')},
                kBitsetTooLong,
                9},
        RunCase{"read with burn", {"-c", "/dev/null", "-r", "-e", "-w", "x.bin"}, kTwoRuns, 9},
        RunCase{"read with verify", {"-v", "-c", "/dev/null", "x.bin", "-r"}, kTwoRuns, 9},
        RunCase{"unknown switch goes first", {"-r", "-w", "-x"}, kUsage, 9},
        // An empty argument used to end the command line: the erase ran, the burn did not.
        RunCase{"empty argument", {"-c", "/dev/null", "-e", "", "-w", "prog.hex"}, kEmpty, 9},
        RunCase{"empty variable first", {"", "-c", "/dev/null", "-e", "-w", "x.bin"}, kEmpty, 9},
        RunCase{"empty tty name", {"-c", "", "-t"}, kEmpty, 9},
        // -r backup.bin my_source.hex would replace the source with the flash.
        RunCase{"second file name",
                {"-c", "/dev/null", "-r", "backup.bin", "my_source.hex"},
                "Parameters: a second image file name: my_source.hex\n",
                9},
        RunCase{"third file name names the second",
                {"-c", "/dev/null", "-v", "a.hex", "b.hex", "c.hex"},
                "Parameters: a second image file name: b.hex\n",
                9},
        RunCase{"read to standard input", {"-c", "/dev/null", "-r", "-"}, kReadToMinus, 9},
        RunCase{"read to no such directory",
                {"-c", "/dev/null", "-r", "/nonexistent/backup.bin"},
                "file write failure: /nonexistent/backup.bin (No such file or directory)\n",
                9},
        RunCase{"no tty", {}, kNoTty, 9},
        RunCase{"no tty with work to do", {"-e", "-w", "x.bin"}, kNoTty, 9}),
    CaseName);

// Names that pass the command line, shown by the tty open that follows.
INSTANTIATE_TEST_SUITE_P(Accepted, CommandLineRun,
                         testing::Values(RunCase{"the same file name twice",
                                                 {"-c", "/dev/null", "-v", "a.bin", "-w", "a.bin"},
                                                 "tty open failure /dev/null\nnot a terminal\n",
                                                 9},
                                         RunCase{"hex fuse values",
                                                 {"-c", "/dev/null", "-f", "0x6a", "-F", "0XFF",
                                                  "-L", "0xfc"},
                                                 "tty open failure /dev/null\nnot a terminal\n",
                                                 9}),
                         CaseName);

// Wraps the -h text, so a new switch added to kHelp is expected here as well.
const std::string kLongHelp = "tinyburn -c <tty> [switches] [image file]\n" + kHelp +
                              "--help      this text, with status 0\n"
                              "--version   the version, with status 0\n";

// Asked for by name: a success.
INSTANTIATE_TEST_SUITE_P(
    LongSwitches, CommandLineRun,
    testing::Values(RunCase{"help", {"--help"}, kLongHelp, 0},
                    RunCase{"help before a bad bitset", {"--help", "-f", "2"}, kLongHelp, 0},
                    RunCase{"version", {"--version", "-c", "/dev/null", "-e"}, "tinyburn 1.0\n", 0},
                    RunCase{"only whole words", {"--helpme", "-c", "/dev/null"}, kUsage, 9}),
    CaseName);

// The first line repeats the name and the second gives the reason. With -c as the last argument
// the name is empty, which leaves a blank before the newline; an explicit empty argument after -c
// is refused earlier with kEmpty.
INSTANTIATE_TEST_SUITE_P(
    TtyOpenFailure, CommandLineRun,
    testing::Values(RunCase{"standard input",
                            {"-c", "-"},
                            "tty open failure -\nstandard input cannot be the tty\n",
                            9},
                    RunCase{"c without a name",
                            {"-t", "-c"},
                            "tty open failure \nNo such file or directory\n",
                            9},
                    RunCase{"missing device",
                            {"-c", "/nonexistent/ttyS9"},
                            "tty open failure /nonexistent/ttyS9\nNo such file or directory\n",
                            9}),
    CaseName);

// Runs the main program with standard output in the file and every descriptor up to 255 taken,
// so that the open of the tty gives 256.
[[noreturn]] void RunWithLowDescriptorsTaken(const std::string& outPath) {
  dup2(open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
  // Starts at 3 because 0 to 2 are the standard streams. Only closed numbers are filled, so
  // descriptors already in use, such as those GoogleTest needs to report from the child, stay
  // intact. As open returns the lowest free number, nothing below 256 is left for it.
  for (int descriptor = 3; descriptor <= 255; ++descriptor) {
    if (fcntl(descriptor, F_GETFD) < 0) dup2(1, descriptor);
  }
  // Writable arrays, because argv holds char pointers and a string literal does not convert to
  // one. The closing null pointer is not part of the count of 3.
  char program[] = "tinyburn";
  char c[] = "-c";
  char tty[] = "/dev/null";
  char* argv[] = {program, c, tty, nullptr};
  // exit flushes the C output streams into the file and hands the result over as the status the
  // parent checks. Returning from here would fail the death test.
  std::exit(tinyburn::RunMainProgram(3, argv));
}

// Only descriptors 1 to 255 serve as the tty.
TEST(TtyOpenFailure, DescriptorAbove255IsRefused) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // The limit is one more than the highest number allowed. At 256 the last usable descriptor is
  // 255, so open itself would fail and never yield the 256 this test is about.
  if (limit.rlim_cur <= 256) GTEST_SKIP() << "too few descriptors allowed";
  tbtest::TempDir dir;
  const std::string outPath = dir.File("out");
  // The child process keeps the redirected output and the filled descriptors away from the other
  // tests. The empty pattern matches whatever is on standard error; the program's message goes to
  // the file, which is read once the child has ended.
  EXPECT_EXIT(RunWithLowDescriptorsTaken(outPath), testing::ExitedWithCode(9), "");
  const auto bytes = tbtest::ReadFileBytes(outPath);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "tty open failure /dev/null\ntoo many files open\n");
}

}  // namespace
