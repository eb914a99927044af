// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/sim_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <utility>

#include "sim/chip_facts.h"
#include "sim/start_simulator.h"

namespace tbtest {
namespace {

using tinysim::Event;

// The user nobody: owns nothing that the tests create.
constexpr const char* kSetpriv = "/usr/bin/setpriv";
// On Linux 65534 is the usual user and group id of nobody. Root's supplementary groups are dropped
// as well, since they could still open a file through its group bits. The closing "--" ends
// setpriv's own options, so tinyburn's options after it are not taken for setpriv's.
const std::vector<std::string> kAsNobody = {kSetpriv, "--reuid=65534", "--regid=65534",
                                            "--clear-groups", "--"};

constexpr uint8_t kReleaseControl = 0x04;
constexpr uint8_t kHvLoadCommandSii = 0x4C;
constexpr uint8_t kIspPollReady = 0xF0;

// Looks at the second byte of each frame, the SII byte. Several high-voltage operations share one
// command byte and differ only in the SII bytes that follow it, so HvOperation needs this to tell
// them apart.
bool Contains(const std::vector<Event>& frames, uint8_t sii) {
  for (const Event& frame : frames) {
    if (frame.bytes[1] == sii) return true;
  }
  return false;
}

// An ISP instruction's operation, and whether it begins a new one (an operation of several
// instructions begins at its first address).
std::pair<std::string, bool> IspOperation(const std::array<uint8_t, 4>& bytes) {
  // The two middle bytes hold the address. Signature reads 30 00 00, 30 00 01 and 30 00 02 give
  // true, false, false, so Operations names them once.
  const bool atZero = bytes[1] == 0 && bytes[2] == 0;
  switch (bytes[0]) {
    case 0x30:
      return {"signature", atZero};
    case 0x38:
      return {"calibration", true};
    case 0x58:
      return {bytes[1] == 0x08 ? "fuse-high-read" : "lock-read", true};
    case 0x50:
      return {bytes[1] == 0x08 ? "fuse-ext-read" : "fuse-low-read", true};
    case 0x20:
      return {"read-flash", atZero};
    // The high byte of a flash word continues the read its low byte began, even at address 0.
    case 0x28:
      return {"read-flash", false};
    case 0x40:
      return {"write-flash", atZero};
    // Loading a high byte and writing the page both continue the write that the low byte at
    // address 0 began.
    case 0x48:
    case 0x4C:
      return {"write-flash", false};
    case 0xAC:
      switch (bytes[1]) {
        case 0x53:
          return {"enable", true};
        case 0x80:
          return {"erase", true};
        case 0xA0:
          return {"fuse-low", true};
        case 0xA8:
          return {"fuse-high", true};
        case 0xA4:
          return {"fuse-ext", true};
        case 0xE0:
          return {"lock", true};
      }
      // An 0xAC instruction with a second byte not listed leaves the inner switch and ends as
      // "unknown".
      break;
  }
  return {"unknown", true};
}

// A high-voltage operation: its command frame and the frames up to the next command.
std::string HvOperation(uint8_t command, const std::vector<Event>& frames) {
  switch (command) {
    case 0x08:
      return Contains(frames, 0x78) ? "calibration" : "signature";
    // The lock bits have no test of their own: a read that shows none of the three fuse SII bytes
    // is taken as theirs.
    case 0x04:
      if (Contains(frames, 0x7A)) return "fuse-high-read";
      if (Contains(frames, 0x6A)) return "fuse-ext-read";
      if (Contains(frames, 0x68)) return "fuse-low-read";
      return "lock-read";
    case 0x02:
      return "read-flash";
    case 0x10:
      return "write-flash";
    case 0x80:
      return "erase";
    case 0x40:
      if (Contains(frames, 0x74)) return "fuse-high";
      return Contains(frames, 0x66) ? "fuse-ext" : "fuse-low";
    case 0x20:
      return "lock";
  }
  return "unknown";
}

// Without a value: not probed yet. With a value, an empty string means that the switch to nobody
// works, and other text is the reason why not.
std::optional<std::string> cachedUnprivilegedReason;

}  // namespace

// The command line is built from the outside in: the prefix, then setpriv, then tinyburn, then its
// arguments. The chip is read only after the program has ended and the simulator has stopped, so
// the snapshot covers the whole run.
SimRun RunOnSimulator(const tinysim::Config& config, const std::vector<std::string>& args,
                      const SimRunOptions& options) {
  const std::unique_ptr<tinysim::Simulator> started = tinysim::StartSimulator(config);
  tinysim::Simulator& simulator = *started;
  std::vector<std::string> argv = options.commandPrefix;
  // Only root needs the switch; for another user the mode bits count already.
  if (options.unprivileged && geteuid() == 0) {
    argv.insert(argv.end(), kAsNobody.begin(), kAsNobody.end());
    // The pseudo-terminal belongs to root; the run must still reach it.
    chmod(simulator.SlavePath().c_str(), 0666);
  }
  argv.push_back(TinyburnPath());
  bool ttyPlaced = false;
  for (const std::string& arg : args) {
    ttyPlaced = ttyPlaced || arg == "{tty}";
    argv.push_back(arg == "{tty}" ? simulator.SlavePath() : arg);
  }
  if (!ttyPlaced) {
    // Counting back from the end finds the place right after tinyburn's path, however long the
    // prefix is. With three prefix words and two arguments argv has six entries, and "-c" goes in
    // at index 4.
    const auto at = argv.end() - static_cast<std::ptrdiff_t>(args.size());
    argv.insert(at, {"-c", simulator.SlavePath()});
  }

  SimRun run;
  run.ttyBefore = simulator.SlaveSettings();
  // A copy, because the caller's options are const and signalWhen may be replaced. A signalWhen
  // set directly in options.input stays when options.signalWhen is empty.
  ProgramInput input = options.input;
  if (options.signalWhen) {
    // Capturing by reference holds here because RunProgram asks the question only before it
    // returns, while the simulator and the options still exist.
    input.signalWhen = [&simulator, &options] { return options.signalWhen(simulator); };
  }
  run.program = RunProgram(argv, input);
  simulator.Stop();
  run.ttyAfter = simulator.SlaveSettings();
  tinysim::SimState state = simulator.Snapshot();
  run.flash = std::move(state.flash);
  run.eeprom = std::move(state.eeprom);
  run.lowFuse = state.lowFuse;
  run.extendedFuse = state.extendedFuse;
  run.highFuse = state.highFuse;
  run.lockBits = state.lockBits;
  run.events = std::move(state.events);
  run.violations = std::move(state.violations);
  run.hostBytes = std::move(state.hostBytes);
  run.rawLog = std::move(state.rawLog);
  run.phases = state.phases;
  return run;
}

// Tests call this to learn whether an unprivileged run can work. Being root is not enough, as a
// container may forbid changing the user, so the real setpriv command is tried once on a harmless
// program and the outcome kept for later calls.
std::string UnprivilegedRunUnavailable() {
  if (geteuid() != 0) return "";  // mode bits already count for this user
  if (!cachedUnprivilegedReason) {
    if (access(kSetpriv, X_OK) != 0) {
      cachedUnprivilegedReason = std::string(kSetpriv) + " is not installed";
    } else {
      std::vector<std::string> argv = kAsNobody;
      argv.push_back("/bin/true");
      const ProgramResult probe = RunProgram(argv);
      cachedUnprivilegedReason =
          probe.status == 0 ? "" : "setpriv cannot switch to the user nobody here: " + probe.err;
    }
  }
  return *cachedUnprivilegedReason;
}

std::vector<Event> Instructions(const std::vector<Event>& events) {
  std::vector<Event> found;
  for (const Event& event : events) {
    if (event.kind == Event::Kind::kIsp || event.kind == Event::Kind::kHvFrame) {
      found.push_back(event);
    }
  }
  return found;
}

// An ISP instruction is named as it comes. A high-voltage operation is named only when the next
// command frame, a control value or the end of the trace closes it, because its name depends on
// frames after the command.
std::vector<std::string> Operations(const std::vector<Event>& events) {
  std::vector<std::string> names;
  // The release value can also be sent before programming begins; it counts as a release only once
  // an instruction has been seen.
  bool sawInstruction = false;
  // The frames of the high-voltage operation still open, its command frame first.
  std::vector<Event> hvFrames;
  const auto closeHv = [&] {
    if (hvFrames.empty()) return;
    names.push_back(HvOperation(hvFrames.front().bytes[0], hvFrames));
    hvFrames.clear();
  };
  for (const Event& event : events) {
    switch (event.kind) {
      case Event::Kind::kIsp: {
        sawInstruction = true;
        // A ready poll belongs to the write or erase it waits for.
        if (event.bytes[0] == kIspPollReady && !names.empty()) break;
        const auto [name, begins] = IspOperation(event.bytes);
        // Repeats of a name merge unless the instruction begins a new operation, so two full
        // signature reads in a row give two names.
        if (begins || names.empty() || names.back() != name) names.push_back(name);
        break;
      }
      case Event::Kind::kHvFrame:
        sawInstruction = true;
        if (event.bytes[1] == kHvLoadCommandSii) closeHv();
        hvFrames.push_back(event);
        break;
      case Event::Kind::kControl:
        // The open operation must be named first, or "release" would stand before the work it
        // ends.
        closeHv();
        if (sawInstruction && event.bytes[0] == kReleaseControl) names.push_back("release");
        break;
      default:
        break;
    }
  }
  closeHv();
  return names;
}

std::vector<uint8_t> ControlValues(const std::vector<tinysim::Event>& events) {
  std::vector<uint8_t> values;
  for (const auto& event : events) {
    if (event.kind == tinysim::Event::Kind::kControl) values.push_back(event.bytes[0]);
  }
  return values;
}

// Bytes beyond the flash size are cut off, so the result has the chip's size for any input.
std::vector<uint8_t> Whole(tinysim::ChipKind chip, std::vector<uint8_t> start) {
  start.resize(FlashSize(chip), 0xFF);
  return start;
}

// Two steps up from this source file lead from tests/support to tests. If the compiler was given a
// relative path, the result is relative too and depends on the working directory.
std::string FixturePath(const std::string& name) {
  return (std::filesystem::path(__FILE__).parent_path().parent_path() / "fixtures" / name).string();
}

// All four checks run even when one fails, so a failure shows the output, the error text and the
// list of violations together.
void ExpectCleanRun(const SimRun& run, int status) {
  EXPECT_EQ(run.program.status, status) << run.program.out;
  EXPECT_FALSE(run.program.timedOut);
  EXPECT_EQ(run.program.err, "");
  EXPECT_EQ(run.violations, std::vector<std::string>{});
}

void ExpectSameLineSettings(const termios& before, const termios& after) {
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
}

// The line end comes before each group of sixteen, and one more closes the text. Seventeen bytes
// give a full line and a line with one byte; no bytes give a single line end.
std::string Listing(std::span<const uint8_t> flash) {
  std::string text;
  for (size_t i = 0; i < flash.size(); ++i) {
    if (i % 16 == 0) text += '\n';
    text += Hex(flash[i]);
  }
  return text + '\n';
}

std::string Hex(uint8_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  return {' ', kDigits[value >> 4], kDigits[value & 0x0F]};
}

// The six values follow the order of Identification's members, so a member added among them must
// be added here as well. extendedFuse stays empty unless set below, and IdentificationLine then
// leaves its part out.
Identification FactoryIdentification(tinysim::ChipKind chip) {
  const tinysim::ChipFacts& facts = tinysim::FactsOf(chip);
  // The chip's name as tinyburn's table gives it: "t85" is "tiny85".
  const std::string text = std::string(" Signature tiny") + (facts.option + 1);
  // Both lock bits unprogrammed; a fuse's unused bits read as 1.
  Identification shown{facts.signature,
                       text,
                       facts.calibration[0],
                       0x03,
                       static_cast<uint8_t>(facts.fuses[0] | facts.unused[0]),
                       static_cast<uint8_t>(facts.fuses[1] | facts.unused[1])};
  // tinyburn leaves the ATtiny2313's extended fuse alone.
  if (facts.hasExtendedFuse && chip != tinysim::ChipKind::kTiny2313) {
    shown.extendedFuse = static_cast<uint8_t>(facts.fuses[2] | facts.unused[2]);
  }
  return shown;
}

std::string SignaturePart(const std::array<uint8_t, 3>& signature) {
  return "signature:" + Hex(signature[0]) + Hex(signature[1]) + Hex(signature[2]);
}

// Hex brings its own leading blank, so the labels end at the colon: a lock value of 0x03 reads "
// lock: 03".
std::string IdentificationLine(const Identification& shown) {
  return SignaturePart(shown.signature) + shown.chipText + "  calibrate:" + Hex(shown.calibration) +
         "  lock:" + Hex(shown.lockShown) + "  fuses(low):" + Hex(shown.lowFuse) +
         "  fuses(high):" + Hex(shown.highFuse) +
         (shown.extendedFuse ? "  fuses(ext):" + Hex(*shown.extendedFuse) : "") + "\n";
}

}  // namespace tbtest
