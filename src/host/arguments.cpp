// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/arguments.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "host/text.h"

namespace tinyburn {

uint32_t argumentIndex = 0;

namespace {

std::vector<std::string> programArguments;
bool argumentsInitialised = false;

// Returns false when the argument was cut.
bool CopyArgument(const std::string& argument, std::span<char> buffer) {
  if (buffer.empty()) return argument.empty();
  const size_t count = std::min({argument.size(), buffer.size() - 1, size_t{kTextCapacity}});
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

uint32_t ArgumentCount() {
  return static_cast<uint32_t>(
      std::min<size_t>(programArguments.size(), std::numeric_limits<uint32_t>::max()));
}

}  // namespace tinyburn
