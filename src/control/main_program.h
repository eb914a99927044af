// SPDX-License-Identifier: GPL-3.0-or-later
// The main sequence of a run.
#pragma once

#include <cstdint>

namespace tinyburn {

// The descriptor of the open tty, set right after the open; procedures get it passed as port.
extern int32_t ttyDescriptor;

// The whole run. Returns its exit status when the tty cannot be opened or the sequence reaches
// its end; every other way out ends the process where it is detected.
// SIGINT, SIGTERM and SIGHUP end it with 128 + the signal's number, the target released and the
// tty's settings restored.
int RunMainProgram(int argc, char** argv);

// Called by the driver before an erase or a burn, so that a run ended by a signal says the
// flash is partly written.
void NoteFlashChangeBegun();
// The same for an EEPROM write.
void NoteEepromChangeBegun();

}  // namespace tinyburn
