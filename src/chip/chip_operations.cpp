// SPDX-License-Identifier: GPL-3.0-or-later
#include "chip/chip_operations.h"

#include <algorithm>
#include <array>
#include <vector>

#include "chip/erased_byte.h"
#include "chip/progress.h"
#include "host/interrupt.h"

namespace tinyburn {
namespace {

// One past the last byte to write.
uint32_t WriteLength(const Memory& memory, uint32_t lastByte, std::span<const uint8_t> image) {
  if (image.empty()) return 0;
  uint32_t length = std::min<uint64_t>(lastByte, image.size() - 1) + 1;
  if (!memory.skipsTrailingErased) return length;
  while (length > 0 && image[length - 1] == kErasedByte) --length;
  if (length % memory.unitBytes != 0) length += memory.unitBytes - length % memory.unitBytes;
  return length;
}

}  // namespace

void ChipOperations::ReadMemory(const Memory& memory, uint32_t firstUnit, uint32_t lastUnit,
                                std::span<uint8_t> buffer) {
  BeginRead(memory);
  const uint32_t unitBytes = memory.unitBytes;
  if (buffer.size() < unitBytes) return;
  const uint64_t endUnit = std::min<uint64_t>(uint64_t{lastUnit} + 1, buffer.size() / unitBytes);
  if (firstUnit >= endUnit) return;

  const auto total = static_cast<uint32_t>(unitBytes * (endUnit - firstUnit));
  ReportProgress(0, total);
  const auto count = static_cast<uint32_t>(endUnit - firstUnit);
  if (StreamReadUnits(memory, firstUnit, count, buffer.subspan(unitBytes * firstUnit, total))) {
    ReportProgress(total, total);
    return;
  }
  // The same transfers as unit by unit, but the units ahead go out while the answers of the
  // units behind come in: no unit waits for a round trip through the adapter.
  for (uint64_t u = firstUnit; u < endUnit; ++u) QueueReadUnit(memory, static_cast<uint32_t>(u));
  for (uint64_t u = firstUnit; u < endUnit; ++u) {
    // Both protocols answer the low byte first.
    for (uint64_t i = unitBytes * u; i < unitBytes * (u + 1); ++i) buffer[i] = TakeReadAnswer();
    ReportProgress(static_cast<uint32_t>(unitBytes * (u + 1 - firstUnit)), total);
  }
}

void ChipOperations::WriteMemory(const Memory& memory, uint32_t lastByte,
                                 std::span<const uint8_t> image, std::span<const uint8_t> known) {
  const uint32_t pageBytes = memory.pageBytes;
  const uint32_t unitBytes = memory.unitBytes;
  const uint32_t length = WriteLength(memory, lastByte, image);
  if (length == 0) return;
  const auto unchanged = [&](uint32_t page) {
    const uint32_t end = std::min(page + pageBytes, length);
    if (known.size() < end) return false;
    return std::equal(image.begin() + page, image.begin() + end, known.begin() + page);
  };
  bool begun = false;
  ReportProgress(0, length);
  for (uint32_t page = 0; page < length; page += pageBytes) {
    const uint32_t end = std::min(page + pageBytes, length);
    if (unchanged(page)) {
      ReportProgress(end, length);
      continue;
    }
    if (!begun) BeginWrite(memory);
    begun = true;
    const uint32_t units = (end - page + unitBytes - 1) / unitBytes;
    // Bytes beyond the image are erased, as below.
    std::vector<uint8_t> pageImage(units * unitBytes, kErasedByte);
    const size_t imageEnd = std::min<size_t>(page + pageImage.size(), image.size());
    std::copy(image.begin() + page, image.begin() + static_cast<ptrdiff_t>(imageEnd),
              pageImage.begin());
    {
      // A signal that came while the last page went out acts before this one is sent: the page
      // goes out whole, its write included, with nothing between its instructions to act at.
      CheckInterrupt();
      const InterruptHold hold;
      if (StreamWriteUnits(memory, page / unitBytes, units, pageImage)) {
        ReportProgress(end, length);
        continue;
      }
    }
    for (uint32_t i = page; i < end; i += unitBytes) {
      std::array<uint8_t, 2> bytes{kErasedByte, kErasedByte};
      // A last byte of a unit at the very end of the image lies outside it: erased.
      for (uint32_t b = 0; b < unitBytes && i + b < image.size(); ++b) bytes[b] = image[i + b];
      const bool commit = i + unitBytes >= end;
      // A page being written keeps its power until the chip is done with it.
      const InterruptHold hold(commit);
      LoadUnit(memory, i / unitBytes, std::span(bytes).first(unitBytes));
      if (commit) CommitPage(memory, i / unitBytes);
      ReportProgress(i + unitBytes, length);
    }
  }
  link_.Settle();
}

std::unique_ptr<ChipOperations> MakeChipOperations(bool highVoltage, ChipLink& link) {
  return highVoltage ? MakeHvOperations(link) : MakeIspOperations(link);
}

}  // namespace tinyburn
