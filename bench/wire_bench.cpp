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

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "sim/chip_facts.h"
#include "sim/config.h"
#include "sim/line_model.h"
#include "sim/pty_simulator.h"
#include "sim/start_simulator.h"

extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;

// The pauses tinyburn must make, whatever the line: a quiet line of 50 ms before the probe, the
// probe waits 50 ms for an answer that must not come, ISP entry settles two control steps of
// 20 ms, high-voltage entry two of 20 ms and one of 10 ms, and the release 20 ms.
constexpr double kQuietLinePauseS = 0.050;
constexpr double kProbePauseS = 0.050;
constexpr double kIspEntryPausesS = 0.040;
constexpr double kHvEntryPausesS = 0.050;
constexpr double kReleasePauseS = 0.020;
// After a page write or the erase the ready poll shifts three bytes (48 pin-state bytes) in
// before the target is asked; only busy time beyond that must be waited out on top of the bytes.
// A high-voltage ready sample is a single byte, so there the whole busy time counts.
constexpr double kPollBytesBeforeAnswer = 48;
constexpr uint64_t kIspPollBytes = 64;
constexpr uint8_t kIspPollReady = 0xF0;
constexpr uint8_t kHvSdoSample = 0x21;
constexpr uint8_t kHvClock = 0x10;
constexpr uint8_t kIspReadLow = 0x20;
constexpr uint8_t kIspReadHigh = 0x28;
constexpr uint8_t kIspLoadLow = 0x40;
constexpr uint8_t kIspLoadHigh = 0x48;
constexpr uint8_t kIspWritePage = 0x4C;
constexpr uint8_t kHvReadFlash = 0x02;    // SDI of the command frame
constexpr uint8_t kHvLoadCommand = 0x4C;  // its SII

constexpr uint32_t kLatenciesMs[] = {0, 1, 16};
constexpr uint32_t kImageSeed = 2024;
constexpr uint32_t kOldProgramSeed = 1999;
// A small program as avr-gcc makes one for a quick try: a blink with a delay loop.
constexpr uint32_t kSmallProgramBytes = 174;

enum class Check { kReadFile, kNoDifference, kFlashIsImage };
// The part of a run whose own time a target speaks of: the flash read or the burn.
enum class Phase { kWhole, kIspRead, kIspBurn, kHvRead };

struct Scenario {
  const char* name;
  tinysim::ChipKind chip;
  bool highVoltage;
  std::vector<std::string> switches;  // "IMAGE" stands for the image file
  Check check;
  uint32_t imageBytes = 0;  // 0: the whole flash
  bool oldProgram = false;  // the chip holds an older program, which the erase must remove
  // Through our firmware's engine on the simulated board instead of the built-in adapter, with
  // the time the run must stay within.
  bool engine = false;
  double targetS = 0;
  Phase phase = Phase::kWhole;
};

#ifdef TINYBURN_ADAPTER_ELF
constexpr const char* kAdapterElf = TINYBURN_ADAPTER_ELF;
#else
constexpr const char* kAdapterElf = "";
#endif

struct Result {
  double wallS = 0;
  double idealS = 0;
  double cpuS = 0;
  uint64_t hostBytes = 0;
  // The time of the scenario's phase alone, by the simulator's stamps; negative when not taken.
  double phaseS = -1;
  tinysim::ClockPhases phases;
  double cpuHz = 0;
  bool ok = false;
  std::string why;
};

// Random bytes without 0xFF, so that a burn writes every page of the image.
Bytes ImageWithoutBlanks(uint32_t size, uint32_t seed = kImageSeed) {
  std::mt19937 generator(seed);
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

uint32_t ImageBytes(const Scenario& scenario) {
  return scenario.imageBytes != 0 ? scenario.imageBytes
                                  : tinysim::FactsOf(scenario.chip).flashBytes;
}

bool Erases(const Scenario& scenario) {
  for (const std::string& s : scenario.switches) {
    if (s == "-e") return true;
  }
  return false;
}

// Bytes that only wait for the chip: ISP ready polls after the first of each wait, and the
// high-voltage SDO samples (a reply request with no clock edge after it).
uint64_t WaitingBytes(const std::vector<uint8_t>& hostBytes,
                      const std::vector<tinysim::Event>& events) {
  uint64_t bytes = 0;
  for (size_t i = 1; i < events.size(); ++i) {
    const bool poll =
        events[i].kind == tinysim::Event::Kind::kIsp && events[i].bytes[0] == kIspPollReady;
    if (poll && events[i - 1].kind == tinysim::Event::Kind::kIsp &&
        events[i - 1].bytes[0] == kIspPollReady) {
      bytes += kIspPollBytes;
    }
  }
  for (size_t i = 0; i < hostBytes.size(); ++i) {
    const bool clockFollows = i + 1 < hostBytes.size() && (hostBytes[i + 1] & kHvClock) != 0;
    if (hostBytes[i] == kHvSdoSample && !clockFollows) ++bytes;
  }
  return bytes;
}

// The chip's busy time that no byte on the line covers, for one wait.
double Uncovered(bool highVoltage, double busyS) {
  if (highVoltage) return busyS;
  return std::max(0.0, busyS - kPollBytesBeforeAnswer * tinysim::kByteTimeS);
}

// The ideal time: every byte tinyburn wrote crosses the line back to back, plus the fixed
// pauses, plus the chip's busy time that no byte on the line can cover (the bytes that only
// wait for the chip are not counted beside it).
double IdealSeconds(const Scenario& scenario, uint64_t hostBytes, uint64_t waitingBytes) {
  double ideal = static_cast<double>(hostBytes - waitingBytes) * tinysim::kByteTimeS;
  ideal += kQuietLinePauseS + kProbePauseS + kReleasePauseS;
  ideal += scenario.highVoltage ? kHvEntryPausesS : kIspEntryPausesS;
  if (Erases(scenario)) {
    ideal += Uncovered(scenario.highVoltage, tinysim::FactsOf(scenario.chip).chipEraseS);
  }
  if (scenario.check == Check::kFlashIsImage) {
    const uint32_t pageBytes = 2 * tinysim::FactsOf(scenario.chip).pageWords;
    const uint32_t pages = (ImageBytes(scenario) + pageBytes - 1) / pageBytes;
    ideal += pages * Uncovered(scenario.highVoltage, tinysim::kPageWriteS);
  }
  return ideal;
}

bool IspCode(const tinysim::Event& event, std::initializer_list<uint8_t> codes) {
  return event.kind == tinysim::Event::Kind::kIsp &&
         std::find(codes.begin(), codes.end(), event.bytes[0]) != codes.end();
}

// From the first instruction or frame that starts the phase to the last one of it before an
// instruction or frame of something else.
double PhaseSeconds(Phase phase, const std::vector<tinysim::Event>& events) {
  const auto starts = [phase](const tinysim::Event& e) {
    switch (phase) {
      case Phase::kIspRead:
        return IspCode(e, {kIspReadLow});
      case Phase::kIspBurn:
        return IspCode(e, {kIspLoadLow});
      case Phase::kHvRead:
        return e.kind == tinysim::Event::Kind::kHvFrame && e.bytes[0] == kHvReadFlash &&
               e.bytes[1] == kHvLoadCommand;
      case Phase::kWhole:
        break;
    }
    return false;
  };
  const auto belongs = [phase](const tinysim::Event& e) {
    switch (phase) {
      case Phase::kIspRead:
        return IspCode(e, {kIspReadLow, kIspReadHigh});
      case Phase::kIspBurn:
        return IspCode(e, {kIspLoadLow, kIspLoadHigh, kIspWritePage, kIspPollReady});
      case Phase::kHvRead:
        return e.kind == tinysim::Event::Kind::kHvFrame;
      case Phase::kWhole:
        break;
    }
    return false;
  };
  const auto first = std::find_if(events.begin(), events.end(), starts);
  if (first == events.end()) return -1;
  double last = first->time;
  for (auto e = first; e != events.end(); ++e) {
    const bool instruction =
        e->kind == tinysim::Event::Kind::kIsp || e->kind == tinysim::Event::Kind::kHvFrame;
    if (!instruction) continue;
    if (!belongs(*e)) break;
    last = e->time;
  }
  return last - first->time;
}

// The shortest SCK level against the sheets' minimum for the chip's clock; the SCI level in
// high voltage, whose clock the chip takes from SCI itself.
std::string PhaseColumn(const Result& r, bool highVoltage) {
  char text[96];
  if (highVoltage) {
    if (r.phases.sciS <= 0) return "-";
    std::snprintf(text, sizeof text, "SCI %.2f us", r.phases.sciS * 1e6);
    return text;
  }
  if (r.phases.sckS <= 0 || r.cpuHz <= 0) return "-";
  const double minimumS = tinysim::SckPhaseMinS(r.cpuHz);
  std::snprintf(text, sizeof text, "%.2f us / %.2f us (%.2fx)", r.phases.sckS * 1e6,
                minimumS * 1e6, r.phases.sckS / minimumS);
  return text;
}

Result RunOnce(const Scenario& scenario, uint32_t latencyMs, const std::string& tinyburn,
               const std::filesystem::path& dir) {
  Result result;
  const Bytes image = ImageWithoutBlanks(ImageBytes(scenario));
  const std::string imagePath = (dir / "image.bin").string();
  const std::string outputPath = (dir / "output.txt").string();
  std::filesystem::remove(imagePath);
  if (scenario.check != Check::kReadFile) WriteFile(imagePath, image);

  tinysim::Config config;
  config.chip = scenario.chip;
  config.timing = tinysim::Timing::kWire;
  if (scenario.engine) config.adapterElf = kAdapterElf;
  config.latencyMs = latencyMs;
  if (scenario.check != Check::kFlashIsImage) config.flash = image;
  if (scenario.oldProgram) {
    config.flash = ImageWithoutBlanks(tinysim::FactsOf(scenario.chip).flashBytes, kOldProgramSeed);
  }
  const std::unique_ptr<tinysim::Simulator> started = tinysim::StartSimulator(config);
  tinysim::Simulator& sim = *started;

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
  const tinysim::SimState state = sim.Snapshot();
  result.hostBytes = state.hostBytes.size();
  result.phases = state.phases;
  result.cpuHz = state.cpuHz;
  if (scenario.phase != Phase::kWhole) result.phaseS = PhaseSeconds(scenario.phase, state.events);
  result.idealS =
      IdealSeconds(scenario, result.hostBytes, WaitingBytes(state.hostBytes, state.events));

  const std::string output = [&] {
    const Bytes text = ReadFile(outputPath);
    return std::string(text.begin(), text.end());
  }();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    result.why = "tinyburn failed: " + output;
    return result;
  }
  switch (scenario.check) {
    case Check::kReadFile:
      result.ok = ReadFile(imagePath) == image;
      if (!result.ok) result.why = "the file read differs from the flash";
      break;
    case Check::kNoDifference:
      result.ok = output.find("different") == std::string::npos;
      if (!result.ok) result.why = "verify found differences: " + output;
      break;
    case Check::kFlashIsImage: {
      Bytes expected = image;
      expected.resize(tinysim::FactsOf(scenario.chip).flashBytes, tinysim::kErased);
      result.ok = state.flash == expected;
      if (!result.ok) result.why = "the burnt flash differs from the image";
      break;
    }
  }
  if (!state.violations.empty()) {
    result.ok = false;
    result.why = "violation: " + state.violations.front();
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
  const std::string tinyburn = argc > 1 && *argv[1] != '\0' ? argv[1] : TinyburnBeside(argv[0]);
  // Only the operations whose name holds this text, when one is given.
  const std::string only = argc > 2 ? argv[2] : "";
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
       tinysim::ChipKind::kTiny2313,
       false,
       {"-r", "IMAGE"},
       Check::kReadFile},
      {"ISP verify `-v`, ATtiny2313",
       tinysim::ChipKind::kTiny2313,
       false,
       {"-v", "IMAGE"},
       Check::kNoDifference},
      {"ISP burn `-w`, ATtiny2313",
       tinysim::ChipKind::kTiny2313,
       false,
       {"-w", "IMAGE"},
       Check::kFlashIsImage},
      {"ISP erase and burn `-e -w` of 174 bytes, ATtiny2313",
       tinysim::ChipKind::kTiny2313,
       false,
       {"-e", "-w", "IMAGE"},
       Check::kFlashIsImage,
       kSmallProgramBytes,
       true},
      {"HV read `-p -r`, ATtiny13",
       tinysim::ChipKind::kTiny13,
       true,
       {"-r", "IMAGE"},
       Check::kReadFile},
      {"HV burn `-p -w`, ATtiny13",
       tinysim::ChipKind::kTiny13,
       true,
       {"-w", "IMAGE"},
       Check::kFlashIsImage},
      {"HV erase and burn `-p -e -w` of 174 bytes, ATtiny13",
       tinysim::ChipKind::kTiny13,
       true,
       {"-e", "-w", "IMAGE"},
       Check::kFlashIsImage,
       kSmallProgramBytes,
       true},
      {"engine: ISP read `-r`, ATtiny2313",
       tinysim::ChipKind::kTiny2313,
       false,
       {"-r", "IMAGE"},
       Check::kReadFile,
       0,
       false,
       true,
       0.6},
      {"engine: ISP erase, burn and verify `-e -w -v`, ATtiny2313",
       tinysim::ChipKind::kTiny2313,
       false,
       {"-e", "-w", "-v", "IMAGE"},
       Check::kFlashIsImage,
       0,
       false,
       true,
       1.5},
      {"engine: HV read `-p -r`, ATtiny13",
       tinysim::ChipKind::kTiny13,
       true,
       {"-r", "IMAGE"},
       Check::kReadFile,
       0,
       false,
       true,
       0},
      {"engine: HV erase and burn `-p -e -w`, ATtiny13",
       tinysim::ChipKind::kTiny13,
       true,
       {"-e", "-w", "IMAGE"},
       Check::kFlashIsImage,
       0,
       false,
       true,
       0},
      {"engine: ISP read `-r`, ATtiny85",
       tinysim::ChipKind::kTiny85,
       false,
       {"-r", "IMAGE"},
       Check::kReadFile,
       0,
       false,
       true,
       1.3,
       Phase::kIspRead},
      {"engine: ISP erase and burn `-e -w`, ATtiny85",
       tinysim::ChipKind::kTiny85,
       false,
       {"-e", "-w", "IMAGE"},
       Check::kFlashIsImage,
       0,
       false,
       true,
       1.6,
       Phase::kIspBurn},
      {"engine: HV read `-p -r`, ATtiny85",
       tinysim::ChipKind::kTiny85,
       true,
       {"-r", "IMAGE"},
       Check::kReadFile,
       0,
       false,
       true,
       1.0,
       Phase::kHvRead},
  };

  utsname system{};
  uname(&system);
  std::printf("Machine: %ld CPUs, %s, Linux %s\n\n", sysconf(_SC_NPROCESSORS_ONLN),
              CpuModel().c_str(), system.release);
  std::printf("| operation | latency | host bytes | wall | ideal | wall / ideal | CPU of wall |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|\n");
  bool allOk = true;
  // Runs the scenarios of one table at every latency, and prints a row of each run with `row`.
  const auto runTable = [&](bool engine, const auto& row) {
    for (const Scenario& scenario : scenarios) {
      if (scenario.engine != engine) continue;
      if (std::string(scenario.name).find(only) == std::string::npos) continue;
      for (const uint32_t latencyMs : kLatenciesMs) {
        const Result r = RunOnce(scenario, latencyMs, tinyburn, dir);
        if (!r.ok) {
          allOk = false;
          std::printf("| %s | %u ms | failed: %s |\n", scenario.name, latencyMs, r.why.c_str());
          continue;
        }
        row(scenario, latencyMs, r);
        std::fflush(stdout);
      }
    }
  };
  runTable(false, [](const Scenario& scenario, uint32_t latencyMs, const Result& r) {
    std::printf("| %s | %u ms | %llu | %.2f s | %.2f s | %.3f | %.1f %% |\n", scenario.name,
                latencyMs, static_cast<unsigned long long>(r.hostBytes), r.wallS, r.idealS,
                r.wallS / r.idealS, 100.0 * r.cpuS / r.wallS);
  });
  // The engine's rows: the firmware clocks the chip itself, so the line's bytes say little of
  // the time; the run is held against what it must stay within.
  if (*kAdapterElf != '\0') {
    std::printf(
        "\n| engine operation | latency | host bytes | wall | read or burn alone | target | "
        "shortest SCK level / minimum | CPU of wall |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|\n");
  }
  if (*kAdapterElf != '\0') {
    runTable(true, [](const Scenario& scenario, uint32_t latencyMs, const Result& r) {
      const std::string target =
          scenario.targetS > 0 ? std::to_string(scenario.targetS).substr(0, 3) + " s" : "-";
      char phase[32] = "-";
      if (r.phaseS >= 0) std::snprintf(phase, sizeof phase, "%.2f s", r.phaseS);
      std::printf("| %s | %u ms | %llu | %.2f s | %s | %s | %s | %.1f %% |\n", scenario.name,
                  latencyMs, static_cast<unsigned long long>(r.hostBytes), r.wallS, phase,
                  target.c_str(), PhaseColumn(r, scenario.highVoltage).c_str(),
                  100.0 * r.cpuS / r.wallS);
    });
  }
  const double pollMs = kPollBytesBeforeAnswer * tinysim::kByteTimeS * 1000;
  const double pageMs = tinysim::kPageWriteS * 1000;
  const double eraseMs = tinysim::FactsOf(tinysim::ChipKind::kTiny2313).chipEraseS * 1000;
  std::printf(
      "\nIdeal: the bytes tinyburn wrote, as the simulator counted them, at 11 bits a byte and "
      "115200 baud, plus the pauses it must make (quiet line 50 ms, probe 50 ms, ISP entry 40 "
      "ms or high-voltage "
      "entry 50 ms, release 20 ms), plus the chip's busy time after each page write (%.1f ms) "
      "and the erase (%.1f ms) that no byte covers: in ISP the busy time beyond the %.0f bytes "
      "of the first ready poll that go out before the chip is asked (%.2f ms), in high voltage "
      "all of it; the polls after the first and the SDO samples only wait and are not counted "
      "as bytes. CPU: tinyburn's user and system time as a share of the wall time; the "
      "simulator's is not counted.\n",
      pageMs, eraseMs, kPollBytesBeforeAnswer, pollMs);
  if (*kAdapterElf != '\0') {
    std::printf(
        "\nEngine: read or burn alone is the time from the first to the last instruction or "
        "frame of the flash read or the burn, by the simulator's stamps; the shortest SCK level "
        "is the shortest one the chip saw, against the sheets' minimum for its clock (more than "
        "two of its cycles below 12 MHz, three from 12 MHz on); in high voltage the shortest SCI "
        "level.\n");
  }
  std::filesystem::remove_all(dir);
  return allOk ? 0 : 1;
}
