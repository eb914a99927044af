// SPDX-License-Identifier: GPL-3.0-or-later
// tinysim: a simulated programming adapter and target chip on a pseudo-terminal.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/command_line.h"
#include "sim/start_simulator.h"
#include "sim/state_file.h"

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitTrouble = 1;
constexpr int kExitSignalBase = 128;
constexpr int kExitCannotRun = 127;
// How long the line must be quiet after the command ended before the simulator stops.
constexpr uint32_t kAfterCommandQuietMs = 100;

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
  std::vector<std::string> words = tinysim::CommandForTty(command, tty);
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

int Run(const tinysim::Arguments& args) {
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
  if (!args.saveEepromPath.empty() && !tinysim::SaveRawFile(args.saveEepromPath, state.eeprom)) {
    std::fprintf(stderr, "tinysim: cannot write EEPROM file '%s'\n", args.saveEepromPath.c_str());
    if (status == 0) status = kExitTrouble;
  }
  if (!args.saveStatePath.empty() &&
      !tinysim::SaveStateText(args.saveStatePath,
                              tinysim::StateText(tinysim::FactsOf(args.config.chip), state))) {
    std::fprintf(stderr, "tinysim: cannot write state file '%s'\n", args.saveStatePath.c_str());
    if (status == 0) status = kExitTrouble;
  }
  std::fprintf(stderr, "tinysim: %llu host bytes, %llu answers, %zu violations\n",
               static_cast<unsigned long long>(state.counts.hostBytes),
               static_cast<unsigned long long>(state.counts.answers), state.violations.size());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // A program started with no words at all has no name to skip either.
  const std::vector<std::string> words(argc > 0 ? argv + 1 : argv, argv + argc);
  const tinysim::ParsedArguments parsed = tinysim::ParseArguments(words);
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "tinysim: %s\n", parsed.error.c_str());
    return kExitUsage;
  }
  if (parsed.arguments.help) {
    std::fputs(tinysim::kUsage, stdout);
    return 0;
  }
  try {
    return Run(parsed.arguments);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return kExitTrouble;
  }
}
