// SPDX-License-Identifier: GPL-3.0-or-later
// Programming-mode entry and release.
#pragma once

#include <cstdint>

namespace tinyburn {

class EngineLink;

// From here on the entries and the release go through our adapter's engine; after the release
// the adapter is back in its plain mode and so is the run. Null: the plain stream.
void UseEngine(EngineLink* engine);

// TRUE when the target echoed 0x53 in the third byte of AC 53 00 00.
bool ProgrammingEnable(int32_t port);
// Returns only with the target in ISP programming mode; ends the run otherwise.
void EnterIspMode(int32_t port);
void EnterHvMode(int32_t port);
void ReleaseTarget(int32_t port);
// The release, when an entry has begun since the last one; for a run that ends early.
void ReleaseTargetIfHeld(int32_t port);

}  // namespace tinyburn
