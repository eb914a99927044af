// SPDX-License-Identifier: GPL-3.0-or-later
// What a simulated adapter and target look like for one run.
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tinysim {

// Each has one row of facts in chip_facts.cpp.
enum class ChipKind {
  kTiny13,
  kTiny2313,
  kTiny25,
  kTiny45,
  kTiny85,
  kTiny24,
  kTiny44,
  kTiny84,
  kTiny4313,
};
enum class Timing { kInstant, kWire };

enum class FaultKind {
  kNone,
  kSilent,        // the adapter never answers
  kEcho,          // the line echoes every host byte (besides the adapter's answers)
  kDoubleAnswer,  // two answer bytes to each request
  kSplitAnswers,  // answers released one byte at a time with gaps between them
  kStaysBusy,     // the target reports busy forever (RDY/BSY poll, SDO low)
  kSignature,     // the target reports the given signature bytes
  kNoTarget,      // the target's outputs are stuck low
  kDropAfter,     // the line drops after `count` host bytes (the host's writes then fail)
  kSlowLine,      // the line takes host bytes far slower than the wire speed
  kFlipAnswer,    // one bit flipped in the `count`-th answer byte (from 1) on its way to the host
  kResetAfter,    // the board resets after `count` host bytes
};

struct Fault {
  FaultKind kind = FaultKind::kNone;
  uint32_t count = 0;  // DropAfter, ResetAfter: host bytes before it; FlipAnswer: the answer
  std::array<uint8_t, 3> signature{};  // Signature
};

struct Config {
  ChipKind chip = ChipKind::kTiny2313;
  Timing timing = Timing::kInstant;
  uint32_t latencyMs = 0;  // answers released in batches, as a USB converter's timer does
  Fault fault;
  uint64_t noiseSeed = 1;       // seeds the noise in the answer bits the host must ignore
  std::vector<uint8_t> flash;   // initial flash contents from address 0; the rest is erased
  std::vector<uint8_t> eeprom;  // the same for the EEPROM
  std::optional<uint8_t> lowFuse, highFuse, lockBits;  // instead of the factory values
  std::optional<uint32_t> eraseUs;  // instead of the chip's erase time; 0 finishes at once
  std::string tracePath;            // a readable trace is written there when not empty
  // The adapter firmware (an ELF for the ATmega328P) to run instead of the built-in adapter.
  std::string adapterElf;
  // A board that resets when its tty is opened (an Uno or a Nano with its bootloader): every
  // host byte that arrives within this many ms after an open is swallowed, then the adapter
  // starts. 0: no reset.
  uint32_t bootMs = 0;
  // The frequency of the external clock or crystal on the socket; 0: none is fitted, and a chip
  // whose fuses select one has no clock.
  uint32_t clockFittedKhz = 0;
};

// Parses a chip name ("t13", "t85", ...), a timing ("instant", "wire") or a fault
// ("silent", "echo", "double", "split", "busy", "signature=1E,90,0A", "notarget", "drop=N",
// "slow", "flip=N", "reset=N"); nullopt when the text is not one.
std::optional<ChipKind> ParseChip(const std::string& text);
std::optional<Timing> ParseTiming(const std::string& text);
std::optional<Fault> ParseFault(const std::string& text);
// Parses the whole text as an unsigned number in `base`; nullopt on anything else, a number
// too large for T included.
template <typename T>
std::optional<T> ParseNumber(std::string_view text, int base) {
  T value{};
  if (text.empty()) return std::nullopt;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value, base);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}
// The chip names ParseChip knows, for a usage text: "t13, t2313, ... or t4313".
std::string ChipNames();
// The name ParseFault knows a fault kind by ("signature", "drop", "flip" and "reset" take their
// argument after a '=').
const char* FaultName(FaultKind kind);

}  // namespace tinysim
