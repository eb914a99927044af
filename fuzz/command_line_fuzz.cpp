// SPDX-License-Identifier: GPL-3.0-or-later
// The command-line parser on an argument vector made from the input: the arguments are the
// pieces of the input between NUL bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "chip/protocol.h"
#include "control/options.h"
#include "fuzz/fuzz_support.h"
#include "host/arguments.h"
#include "host/text.h"

namespace {

// A name that passed is whole and fits the parser's buffer with its NUL.
void ExpectFittingName(const std::string& name) {
  if (name.size() >= tinyburn::kTextCapacity) std::abort();
  if (name.find('\0') != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tbtest::PrepareFuzzing();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> arguments(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\0') {
      arguments.emplace_back();
    } else {
      arguments.back().push_back(static_cast<char>(data[i]));
    }
  }
  // Only what was asked for by name ends as a success.
  const bool askedForText = std::ranges::any_of(arguments, [](const std::string& argument) {
    return argument == "--help" || argument == "--version";
  });
  tinyburn::SetArgumentsForTest(std::move(arguments));
  tinyburn::parallelMode = false;
  try {
    tinyburn::ParseCommandLine();
  } catch (const tbtest::RunEnded& ended) {
    if (!(askedForText && ended.status == 0)) tbtest::ExpectFailureStatus(ended);
    return 0;
  }
  ExpectFittingName(tinyburn::options.ttyName);
  ExpectFittingName(tinyburn::options.fileName);
  // -r never saves to standard input's name, nor beside a burn or verify.
  if (tinyburn::options.readToFile &&
      (tinyburn::options.fileName == "-" || tinyburn::options.burnFile ||
       tinyburn::options.verifyFile)) {
    std::abort();
  }
  return 0;
}
