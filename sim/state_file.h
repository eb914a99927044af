// SPDX-License-Identifier: GPL-3.0-or-later
// The chip's state after a run as text that a person or a test reads and diffs: one item a
// line, its name first, then its value, bytes in hex.
//
//   chip ATtiny13
//   low-fuse 6a
//   high-fuse ff
//   lock ff
//   flash 0000 09 c0 0e c0 0d c0 0c c0 0b c0 0a c0 09 c0 08 c0
//   flash 0010 ...
//   eeprom 0000 ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff
//   eeprom 0010 ...
//
// The fuse and lock bytes are as the chip reads them back, with an extended-fuse line after
// the high fuse on a chip that has one; the flash and the eeprom lines each cover the whole
// memory, 16 bytes a line, after the address of their first byte. A reader skips the names it
// does not know, so that more of the chip can be added as more lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/chip_facts.h"
#include "sim/sim_state.h"

namespace tinysim {

std::string StateText(const ChipFacts& chip, const SimState& state);

// Creates or replaces the file with the text; false when that failed.
bool SaveStateText(const std::string& path, const std::string& text);
// The same for a raw copy of a memory.
bool SaveRawFile(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace tinysim
