// SPDX-License-Identifier: GPL-3.0-or-later
// The tinysim command line: what a run is asked to do, read from its words.
#pragma once

#include <string>
#include <vector>

#include "sim/config.h"

namespace tinysim {

// The text --help shows.
extern const char* const kUsage;

struct Arguments {
  Config config;
  std::string saveFlashPath;         // the final flash is written there when not empty
  std::string saveEepromPath;        // the same for the final EEPROM
  std::string saveStatePath;         // the final memories, fuses and lock, as text, when not empty
  std::vector<std::string> command;  // run with the terminal's path; empty: serve until ended
  bool help = false;                 // show the usage and do nothing else
};

struct ParsedArguments {
  Arguments arguments;
  std::string error;  // what is wrong with the words, as the program reports it; empty: nothing
};

// The words after the program's name. The flash file is read, and the files written only at the
// end are tried, so that every fault in the words shows before anything runs. Neither prints
// nor exits.
ParsedArguments ParseArguments(const std::vector<std::string>& words);

// The command's words with every "{tty}" replaced by the terminal's path.
std::vector<std::string> CommandForTty(const std::vector<std::string>& command,
                                       const std::string& tty);

}  // namespace tinysim
