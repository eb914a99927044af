// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/progress_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "host/console.h"
#include "host/host_messages.h"
#include "host/write_all.h"

namespace tinyburn {
namespace {

namespace msg = host_messages;

// The longest label ("verifying"), so that the bars of successive lines line up.
constexpr size_t kLabelWidth = 9;
// A narrower bar tells too little; the line goes without one then.
constexpr size_t kNarrowestBar = 10;
constexpr size_t kBarFrameWidth = msg::kBarOpen.size() + msg::kBarClose.size();
// A terminal that takes nothing for this long is not waited for: the chip operation matters more.
constexpr int kWriteWaitMs = 100;
constexpr uint32_t kPercent = 100;

ProgressLine* openLine = nullptr;

// Columns of the terminal, 0 when it does not say.
size_t TerminalColumns(int32_t descriptor) {
  winsize size{};
  if (ioctl(descriptor, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

}  // namespace

std::string FormatProgressLine(std::string_view label, uint32_t done, uint32_t total,
                               std::string_view unit, std::chrono::milliseconds elapsed,
                               uint32_t barWidth) {
  done = std::min(done, total);
  const uint64_t percent = total == 0 ? kPercent : uint64_t{done} * kPercent / total;
  std::string line(label);
  if (line.size() < kLabelWidth) line.append(kLabelWidth - line.size(), ' ');
  if (barWidth > 0) {
    const size_t filled = total == 0 ? barWidth : uint64_t{done} * barWidth / total;
    line += msg::kBarOpen;
    line.append(filled, msg::kBarDone);
    line.append(barWidth - filled, msg::kBarToDo);
    line += msg::kBarClose;
  }
  const std::string totalText = std::to_string(total);
  std::string doneText = std::to_string(done);
  doneText.insert(0, totalText.size() - doneText.size(), ' ');
  char numbers[96];
  std::snprintf(numbers, sizeof numbers, msg::kProgressFigures, static_cast<unsigned>(percent),
                doneText.c_str(), totalText.c_str(), static_cast<int>(unit.size()), unit.data(),
                static_cast<double>(elapsed.count()) / 1000.0);
  return line + numbers;
}

ProgressLine::ProgressLine(std::string_view label, std::string_view unit, int32_t descriptor)
    : label_(label),
      unit_(unit),
      descriptor_(descriptor),
      shown_(isatty(descriptor) == 1),
      start_(std::chrono::steady_clock::now()) {}

ProgressLine::~ProgressLine() { Finish(); }

void ProgressLine::Update(uint32_t done, uint32_t total) {
  done_ = done;
  total_ = total;
  if (!shown_ || total == 0) return;
  if (drawn_ && std::chrono::steady_clock::now() - lastDraw_ < kProgressRedrawIntervalMs) return;
  Draw();
}

void ProgressLine::Finish() {
  if (openLine == this) openLine = nullptr;
  if (!drawn_) return;
  Draw();
  Put("\n");
  drawn_ = false;
  shown_ = false;  // one line per operation
}

void ProgressLine::Draw() {
  if (!drawn_) {
    // Whatever standard output holds belongs above the line, also on the same terminal.
    FlushConsole();
    EndProgressLine();
    drawn_ = true;
    openLine = this;
    SetBeforeFailLine(EndProgressLine);
  }
  const auto now = std::chrono::steady_clock::now();
  lastDraw_ = now;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_);
  std::string text = FormatProgressLine(label_, done_, total_, unit_, elapsed, 0);
  // A line that wraps turns every redraw into a new line: the bar takes only the room left,
  // keeping the last column free.
  const size_t columns = TerminalColumns(descriptor_);
  size_t barWidth = kProgressBarWidth;
  if (columns > 0) {
    const size_t used = text.size() + kBarFrameWidth + 1;
    barWidth = std::min(barWidth, columns > used ? columns - used : 0);
  }
  if (barWidth >= kNarrowestBar) {
    text =
        FormatProgressLine(label_, done_, total_, unit_, elapsed, static_cast<uint32_t>(barWidth));
  }
  const size_t length = text.size();
  // Blanks over what a longer earlier state left behind.
  if (length < drawnLength_) text.append(drawnLength_ - length, ' ');
  drawnLength_ = length;
  Put("\r" + text);
}

void ProgressLine::Put(std::string_view text) {
  if (!shown_) return;
  // Standard error may have been left non-blocking by whoever shares the terminal; a terminal
  // that is gone, or takes nothing for a while, leaves the run to go on without the line.
  const ssize_t written = WriteAll(descriptor_, std::as_bytes(std::span(text)), kWriteWaitMs);
  if (written != static_cast<ssize_t>(text.size())) shown_ = false;
}

void EndProgressLine() {
  if (openLine != nullptr) openLine->Finish();
}

}  // namespace tinyburn
