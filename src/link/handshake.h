// SPDX-License-Identifier: GPL-3.0-or-later
// Knowing our own adapter firmware after the probe, at no cost to any other adapter.
#pragma once

#include "link/serial_port.h"

namespace tinyburn {

// After a successful probe: true when the adapter is our firmware, ready to take the engine's
// first frame. Only when the probe's answer carries the first mark are the handshake's bytes
// sent, pin-state bytes with every line low that any adapter takes as idle lines, one answer
// each; the adapter is ours only when every mark bit of those answers matched. Otherwise the
// run goes on with the plain stream: an adapter without the mark got nothing beyond the probe.
bool AdapterIsOurs(SerialLink& link);

}  // namespace tinyburn
