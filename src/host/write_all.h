// SPDX-License-Identifier: GPL-3.0-or-later
// The one way bytes leave for a descriptor: past interrupted and partial writes, and, where the
// writer wants it, through a wait for room on a full non-blocking descriptor.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <span>

namespace tinyburn {

// How long WriteAll waits, in milliseconds, for a full non-blocking descriptor to take more:
// not at all, as long as it takes, or any positive count.
inline constexpr int kWriteNoWaitMs = 0;
inline constexpr int kWriteWaitForeverMs = -1;

// Writes the bytes, retrying a write a signal interrupted and going on after partial ones, until
// all are written or the descriptor takes no more: an error, a write of nothing, or (EAGAIN) a
// wait that ran out. A signal ends a bounded wait as its time-out does; the unbounded one waits
// on. Returns the count written, or, when nothing could be, the failing write's result (-1 with
// errno, or 0).
ssize_t WriteAll(int descriptor, std::span<const std::byte> bytes, int fullWaitMs);

}  // namespace tinyburn
