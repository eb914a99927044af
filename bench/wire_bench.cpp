// SPDX-License-Identifier: GPL-3.0-or-later
// How close tinyburn comes to the speed of the line: runs the built tinyburn against the
// simulator in wire timing (115200 baud, 8N2) for the long operations, at the answer latencies
// of a USB serial converter, and prints the wall time next to the ideal one.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "sim/chip_facts.h"
#include "sim/config.h"
#include "sim/line_model.h"
#include "sim/pty_simulator.h"

extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;

// The pauses tinyburn must make, whatever the line: the probe waits 50 ms for an answer that
// must not come, ISP entry settles two control steps of 20 ms, high-voltage entry two of 20 ms
// and one of 10 ms, and the release 20 ms.
constexpr double kProbePauseS = 0.050;
constexpr double kIspEntryPausesS = 0.040;
constexpr double kHvEntryPausesS = 0.050;
constexpr double kReleasePauseS = 0.020;
// After a page write the ready poll shifts three bytes (48 pin-state bytes) in before the target
// is asked; only busy time beyond that must be waited out on top of the bytes.
constexpr double kPollBytesBeforeAnswer = 48;
constexpr uint32_t kPageBytes = tinysim::kPageBytes;

constexpr uint32_t kLatenciesMs[] = {0, 1, 16};
constexpr uint32_t kImageSeed = 2024;

enum class Check { ReadFile, NoDifference, FlashIsImage };

struct Scenario {
  const char* name;
  tinysim::ChipKind chip;
  bool highVoltage;
  std::vector<std::string> switches;  // "IMAGE" stands for the image file
  Check check;
};

struct Result {
  double wallS = 0;
  double idealS = 0;
  double cpuS = 0;
  uint64_t hostBytes = 0;
  bool ok = false;
  std::string why;
};

// Random bytes without 0xFF, so that a burn writes every page of the flash.
Bytes ImageWithoutBlanks(uint32_t size) {
  std::mt19937 generator(kImageSeed);
  std::uniform_int_distribution<int> byte(0, 0xFE);
  Bytes image(size);
  for (uint8_t& value : image) value = static_cast<uint8_t>(byte(generator));
  return image;
}

Bytes ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// The ideal time: every byte tinyburn wrote crosses the line back to back, plus the fixed
// pauses, plus the chip's busy time that no byte on the line can cover.
double IdealSeconds(const Scenario& scenario, uint64_t hostBytes) {
  double ideal = static_cast<double>(hostBytes) * tinysim::kByteTimeS;
  ideal += kProbePauseS + kReleasePauseS;
  ideal += scenario.highVoltage ? kHvEntryPausesS : kIspEntryPausesS;
  if (scenario.check == Check::FlashIsImage) {
    const double pages = tinysim::FactsOf(scenario.chip).flashBytes / kPageBytes;
    const double uncovered = tinysim::kPageWriteS - kPollBytesBeforeAnswer * tinysim::kByteTimeS;
    if (uncovered > 0) ideal += pages * uncovered;
  }
  return ideal;
}

Result RunOnce(const Scenario& scenario, uint32_t latencyMs, const std::string& tinyburn,
               const std::filesystem::path& dir) {
  Result result;
  const Bytes image = ImageWithoutBlanks(tinysim::FactsOf(scenario.chip).flashBytes);
  const std::string imagePath = (dir / "image.bin").string();
  const std::string outputPath = (dir / "output.txt").string();
  std::filesystem::remove(imagePath);
  if (scenario.check != Check::ReadFile) WriteFile(imagePath, image);

  tinysim::Config config;
  config.chip = scenario.chip;
  config.timing = tinysim::Timing::Wire;
  config.latencyMs = latencyMs;
  if (scenario.check != Check::FlashIsImage) config.flash = image;
  tinysim::PtySimulator sim(config);

  // Everything the child needs is made before the spawn: the simulator's thread runs beside.
  std::vector<std::string> args{tinyburn, "-c", sim.SlavePath()};
  if (scenario.highVoltage) args.push_back("-p");
  for (const std::string& s : scenario.switches) args.push_back(s == "IMAGE" ? imagePath : s);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The progress line is for a person at a terminal; here it would only cut into the table.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  const auto start = std::chrono::steady_clock::now();
  pid_t child = -1;
  const int spawned =
      posix_spawn(&child, tinyburn.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    result.why = "cannot start " + tinyburn;
    return result;
  }
  int status = 0;
  rusage usage{};
  while (wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  const auto end = std::chrono::steady_clock::now();
  sim.Stop();

  result.wallS = std::chrono::duration<double>(end - start).count();
  result.cpuS = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
  result.hostBytes = sim.HostByteCount();
  result.idealS = IdealSeconds(scenario, result.hostBytes);

  const std::string output = [&] {
    const Bytes text = ReadFile(outputPath);
    return std::string(text.begin(), text.end());
  }();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    result.why = "tinyburn failed: " + output;
    return result;
  }
  switch (scenario.check) {
    case Check::ReadFile:
      result.ok = ReadFile(imagePath) == image;
      if (!result.ok) result.why = "the file read differs from the flash";
      break;
    case Check::NoDifference:
      result.ok = output.find("different") == std::string::npos;
      if (!result.ok) result.why = "verify found differences: " + output;
      break;
    case Check::FlashIsImage: {
      const Bytes flash = sim.Flash();
      result.ok = Bytes(flash.begin(), flash.begin() + image.size()) == image;
      if (!result.ok) result.why = "the burnt flash differs from the image";
      break;
    }
  }
  if (!sim.Violations().empty()) {
    result.ok = false;
    result.why = "violation: " + sim.Violations().front();
  }
  return result;
}

std::string CpuModel() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind("model name", 0) == 0) {
      const size_t colon = line.find(':');
      return colon == std::string::npos ? line : line.substr(colon + 2);
    }
  }
  return "unknown CPU";
}

// The programs sit side by side at the top of the build tree.
std::string TinyburnBeside(const char* self) {
  std::error_code error;
  std::filesystem::path me = std::filesystem::canonical("/proc/self/exe", error);
  if (error) me = self;
  return (me.parent_path() / "tinyburn").string();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string tinyburn = argc > 1 ? argv[1] : TinyburnBeside(argv[0]);
  if (access(tinyburn.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "wire_bench: no tinyburn at %s\n", tinyburn.c_str());
    return 2;
  }
  char dirTemplate[] = "/tmp/wire_bench.XXXXXX";
  if (mkdtemp(dirTemplate) == nullptr) {
    std::perror("wire_bench: mkdtemp");
    return 2;
  }
  const std::filesystem::path dir = dirTemplate;

  const std::vector<Scenario> scenarios{
      {"ISP read `-r`, ATtiny2313",
       tinysim::ChipKind::Tiny2313,
       false,
       {"-r", "IMAGE"},
       Check::ReadFile},
      {"ISP verify `-v`, ATtiny2313",
       tinysim::ChipKind::Tiny2313,
       false,
       {"-v", "IMAGE"},
       Check::NoDifference},
      {"ISP burn `-w`, ATtiny2313",
       tinysim::ChipKind::Tiny2313,
       false,
       {"-w", "IMAGE"},
       Check::FlashIsImage},
      {"HV read `-p -r`, ATtiny13",
       tinysim::ChipKind::Tiny13,
       true,
       {"-r", "IMAGE"},
       Check::ReadFile},
  };

  utsname system{};
  uname(&system);
  std::printf("Machine: %ld CPUs, %s, Linux %s\n\n", sysconf(_SC_NPROCESSORS_ONLN),
              CpuModel().c_str(), system.release);
  std::printf("| operation | latency | host bytes | wall | ideal | wall / ideal | CPU of wall |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|\n");
  bool allOk = true;
  for (const Scenario& scenario : scenarios) {
    for (const uint32_t latencyMs : kLatenciesMs) {
      const Result r = RunOnce(scenario, latencyMs, tinyburn, dir);
      if (!r.ok) {
        allOk = false;
        std::printf("| %s | %u ms | failed: %s |\n", scenario.name, latencyMs, r.why.c_str());
        continue;
      }
      std::printf("| %s | %u ms | %llu | %.2f s | %.2f s | %.3f | %.1f %% |\n", scenario.name,
                  latencyMs, static_cast<unsigned long long>(r.hostBytes), r.wallS, r.idealS,
                  r.wallS / r.idealS, 100.0 * r.cpuS / r.wallS);
      std::fflush(stdout);
    }
  }
  const double pollMs = kPollBytesBeforeAnswer * tinysim::kByteTimeS * 1000;
  const double pageMs = tinysim::kPageWriteS * 1000;
  std::printf(
      "\nIdeal: the bytes tinyburn wrote, as the simulator counted them, at 11 bits a byte and "
      "115200 baud, plus the pauses it must make (probe 50 ms, ISP entry 40 ms or high-voltage "
      "entry 50 ms, release 20 ms), plus for a burn each page write's busy time (%.1f ms) beyond "
      "the %.0f bytes of the ready poll that go out before the chip is asked (%.2f ms): %s. "
      "CPU: tinyburn's user and system time as a share of the wall time; the simulator's is not "
      "counted.\n",
      pageMs, kPollBytesBeforeAnswer, pollMs,
      pageMs > pollMs ? "the rest is added" : "none, the poll covers it");
  std::filesystem::remove_all(dir);
  return allOk ? 0 : 1;
}
