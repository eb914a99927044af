// SPDX-License-Identifier: GPL-3.0-or-later
// Runs the built tinyburn against a simulated adapter and target on a pseudo-terminal, and
// hands back what it printed together with the simulated chip as the run left it.
#pragma once

#include <termios.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/config.h"
#include "sim/device.h"
#include "sim/simulator.h"
#include "tests/support/chip_data.h"
#include "tests/support/run_program.h"

namespace tbtest {

struct SimRunOptions {
  ProgramInput input;  // standard input, time-out and environment of tinyburn
  // A command that runs tinyburn, given its path and arguments after its own (a shell script
  // as `sh -c 'script' sh`, which finds tinyburn's command line in "$@").
  std::vector<std::string> commandPrefix;
  bool unprivileged = false;  // run tinyburn as a user for whom file mode bits count
  // When to send input.signal, asked of the simulator as it serves the run.
  std::function<bool(const tinysim::Simulator&)> signalWhen;
};

struct SimRun {
  ProgramResult program;
  // The simulated chip and line after the run.
  std::vector<uint8_t> flash;  // the chip's whole flash
  std::vector<uint8_t> eeprom;  // the chip's whole EEPROM
  uint8_t lowFuse = 0;
  uint8_t highFuse = 0;
  uint8_t extendedFuse = 0;
  uint8_t lockBits = 0;
  std::vector<tinysim::Event> events;
  std::vector<std::string> violations;
  std::vector<uint8_t> hostBytes;        // everything tinyburn sent, in order
  std::vector<tinysim::RawByte> rawLog;  // both directions, in the order of their times
  tinysim::ClockPhases phases;  // the shortest SCK and SCI levels the chip saw
  // The tty's line settings before the run and after it.
  termios ttyBefore{};
  termios ttyAfter{};
};

// Starts a simulator with `config`, runs tinyburn with `args` and stops the simulator once the
// line has gone quiet. An argument "{tty}" stands for the simulator's tty; when there is none,
// "-c <tty>" goes before `args`.
SimRun RunOnSimulator(const tinysim::Config& config, const std::vector<std::string>& args,
                      const SimRunOptions& options = {});

// Empty when SimRunOptions::unprivileged can be honoured here, otherwise the reason why not.
std::string UnprivilegedRunUnavailable();

// The ISP instructions and high-voltage frames of a trace, in order.
std::vector<tinysim::Event> Instructions(const std::vector<tinysim::Event>& events);

// The control values of a trace, in order.
std::vector<uint8_t> ControlValues(const std::vector<tinysim::Event>& events);

// The chip operations of a trace in order, one name for each operation carried out:
// "enable", "signature", "calibration", "lock-read", "fuse-low-read", "fuse-high-read",
// "fuse-ext-read",
// "read-flash", "erase", "write-flash" (the ready polls with the erase or write they wait
// for), "fuse-low", "fuse-high", "fuse-ext", "lock", and "release" for the control value that ends
// programming mode.
std::vector<std::string> Operations(const std::vector<tinysim::Event>& events);

// The chip's whole flash with these bytes from address 0 and erased bytes after them.
std::vector<uint8_t> Whole(tinysim::ChipKind chip, std::vector<uint8_t> start);

// The path of a file in tests/fixtures.
std::string FixturePath(const std::string& name);

// The run ended with `status` (0: everything asked was done; 1: a verify found differences or
// a requested write was refused), in time, with nothing on standard error and no violation of
// the line's rules.
void ExpectCleanRun(const SimRun& run, int status = 0);

// The tty's line has the settings it had before: the fields a run that configures it changes.
void ExpectSameLineSettings(const termios& before, const termios& after);

// What -l prints for these flash bytes: a line end, then sixteen " xx" groups a line.
std::string Listing(std::span<const uint8_t> flash);

// A byte as tinyburn prints it: a blank and two lowercase hex digits.
std::string Hex(uint8_t value);

// What the identification line shows.
struct Identification {
  std::array<uint8_t, 3> signature{};
  std::string chipText;  // " Signature tiny13", ...
  uint8_t calibration = 0;
  uint8_t lockShown = 0x03;  // the two lock bits
  uint8_t lowFuse = 0;
  uint8_t highFuse = 0;
  std::optional<uint8_t> extendedFuse{};  // shown only where tinyburn handles one
};

// A simulated chip of that kind as it comes from the factory.
Identification FactoryIdentification(tinysim::ChipKind chip);

// "signature:" and the three bytes: how the line begins, and all of it for an unknown chip.
std::string SignaturePart(const std::array<uint8_t, 3>& signature);
// The whole identification line with its line end.
std::string IdentificationLine(const Identification& shown);

}  // namespace tbtest
