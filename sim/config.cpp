#include "sim/config.h"

#include <charconv>
#include <string_view>

namespace tinysim {

namespace {

// Parses the whole text as an unsigned number in `base`; nullopt on anything else.
template <typename T>
std::optional<T> ParseNumber(std::string_view text, int base) {
  T value{};
  if (text.empty()) return std::nullopt;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value, base);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// "1E,90,0A": three hexadecimal bytes of one or two digits each.
std::optional<std::array<uint8_t, 3>> ParseSignatureBytes(std::string_view text) {
  std::array<uint8_t, 3> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) {
    size_t comma = text.find(',');
    bool last = i + 1 == bytes.size();
    if (last != (comma == std::string_view::npos)) return std::nullopt;
    std::string_view field = last ? text : text.substr(0, comma);
    if (field.size() > 2) return std::nullopt;
    std::optional<uint8_t> value = ParseNumber<uint8_t>(field, 16);
    if (!value) return std::nullopt;
    bytes[i] = *value;
    if (!last) text.remove_prefix(comma + 1);
  }
  return bytes;
}

}  // namespace

std::optional<ChipKind> ParseChip(const std::string& text) {
  if (text == "t13") return ChipKind::Tiny13;
  if (text == "t2313") return ChipKind::Tiny2313;
  return std::nullopt;
}

std::optional<Timing> ParseTiming(const std::string& text) {
  if (text == "instant") return Timing::Instant;
  if (text == "wire") return Timing::Wire;
  return std::nullopt;
}

std::optional<Fault> ParseFault(const std::string& text) {
  struct Plain {
    const char* name;
    FaultKind kind;
  };
  static constexpr Plain kPlain[] = {
      {"none", FaultKind::None},          {"silent", FaultKind::Silent},
      {"echo", FaultKind::Echo},          {"double", FaultKind::DoubleAnswer},
      {"split", FaultKind::SplitAnswers}, {"busy", FaultKind::StaysBusy},
      {"notarget", FaultKind::NoTarget},  {"slow", FaultKind::SlowLine},
  };
  for (const Plain& plain : kPlain) {
    if (text == plain.name) return Fault{plain.kind, 0, {}};
  }
  std::string_view view = text;
  constexpr std::string_view kSignature = "signature=";
  constexpr std::string_view kDrop = "drop=";
  if (view.starts_with(kSignature)) {
    auto bytes = ParseSignatureBytes(view.substr(kSignature.size()));
    if (!bytes) return std::nullopt;
    return Fault{FaultKind::Signature, 0, *bytes};
  }
  if (view.starts_with(kDrop)) {
    auto count = ParseNumber<uint32_t>(view.substr(kDrop.size()), 10);
    if (!count) return std::nullopt;
    return Fault{FaultKind::DropAfter, *count, {}};
  }
  return std::nullopt;
}

}  // namespace tinysim
