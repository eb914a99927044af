// SPDX-License-Identifier: GPL-3.0-or-later
// The command line of a run.
#pragma once

#include <cstdint>

#include "host/text.h"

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
  TextBuffer ttyName{};
  bool writeFuseLow = false;
  uint8_t fuseLow = 0;
  bool writeFuseHigh = false;
  uint8_t fuseHigh = 0;
  bool writeFuseExtended = false;
  uint8_t fuseExtended = 0;
  bool writeLocks = false;
  uint8_t locks = 0;
  bool overrideSignature = false;
  TextBuffer fileName{};
};

extern Options options;

// Walks the arguments into options; ends the process on -h, a bad bitset, a name too long for
// its buffer, an unknown switch or -r together with -w or -v.
void ParseCommandLine();
// Reads the next argument as a bitset of 0 and 1 digits; ends the process when it is not one.
void ParseBitset(uint8_t& value);

}  // namespace tinyburn
