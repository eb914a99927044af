// SPDX-License-Identifier: GPL-3.0-or-later
// The command line of a run.
#pragma once

#include <cstdint>
#include <string>

namespace tinyburn {

// The parsed command line; written only by ParseCommandLine. The protocol switch -p lands in
// parallelMode (chip/protocol.h), which the chip operations read.
struct Options {
  bool testEmpty = false;
  bool eraseFlash = false;
  bool burnFile = false;
  bool listFlash = false;
  bool verifyFile = false;
  bool readToFile = false;
  std::string ttyName;
  bool ttyGiven = false;  // a -c, even one that came last with no name after it
  bool writeFuseLow = false;
  uint8_t fuseLow = 0;
  bool writeFuseHigh = false;
  uint8_t fuseHigh = 0;
  bool writeFuseExtended = false;
  uint8_t fuseExtended = 0;
  bool writeLocks = false;
  uint8_t locks = 0;
  bool overrideSignature = false;
  // -E: the image operations act on the EEPROM instead of the flash.
  bool eeprom = false;
  std::string fileName;
  // -b: the plain byte stream even with our own adapter.
  bool plainStream = false;
  // -k: the chip's clock where its fuses select an external clock or crystal; 0 when not given.
  uint32_t clockKHz = 0;
};

extern Options options;

// Walks the arguments into options; ends the process on -h, --help, --version, an empty
// argument, a second file name, a bad bitset, a name too long for its buffer, an unknown switch,
// -r to standard input or -r together with -w or -v.
void ParseCommandLine();
// Reads the next argument as a bitset of at most eight 0 and 1 digits, or as 0x and two
// hexadecimal digits; ends the process when it is neither.
void ParseBitset(uint8_t& value);
// Reads the next argument as a clock in kHz; ends the process when it is none.
void ParseClock(uint32_t& kHz);

}  // namespace tinyburn
