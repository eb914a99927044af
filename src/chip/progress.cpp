// SPDX-License-Identifier: GPL-3.0-or-later
#include "chip/progress.h"

namespace tinyburn {
namespace {
ProgressObserver* progressObserver = nullptr;
}  // namespace

void SetProgressObserver(ProgressObserver* observer) { progressObserver = observer; }

void ReportProgress(uint32_t done, uint32_t total) {
  if (progressObserver != nullptr) progressObserver->Advance(done, total);
}

}  // namespace tinyburn
