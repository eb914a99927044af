// SPDX-License-Identifier: GPL-3.0-or-later
// The main sequence of a run.
#pragma once

#include <cstdint>

namespace tinyburn {

// The descriptor of the open tty, set right after the open; procedures get it passed as port.
extern int32_t ttyDescriptor;

// The whole run. Returns its exit status when the tty cannot be opened or the sequence reaches
// its end; every other way out ends the process where it is detected.
int RunMainProgram(int argc, char** argv);

}  // namespace tinyburn
