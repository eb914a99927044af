// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/state_file.h"

#include <cstdio>
#include <fstream>

namespace tinysim {

namespace {

constexpr size_t kFlashBytesPerLine = 16;

}  // namespace

std::string StateText(const ChipFacts& chip, const SimState& state) {
  std::string text = std::string("chip ") + chip.name + "\n";
  text += "low-fuse " + HexText(state.lowFuse) + "\n";
  text += "high-fuse " + HexText(state.highFuse) + "\n";
  text += "lock " + HexText(state.lockBits) + "\n";
  for (size_t at = 0; at < state.flash.size(); at += kFlashBytesPerLine) {
    char address[20];
    std::snprintf(address, sizeof address, "%04zx", at);
    text += std::string("flash ") + address;
    for (size_t i = at; i < state.flash.size() && i < at + kFlashBytesPerLine; ++i) {
      text += " " + HexText(state.flash[i]);
    }
    text += "\n";
  }
  return text;
}

bool SaveStateText(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  file.close();
  return !file.fail();
}

}  // namespace tinysim
