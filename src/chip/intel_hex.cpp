// SPDX-License-Identifier: GPL-3.0-or-later
#include "chip/intel_hex.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <initializer_list>

#include "chip/avr_sections.h"
#include "chip/chip_messages.h"
#include "chip/erased_byte.h"
#include "host/text.h"

namespace tinyburn {
namespace {

namespace msg = chip_messages;

// The fourth byte of a record. ParseRecord accepts these six and no others; the parser acts on
// data, end-of-file and the two address types and passes over the start addresses, which
// FormatIntelHex does not write either.
enum RecordType : uint8_t {
  kData = 0x00,
  kEndOfFile = 0x01,
  kSegmentAddress = 0x02,
  kStartSegmentAddress = 0x03,
  kLinearAddress = 0x04,
  kStartLinearAddress = 0x05,
};

// Byte count, two address bytes, type and checksum around the data of every record.
constexpr size_t kRecordFrameBytes = 5;
constexpr uint32_t kDataBytesPerRecord = 16;
// The reach of a record's 16-bit offset: the data of a larger image needs an address record for
// each further stretch of this size.
constexpr uint32_t kSegmentBytes = 0x10000;
// Segment address records reach this far; avr-objcopy switches to linear ones beyond.
constexpr uint32_t kSegmentAddressLimit = 0x100000;
constexpr uint32_t kBytesPerKilobyte = 1024;

// The count is one byte, so 255 data bytes hold the longest record. ParseIntelHex reuses one
// Record for all lines, so bytes at and past count may be left from an earlier line.
struct Record {
  uint8_t count = 0;
  uint16_t offset = 0;
  uint8_t type = 0;
  std::array<uint8_t, 255> data{};

  // High byte first. It has a meaning only when count is 2, which ParseRecord enforces for both
  // address types.
  uint16_t Word() const { return static_cast<uint16_t>(data[0] << 8 | data[1]); }
};

// Returns -1 for a character that is no hex digit, so callers must check before they shift the
// result into a byte.
int HexDigit(uint8_t character) {
  if (character >= '0' && character <= '9') return character - '0';
  if (character >= 'A' && character <= 'F') return character - 'A' + 10;
  if (character >= 'a' && character <= 'f') return character - 'a' + 10;
  return -1;
}

std::string HexByte(uint8_t value) {
  const std::array<char, 2> digits = HexDigits(value);
  return {digits.begin(), digits.end()};
}

// Decodes one line without its line end; the result is the message when it is no valid record.
std::optional<std::string> ParseRecord(std::span<const uint8_t> line, Record& record) {
  if (line.empty() || line[0] != ':') return std::string(msg::kBadCharacter);
  std::span<const uint8_t> digits = line.subspan(1);
  // All characters are checked before any is decoded, so byteAt below never meets a -1.
  for (uint8_t character : digits) {
    if (HexDigit(character) < 0) return std::string(msg::kBadCharacter);
  }
  // Ten digits are the least a record has; with fewer, the count could not be trusted to be there,
  // nor the fields after it.
  if (digits.size() < 2 * kRecordFrameBytes) return std::string(msg::kShortRecord);
  auto byteAt = [&](size_t index) {
    return static_cast<uint8_t>(HexDigit(digits[2 * index]) << 4 | HexDigit(digits[2 * index + 1]));
  };
  record.count = byteAt(0);
  // The count decides the exact length: count 0x10 makes 21 bytes, so 42 digits. An odd digit too
  // many also fails the check for a long record.
  const size_t recordBytes = kRecordFrameBytes + record.count;
  if (digits.size() < 2 * recordBytes) return std::string(msg::kShortRecord);
  if (digits.size() > 2 * recordBytes) return std::string(msg::kLongRecord);
  // The checksum byte is part of the sum, which must come to 0 modulo 256: for :00000001FF, 0x01 +
  // 0xFF = 0x100, which wraps to 0.
  uint8_t sum = 0;
  for (size_t index = 0; index < recordBytes; ++index)
    sum = static_cast<uint8_t>(sum + byteAt(index));
  if (sum != 0) return std::string(msg::kBadChecksum);
  record.offset = static_cast<uint16_t>(byteAt(1) << 8 | byteAt(2));
  record.type = byteAt(3);
  for (size_t index = 0; index < record.count; ++index) record.data[index] = byteAt(4 + index);

  // -1 stands for a type that may have any count, which is data alone.
  int expectedCount = -1;
  switch (record.type) {
    case kData:
      break;
    case kEndOfFile:
      expectedCount = 0;
      break;
    case kSegmentAddress:
    case kLinearAddress:
      expectedCount = 2;
      break;
    case kStartSegmentAddress:
    case kStartLinearAddress:
      expectedCount = 4;
      break;
    default:
      return std::string(msg::kUnknownType) + HexByte(record.type);
  }
  if (expectedCount >= 0 && record.count != expectedCount) {
    return std::string(msg::kBadByteCount) + HexByte(record.type);
  }
  return std::nullopt;
}

// Whole kilobytes are named as such, so 2048 gives 2 KB, while 0 or 1000 is given in bytes. The
// address is padded to at least four digits: 0x800 becomes 0800, and 0x10000 keeps its five.
std::string OutsideMessage(uint64_t address, size_t imageBytes) {
  std::string size =
      imageBytes > 0 && imageBytes % kBytesPerKilobyte == 0
          ? std::to_string(imageBytes / kBytesPerKilobyte) + std::string(msg::kKilobytes)
          : std::to_string(imageBytes) + std::string(msg::kBytesLong);
  char digits[24];
  std::snprintf(digits, sizeof digits, "%04llx", static_cast<unsigned long long>(address));
  std::string message = std::string(msg::kOutside) + size + std::string(msg::kOutsideAt) + digits;
  if (address >= kEepromBase) message += msg::kSectionHint;
  return message;
}

// Every byte goes through put, which also adds it to the sum, so the checksum must come last. It
// is the two's complement of the sum: an end-of-file record sums to 0x01 and ends in FF. Only the
// low 16 bits of offset are written.
void AppendRecord(std::string& text, uint8_t type, uint32_t offset, std::span<const uint8_t> data) {
  uint8_t sum = 0;
  auto put = [&](uint8_t value) {
    const std::array<char, 2> digits = HexDigits(value, HexLetters::kUpper);
    text.append(digits.begin(), digits.end());
    sum = static_cast<uint8_t>(sum + value);
  };
  text += ':';
  put(static_cast<uint8_t>(data.size()));
  put(static_cast<uint8_t>(offset >> 8));
  put(static_cast<uint8_t>(offset));
  put(type);
  for (uint8_t value : data) put(value);
  put(static_cast<uint8_t>(-sum));
  text += "\r\n";
}

// The value is the record's two data bytes, high byte first, and the offset stays 0: type 2 with
// 0x1000 gives :020000021000EC.
void AppendAddressRecord(std::string& text, uint8_t type, uint16_t value) {
  const std::array<uint8_t, 2> bytes{static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  AppendRecord(text, type, 0, bytes);
}

}  // namespace

bool LooksLikeIntelHex(std::span<const uint8_t> content) {
  const auto isBlank = [](uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  const auto isText = [&](uint8_t c) { return (c >= ' ' && c <= '~') || isBlank(c); };
  // Empty or wholly blank content leaves first at the end, which must be tested before it is
  // dereferenced.
  const auto first = std::ranges::find_if_not(content, isBlank);
  return first != content.end() && *first == ':' && std::ranges::all_of(content, isText);
}

std::optional<IntelHexError> ParseIntelHex(std::span<const uint8_t> content,
                                           std::span<uint8_t> image, uint64_t* extent) {
  return ParseIntelHex(content, image, IntelHexWindow{0, extent, nullptr});
}

std::optional<IntelHexError> ParseIntelHex(std::span<const uint8_t> content,
                                           std::span<uint8_t> image, const IntelHexWindow& window) {
  // The image and both outputs are reset before the first line is read, so they hold no old values
  // even when the parse fails.
  std::fill(image.begin(), image.end(), kErasedByte);
  if (window.extent != nullptr) *window.extent = 0;
  if (window.eepromSeen != nullptr) *window.eepromSeen = false;
  // 64 bits wide, so that the highest linear base, 0xFFFF0000, plus an offset and index cannot
  // wrap round to a low address.
  uint64_t base = 0;
  bool ended = false;
  uint32_t lineNumber = 0;
  // Starts at 1 so that an empty file still gets a line to name in the error.
  uint32_t lastRecordLine = 1;
  Record record;
  size_t position = 0;
  while (position < content.size()) {
    size_t end = position;
    while (end < content.size() && content[end] != '\n') ++end;
    std::span<const uint8_t> line = content.subspan(position, end - position);
    position = end + 1;
    ++lineNumber;
    // Only one CR before the LF belongs to the line end; any other CR stays in the line and fails
    // as a bad character.
    if (!line.empty() && line.back() == '\r') line = line.first(line.size() - 1);
    if (line.empty()) continue;
    // Blank lines have been skipped by now, so they may follow the end-of-file record, but nothing
    // else may.
    if (ended) return IntelHexError{lineNumber, std::string(msg::kAfterEnd)};
    lastRecordLine = lineNumber;
    if (auto problem = ParseRecord(line, record)) return IntelHexError{lineNumber, *problem};
    switch (record.type) {
      case kData:
        for (size_t index = 0; index < record.count; ++index) {
          const uint64_t address = base + record.offset + index;
          const uint8_t value = record.data[index];
          // In avr-objcopy's output of a whole program, the EEPROM section lies above the flash.
          const bool inEeprom = address >= kEepromBase && address < kFuseBase;
          if (window.eepromSeen != nullptr && inEeprom) *window.eepromSeen = true;
          // A window on the EEPROM section owns that section alone; any other window owns all that
          // lies outside it, fuse addresses included.
          const bool own = window.base == kEepromBase ? inEeprom : !inEeprom;
          // Skipping comes after eepromSeen is set, so a flash window still learns of EEPROM data.
          // Addresses from kFuseBase up are not skipped and go on to the range check.
          if (window.extent != nullptr && address < kFuseBase && !own) continue;
          const uint64_t at = own ? address - window.base : address;
          if (at < image.size()) {
            image[at] = value;
          } else if (window.extent == nullptr || address >= kFuseBase) {
            return IntelHexError{lineNumber, OutsideMessage(at, image.size())};
          }
          // Records may come in any order, hence the maximum. With a 1 KB image, 0x11 at 0x3FF and
          // 0x22 at 0x400 give 0x401, though the second byte is not stored.
          if (window.extent != nullptr && value != kErasedByte) {
            *window.extent = std::max(*window.extent, at + 1);
          }
        }
        break;
      case kEndOfFile:
        ended = true;
        break;
      // Each address record replaces the base, whichever type set it before: segment 0x0010 gives
      // 0x100, and linear 0x0081 gives 0x810000.
      case kSegmentAddress:
        base = uint64_t{record.Word()} << 4;
        break;
      case kLinearAddress:
        base = uint64_t{record.Word()} << 16;
        break;
      default:
        break;  // a start address means nothing to a flash image
    }
  }
  if (!ended) return IntelHexError{lastRecordLine, std::string(msg::kMissingEnd)};
  return std::nullopt;
}

std::string FormatIntelHex(std::span<const uint8_t> image, uint32_t count) {
  const uint32_t total = static_cast<uint32_t>(std::min<size_t>(count, image.size()));
  std::string text;
  uint32_t segmentBase = 0;
  uint32_t linearBase = 0;
  for (uint32_t where = 0; where < total;) {
    // The address records avr-objcopy writes: segment ones up to 1 MB, linear ones beyond, and
    // a segment record back to 0 before the first linear one.
    if (where - segmentBase - linearBase >= kSegmentBytes) {
      // At 0x10000 the segment base becomes 0x10000, written as 0x1000. At 0x100000 the segment
      // base is 0xF0000, the distance is again 0x10000, and the linear branch takes over for the
      // rest.
      if (linearBase == 0 && where < kSegmentAddressLimit) {
        segmentBase = where & 0xF0000;
        AppendAddressRecord(text, kSegmentAddress, static_cast<uint16_t>(segmentBase >> 4));
      } else {
        // The parser needs no such reset, but here both bases are subtracted from where, so the
        // old segment base must be 0 before linearBase is set.
        if (segmentBase != 0) {
          AppendAddressRecord(text, kSegmentAddress, 0);
          segmentBase = 0;
        }
        linearBase = where & 0xFFFF0000;
        AppendAddressRecord(text, kLinearAddress, static_cast<uint16_t>(linearBase >> 16));
      }
    }
    const uint32_t offset = where - segmentBase - linearBase;
    // Twenty bytes make a record of 16 and one of 4. The last term keeps a record from running
    // past the reach of its offset.
    const uint32_t chunk = std::min({kDataBytesPerRecord, total - where, kSegmentBytes - offset});
    AppendRecord(text, kData, offset, image.subspan(where, chunk));
    where += chunk;
  }
  // Written for an empty image too, since ParseIntelHex refuses a file without it.
  AppendRecord(text, kEndOfFile, 0, {});
  return text;
}

std::string IntelHexErrorLine(std::string_view fileName, const IntelHexError& error) {
  return std::string(fileName) + std::string(msg::kLineAfterName) + std::to_string(error.line) +
         std::string(msg::kReasonAfterName) + error.message;
}

}  // namespace tinyburn
