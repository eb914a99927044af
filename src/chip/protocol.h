// SPDX-License-Identifier: GPL-3.0-or-later
// The programming protocol of the run.
#pragma once

namespace tinyburn {

// TRUE selects the high-voltage protocol (-p); every chip operation reads it on each call.
// Set before the command line is parsed and only by the parser afterwards.
extern bool parallelMode;

}  // namespace tinyburn
