// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/trace_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "sim/chip_facts.h"
#include "sim/control_bits.h"

namespace tinysim {
namespace {

// Bytes of one raw line; longer chunks go on to further lines.
constexpr size_t kRawBytesPerLine = 32;

// A row matches when the first byte equals `first` and the second byte, masked with `secondMask`,
// equals `second`. Bits of `second` outside the mask would therefore make a row unreachable. A
// mask of 0x00 ignores the second byte, while 0xE0 looks at its top three bits: 0xAC 0x9F gives
// 0x80 and is still a Chip Erase.
struct IspName {
  uint8_t first;
  uint8_t second;
  uint8_t secondMask;  // the bits of the second byte that select the instruction
  const char* name;
};

// Checked in order: the more specific patterns of a shared first byte come first.
constexpr IspName kIspNames[] = {
    {0xAC, 0x53, 0xFF, "Programming Enable"},
    {0xAC, 0x80, 0xE0, "Chip Erase"},
    {0xAC, 0xA0, 0xFF, "Write Fuse (low)"},
    {0xAC, 0xA8, 0xFF, "Write Fuse High"},
    {0xAC, 0xA4, 0xFF, "Write Extended Fuse"},
    {0xAC, 0xE0, 0xE0, "Write Lock bits"},
    {0x20, 0x00, 0x00, "Read Program Memory low"},
    {0x28, 0x00, 0x00, "Read Program Memory high"},
    {0x40, 0x00, 0x00, "Load Program Memory Page low"},
    {0x48, 0x00, 0x00, "Load Program Memory Page high"},
    {0x4C, 0x00, 0x00, "Write Program Memory Page"},
    {0xA0, 0x00, 0x00, "Read EEPROM"},
    {0xC0, 0x00, 0x00, "Write EEPROM"},
    {0xC1, 0x00, 0x00, "Load EEPROM Page"},
    {0xC2, 0x00, 0x00, "Write EEPROM Page"},
    {0x58, 0x08, 0x08, "Read Fuse High"},
    {0x58, 0x00, 0x08, "Read Lock bits"},
    {0x50, 0x08, 0x08, "Read Extended Fuse"},
    {0x50, 0x00, 0x08, "Read Fuse (low)"},
    {0x30, 0x00, 0x00, "Read Signature"},
    {0x38, 0x00, 0x00, "Read Calibration"},
    {0xF0, 0x00, 0x00, "Poll RDY/BSY"},
};

// Keeps the time as a number, so that sorting does not depend on the rounded text.
struct Line {
  double time;
  std::string text;
};

// Three decimals of a millisecond resolve microseconds, and the fixed width keeps the columns
// aligned: 0.0011 s becomes 1.100 ms.
std::string TimeField(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%12.3f ms  ", seconds * 1000.0);
  return text;
}

// Each label is padded to ten characters, as are the host and adapter labels in FormatTrace, so
// that the contents line up.
std::string EventText(const Event& event) {
  switch (event.kind) {
    case Event::Kind::kControl:
      return "control   " + HexText(event.bytes[0]) + ": " + DescribeControl(event.bytes[0]);
    case Event::Kind::kIsp: {
      std::string text = "isp       ";
      for (uint8_t b : event.bytes) text += HexText(b) + " ";
      text += "-> " + HexText(event.answer);
      const std::string name = IspInstructionName(event.bytes);
      if (!name.empty()) text += "  " + name;
      return text;
    }
    case Event::Kind::kHvFrame:
      return "hv        sdi " + HexText(event.bytes[0]) + " sii " + HexText(event.bytes[1]) +
             " sdo " + HexText(event.answer);
    case Event::Kind::kViolation:
      return "VIOLATION " + event.text;
    case Event::Kind::kNote:
      return "note      " + event.text;
  }
  // Reached only when the kind is none of the values above; the line then shows just its time.
  return "";
}

}  // namespace

// Lists the switches as they are set, not their effect: with both RESET low and 12 V set it names
// both, although Target lets RESET low win.
std::string DescribeControl(uint8_t value) {
  std::string text = (value & kControlPower) ? "power on" : "power off";
  if (value & kControlResetLow) text += ", RESET low";
  if (value & kControlHighVoltage) text += ", 12 V on RESET";
  return text;
}

// The first matching row wins, and bytes 3 and 4 play no part. For 0x58 0x08, the mask 0x08 leaves
// 0x08, which selects Read Fuse High.
std::string IspInstructionName(const std::array<uint8_t, 4>& bytes) {
  for (const IspName& entry : kIspNames) {
    if (bytes[0] == entry.first && (bytes[1] & entry.secondMask) == entry.second) {
      return entry.name;
    }
  }
  return "";
}

std::string FormatTrace(const TraceRun& run) {
  std::vector<Line> lines;
  // Only an estimate: a chunk of more than 64 bytes needs over two lines, and the vector then
  // grows.
  lines.reserve(run.events.size() + run.chunks.size() * 2);
  for (const TraceChunk& chunk : run.chunks) {
    // A chunk of 40 bytes gives lines of 32 and 8, both with the chunk's time; an empty chunk
    // gives none.
    for (size_t start = 0; start < chunk.bytes.size(); start += kRawBytesPerLine) {
      std::string text = chunk.fromHost ? "host      " : "adapter   ";
      const size_t end = std::min(chunk.bytes.size(), start + kRawBytesPerLine);
      for (size_t i = start; i < end; ++i) {
        if (i > start) text += ' ';
        text += HexText(chunk.bytes[i]);
      }
      lines.push_back({chunk.time, std::move(text)});
    }
  }
  // Added after the chunks, so that at equal times the raw bytes stand above the events.
  for (const Event& event : run.events) lines.push_back({event.time, EventText(event)});
  // Stable, so that what happened at one instant keeps the order it was recorded in.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const Line& a, const Line& b) { return a.time < b.time; });

  std::string out = "tinysim trace: " + run.title + "\n";
  for (const Line& line : lines) out += TimeField(line.time) + line.text + "\n";
  // The totals are taken from the run as given, not counted from the lines above.
  out += "end: " + std::to_string(run.hostBytes) + " host bytes, " + std::to_string(run.answers) +
         " answers, " + std::to_string(run.violations) + " violations\n";
  return out;
}

bool WriteTraceFile(const std::string& path, const TraceRun& run, std::string& error) {
  // Binary mode keeps the line ends as FormatTrace wrote them, and an existing file is replaced.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) {
    error = std::strerror(errno);
    return false;
  }
  const std::string text = FormatTrace(run);
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the buffered text, so a full disk may show only now; the stream is checked
  // after this.
  file.close();
  if (!file) {
    error = "write failed";
    return false;
  }
  return true;
}

}  // namespace tinysim
