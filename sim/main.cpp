// SPDX-License-Identifier: GPL-3.0-or-later
// tinysim: a simulated programming adapter and target chip on a pseudo-terminal.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/chip_facts.h"
#include "sim/config.h"
#include "sim/simulator.h"

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitTrouble = 1;
constexpr int kExitSignalBase = 128;
constexpr int kExitCannotRun = 127;
// How long the line must be quiet after the command ended before the simulator stops.
constexpr uint32_t kAfterCommandQuietMs = 100;
constexpr uint32_t kMaxLatencyMs = 10000;
constexpr uint32_t kMaxBootMs = 60000;
constexpr const char* kTtyPlaceholder = "{tty}";

// The program's messages.
constexpr const char* kUsage =
    "usage: tinysim --chip t13|t2313 [--flash FILE] [--save-flash FILE]\n"
    "               [--timing instant|wire] [--latency MS] [--fault NAME[=ARG]]\n"
    "               [--boot-ms MS] [--trace FILE] [--seed N] [--adapter FILE.elf]\n"
    "               [-- COMMAND ARG...]\n"
    "\n"
    "Simulates the programming adapter and its target chip on a pseudo-terminal.\n"
    "With a command, runs it with every {tty} in its arguments replaced by the\n"
    "terminal's path and exits with its status; without one, prints the path and\n"
    "serves until interrupted.\n"
    "\n"
    "  --chip t13|t2313      the target chip (ATtiny13 or ATtiny2313)\n"
    "  --flash FILE          initial flash contents, raw, from address 0\n"
    "  --save-flash FILE     write the whole final flash there, raw\n"
    "  --timing instant|wire answer at once (default), or at 115200 baud 8N2\n"
    "  --latency MS          hold answers and send them in batches every MS\n"
    "  --fault NAME[=ARG]    silent, echo, double, split, busy, signature=1E,90,0A,\n"
    "                        notarget, drop=N, slow\n"
    "  --boot-ms MS          a board that resets when its tty is opened: what the\n"
    "                        host sends in the first MS ms after an open is lost\n"
    "  --trace FILE          write a readable trace of the run there\n"
    "  --seed N              seed of the noise in the answer bits the host ignores\n"
    "  --adapter FILE.elf    run this adapter firmware on a simulated ATmega328P\n"
    "                        instead of the built-in adapter\n"
    "  --help                show this text\n";

struct Arguments {
  tinysim::Config config;
  bool chipGiven = false;
  std::string saveFlashPath;
  std::vector<std::string> command;
  bool help = false;
};

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads at most one byte more than the flash holds, so that an endless file (a device, a
// pipe that never ends) is refused instead of read forever.
std::vector<uint8_t> ReadFlashFile(const std::string& path, tinysim::ChipKind chip) {
  const auto cannotRead = [&](int error) {
    return UsageError("cannot read flash file '" + path + "': " + std::strerror(error));
  };
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw cannotRead(errno);
  const size_t flashSize = tinysim::FactsOf(chip).flashBytes;
  std::vector<uint8_t> bytes(flashSize + 1);
  size_t count = 0;
  while (count < bytes.size()) {
    const ssize_t got = read(fd, bytes.data() + count, bytes.size() - count);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      close(fd);
      throw cannotRead(error);
    }
    if (got == 0) break;
    count += static_cast<size_t>(got);
  }
  struct stat status {};
  const bool regular = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  close(fd);
  if (count > flashSize) {
    const std::string size = regular ? std::to_string(status.st_size) + " bytes, more" : "more";
    throw UsageError("flash file '" + path + "' has " + size + " than the " +
                     std::to_string(flashSize) + " bytes of the chip's flash");
  }
  bytes.resize(count);
  return bytes;
}

// A file that is written only at the end is tried at the start, so that a long run is not
// lost to a mistyped path.
void CheckWritable(const std::string& path, const char* what) {
  if (path.empty()) return;
  const bool existed = access(path.c_str(), F_OK) == 0;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    throw UsageError(std::string("cannot write ") + what + " '" + path +
                     "': " + std::strerror(errno));
  }
  close(fd);
  if (!existed) unlink(path.c_str());
}

Arguments ParseArguments(int argc, char** argv) {
  Arguments args;
  std::string flashPath;
  bool flashGiven = false;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    if (option == "--") {
      if (i + 1 == argc) throw UsageError("no command after '--'");
      args.command.assign(argv + i + 1, argv + argc);
      break;
    }
    if (option == "--help" || option == "-h") {
      args.help = true;
      return args;
    }
    if (option.rfind("--", 0) != 0) {
      throw UsageError("unexpected argument '" + option + "' (a command goes after '--')");
    }
    std::optional<std::string> inlineValue;
    if (const size_t equals = option.find('='); equals != std::string::npos) {
      inlineValue = option.substr(equals + 1);
      option.resize(equals);
    }
    const auto value = [&]() -> std::string {
      if (inlineValue) return *inlineValue;
      if (i + 1 == argc) throw UsageError("option '" + option + "' needs a value");
      return argv[++i];
    };
    if (option == "--chip") {
      const std::string text = value();
      const auto chip = tinysim::ParseChip(text);
      if (!chip) throw UsageError("unknown chip '" + text + "' (use t13 or t2313)");
      args.config.chip = *chip;
      args.chipGiven = true;
    } else if (option == "--flash") {
      flashPath = value();
      flashGiven = true;
    } else if (option == "--save-flash") {
      args.saveFlashPath = value();
    } else if (option == "--timing") {
      const std::string text = value();
      const auto timing = tinysim::ParseTiming(text);
      if (!timing) throw UsageError("unknown timing '" + text + "' (use instant or wire)");
      args.config.timing = *timing;
    } else if (option == "--latency") {
      const std::string text = value();
      const auto latency = tinysim::ParseNumber<uint32_t>(text, 10);
      if (!latency || *latency > kMaxLatencyMs) {
        throw UsageError("bad number '" + text + "' for --latency (milliseconds, 0 to " +
                         std::to_string(kMaxLatencyMs) + ")");
      }
      args.config.latencyMs = *latency;
    } else if (option == "--boot-ms") {
      const std::string text = value();
      const auto boot = tinysim::ParseNumber<uint32_t>(text, 10);
      if (!boot || *boot > kMaxBootMs) {
        throw UsageError("bad number '" + text + "' for --boot-ms (milliseconds, 0 to " +
                         std::to_string(kMaxBootMs) + ")");
      }
      args.config.bootMs = *boot;
    } else if (option == "--fault") {
      const std::string text = value();
      const auto fault = tinysim::ParseFault(text);
      if (!fault) {
        throw UsageError("unknown fault '" + text +
                         "' (use silent, echo, double, split, busy, signature=1E,90,0A, "
                         "notarget, drop=N or slow)");
      }
      args.config.fault = *fault;
    } else if (option == "--trace") {
      args.config.tracePath = value();
    } else if (option == "--adapter") {
      args.config.adapterElf = value();
      if (!tinysim::CanRunAdapterFirmware()) {
        throw UsageError("--adapter needs a tinysim built with simavr");
      }
    } else if (option == "--seed") {
      const std::string text = value();
      const auto seed = tinysim::ParseNumber<uint64_t>(text, 10);
      if (!seed) throw UsageError("bad number '" + text + "' for --seed");
      args.config.noiseSeed = *seed;
    } else {
      throw UsageError("unknown option '" + option + "'");
    }
  }
  if (!args.chipGiven) throw UsageError("no chip given (use --chip t13 or --chip t2313)");
  if (!args.config.adapterElf.empty() && !tinysim::FaultAppliesToFirmware(args.config.fault.kind)) {
    throw UsageError(std::string("the fault ") + tinysim::FaultName(args.config.fault.kind) +
                     " cannot be used with --adapter: the firmware decides its answers");
  }
  if (flashGiven) args.config.flash = ReadFlashFile(flashPath, args.config.chip);
  CheckWritable(args.saveFlashPath, "flash file");
  CheckWritable(args.config.tracePath, "trace file");
  return args;
}

std::string ReplaceTty(std::string argument, const std::string& tty) {
  const std::string placeholder = kTtyPlaceholder;
  for (size_t at = argument.find(placeholder); at != std::string::npos;
       at = argument.find(placeholder, at + tty.size())) {
    argument.replace(at, placeholder.size(), tty);
  }
  return argument;
}

// The signals that end a run; they are taken with sigwait instead of a handler.
sigset_t EndingSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGCHLD);
  return set;
}

// Runs the command to its end; interrupts sent to tinysim are passed on to it.
int RunCommand(const std::vector<std::string>& command, const std::string& tty,
               const sigset_t& oldMask) {
  std::vector<std::string> words;
  for (const std::string& word : command) words.push_back(ReplaceTty(word, tty));
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const std::string cannotRun = "tinysim: cannot run '" + command[0] + "': ";

  const pid_t child = fork();
  if (child < 0) {
    std::fprintf(stderr, "tinysim: cannot start '%s': %s\n", command[0].c_str(),
                 std::strerror(errno));
    return kExitTrouble;
  }
  if (child == 0) {
    sigprocmask(SIG_SETMASK, &oldMask, nullptr);
    execvp(argv[0], argv.data());
    // strerror may take a lock that another thread held at the fork.
    const char* reason = strerrordesc_np(errno);
    [[maybe_unused]] ssize_t ignored = write(2, cannotRun.data(), cannotRun.size());
    ignored = write(2, reason, std::strlen(reason));
    ignored = write(2, "\n", 1);
    _exit(kExitCannotRun);
  }
  const sigset_t signals = EndingSignals();
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) {
      if (WIFSIGNALED(status)) return kExitSignalBase + WTERMSIG(status);
      return WEXITSTATUS(status);
    }
    if (done < 0 && errno != EINTR) return kExitTrouble;
    int signal = 0;
    if (sigwait(&signals, &signal) == 0 && signal != SIGCHLD) kill(child, signal);
  }
}

void Serve(const std::string& tty) {
  std::printf("%s\n", tty.c_str());
  std::fflush(stdout);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  int signal = 0;
  while (sigwait(&signals, &signal) != 0) {
  }
}

int Run(const Arguments& args) {
  // Blocked before the serving thread starts, so that only sigwait sees them.
  const sigset_t signals = EndingSignals();
  sigset_t oldMask;
  pthread_sigmask(SIG_BLOCK, &signals, &oldMask);

  const std::unique_ptr<tinysim::Simulator> started = tinysim::StartSimulator(args.config);
  tinysim::Simulator& simulator = *started;
  int status = 0;
  uint32_t quietMs = 0;
  if (args.command.empty()) {
    Serve(simulator.SlavePath());
  } else {
    status = RunCommand(args.command, simulator.SlavePath(), oldMask);
    quietMs = kAfterCommandQuietMs;
  }
  simulator.Stop(quietMs);

  if (!args.saveFlashPath.empty() && !simulator.SaveFlash(args.saveFlashPath)) {
    std::fprintf(stderr, "tinysim: cannot write flash file '%s'\n", args.saveFlashPath.c_str());
    if (status == 0) status = kExitTrouble;
  }
  const tinysim::SimState state = simulator.Snapshot();
  std::fprintf(stderr, "tinysim: %llu host bytes, %llu answers, %zu violations\n",
               static_cast<unsigned long long>(state.counts.hostBytes),
               static_cast<unsigned long long>(state.counts.answers), state.violations.size());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments args;
  try {
    args = ParseArguments(argc, argv);
  } catch (const std::exception& error) {
    // Whatever went wrong with the arguments, nothing has run yet.
    std::fprintf(stderr, "tinysim: %s\n", error.what());
    return kExitUsage;
  }
  if (args.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  try {
    return Run(args);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return kExitTrouble;
  }
}
