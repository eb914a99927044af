// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/arguments.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace tinyburn {

uint32_t argumentIndex = 0;

namespace {

// No argument is handed out longer than this, whatever the buffer.
constexpr size_t kArgumentLengthLimit = 4096;

std::vector<std::string> programArguments;
bool argumentsInitialised = false;

// Returns false when the argument was cut.
bool CopyArgument(const std::string& argument, std::span<char> buffer) {
  if (buffer.empty()) return argument.empty();
  const size_t count = std::min({argument.size(), buffer.size() - 1, kArgumentLengthLimit});
  std::memcpy(buffer.data(), argument.data(), count);
  buffer[count] = '\0';
  return count == argument.size();
}

}  // namespace

void InitArguments(int argc, char** argv) {
  if (argumentsInitialised) return;
  argumentsInitialised = true;
  programArguments.clear();
  for (int i = 1; i < argc; ++i) programArguments.emplace_back(argv[i]);
  argumentIndex = 0;
}

void SetArgumentsForTest(std::vector<std::string> arguments) {
  programArguments = std::move(arguments);
  argumentIndex = 0;
}

bool NextArgument(std::span<char> buffer) {
  bool whole = true;
  if (argumentIndex < programArguments.size()) {
    whole = CopyArgument(programArguments[argumentIndex], buffer);
  } else if (!buffer.empty()) {
    buffer[0] = '\0';
  }
  // The count must not wrap, or the walk would start over.
  if (argumentIndex < std::numeric_limits<uint32_t>::max()) ++argumentIndex;
  return whole;
}

void GetArgument(uint32_t number, std::span<char> buffer) {
  const size_t index = number == 0 ? 0 : number - 1;
  if (index < programArguments.size()) {
    CopyArgument(programArguments[index], buffer);
  } else if (!buffer.empty()) {
    buffer[0] = '\0';
  }
}

}  // namespace tinyburn
