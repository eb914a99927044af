// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/state_file.h"

#include <cstdio>
#include <fstream>

namespace tinysim {

namespace {

// Renders a chip's state as text and writes such text, or raw memory bytes, to disk. StateText
// only builds a string, so it can be checked without a file; the two savers judge success from the
// stream's state once it is closed.
constexpr size_t kBytesPerLine = 16;

// `name`'s lines: the memory's address of their first byte, then up to 16 bytes.
std::string MemoryLines(const char* name, const std::vector<uint8_t>& memory) {
  std::string text;
  // 18 bytes give lines at 0000 and 0010, the second with two bytes; an empty memory gives no
  // line.
  for (size_t at = 0; at < memory.size(); at += kBytesPerLine) {
    char address[20];
    std::snprintf(address, sizeof address, "%04zx", at);
    text += std::string(name) + " " + address;
    for (size_t i = at; i < memory.size() && i < at + kBytesPerLine; ++i) {
      text += " " + HexText(memory[i]);
    }
    text += "\n";
  }
  return text;
}

}  // namespace

std::string StateText(const ChipFacts& chip, const SimState& state) {
  std::string text = std::string("chip ") + chip.name + "\n";
  text += "low-fuse " + HexText(state.lowFuse) + "\n";
  text += "high-fuse " + HexText(state.highFuse) + "\n";
  if (chip.hasExtendedFuse) text += "extended-fuse " + HexText(state.extendedFuse) + "\n";
  text += "lock " + HexText(state.lockBits) + "\n";
  return text + MemoryLines("flash", state.flash) + MemoryLines("eeprom", state.eeprom);
}

bool SaveStateText(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  // Closing flushes what is still buffered, so a late write error, like a failed open, shows in
  // fail() below.
  file.close();
  return !file.fail();
}

bool SaveRawFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  file.close();
  return !file.fail();
}

}  // namespace tinysim
