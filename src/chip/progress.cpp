// SPDX-License-Identifier: GPL-3.0-or-later
#include "chip/progress.h"

#include <algorithm>

namespace tinyburn {
namespace {
// Reports pass straight to one borrowed observer, which must be uninstalled with nullptr before it
// is destroyed.
ProgressObserver* progressObserver = nullptr;
}  // namespace

void SetProgressObserver(ProgressObserver* observer) { progressObserver = observer; }

void ReportProgress(uint32_t done, uint32_t total) {
  if (progressObserver != nullptr) progressObserver->Advance(done, total);
}

uint32_t MsSince(std::chrono::steady_clock::time_point start) {
  const auto ms =
      std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // A start still ahead gives a negative count: -2.5 ms rounds up to -2 and becomes 0 here, where
  // the bare cast would wrap to about 4.29 billion.
  return static_cast<uint32_t>(std::max<int64_t>(ms, 0));
}

}  // namespace tinyburn
