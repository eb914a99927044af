// SPDX-License-Identifier: GPL-3.0-or-later
// A progress line on a terminal: the operation, a bar, the percentage, the count done of the
// total and the time taken, redrawn in place a few times a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tinyburn {

inline constexpr int32_t kStandardErrorDescriptor = 2;

// Draws on its descriptor only when that is a terminal; anywhere else it writes nothing at all,
// so scripts and logs see exactly what they saw without it. One line is open at a time.
class ProgressLine {
 public:
  // `label` names the operation ("reading"), `unit` the counts ("bytes").
  ProgressLine(std::string_view label, std::string_view unit,
               int32_t descriptor = kStandardErrorDescriptor);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Redraws at most every kProgressRedrawIntervalMs; the first call always draws.
  void Update(uint32_t done, uint32_t total);
  // Draws the last state and ends the line; does nothing when nothing was drawn.
  void Finish();

 private:
  void Draw();
  void Put(std::string_view text);

  std::string label_;
  std::string unit_;
  int32_t descriptor_;
  bool shown_;
  bool drawn_ = false;
  uint32_t done_ = 0;
  uint32_t total_ = 0;
  size_t drawnLength_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDraw_{};
};

// Ends the open progress line, if any, so that a message that follows starts on a fresh line.
void EndProgressLine();

inline constexpr std::chrono::milliseconds kProgressRedrawIntervalMs{200};
inline constexpr uint32_t kProgressBarWidth = 30;

// One state of the line, without the carriage return: "reading   [###...]  50%  512/1024
// bytes  0.4 s". A bar width of 0 leaves the bar out.
std::string FormatProgressLine(std::string_view label, uint32_t done, uint32_t total,
                               std::string_view unit, std::chrono::milliseconds elapsed,
                               uint32_t barWidth);

}  // namespace tinyburn
