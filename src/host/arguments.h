// SPDX-License-Identifier: GPL-3.0-or-later
// The program arguments, handed out one at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tinyburn {

// Number of the argument that NextArgument fetches next; 0 is the first after the program name.
extern uint32_t argumentIndex;

// Takes the program's arguments (argv[0] is the program name and never handed out) and sets
// argumentIndex to 0; a second call does nothing.
void InitArguments(int argc, char** argv);

// Test seam: replaces the arguments (without a program name) and sets argumentIndex to 0.
void SetArgumentsForTest(std::vector<std::string> arguments);

// The number of program arguments, the program name not counted: an empty text from
// NextArgument at an index below it was an empty argument, not the end.
uint32_t ArgumentCount();

// Copies the next argument into buffer, at most capacity - 1 and at most kTextCapacity
// characters and a NUL; past the last argument the buffer holds the empty text. Advances
// argumentIndex. Returns false when the argument was cut.
bool NextArgument(std::span<char> buffer);

}  // namespace tinyburn
