// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/config.h"

#include <string_view>

#include "sim/chip_facts.h"

namespace tinysim {

namespace {

// Every fault kind with its name; the ones that take an argument are written "name=argument".
struct FaultNaming {
  FaultKind kind;
  const char* name;
  // True rows are skipped by the whole-text match in ParseFault, so a bare "drop" finds no '='
  // later and is refused.
  bool takesArgument;
};
// ParseFault and FaultName both search this table, so a new kind needs a row here; without one
// FaultName gives "?" for it.
constexpr FaultNaming kFaultNames[] = {
    {FaultKind::kNone, "none", false},          {FaultKind::kSilent, "silent", false},
    {FaultKind::kEcho, "echo", false},          {FaultKind::kDoubleAnswer, "double", false},
    {FaultKind::kSplitAnswers, "split", false}, {FaultKind::kStaysBusy, "busy", false},
    {FaultKind::kSignature, "signature", true}, {FaultKind::kNoTarget, "notarget", false},
    {FaultKind::kDropAfter, "drop", true},      {FaultKind::kSlowLine, "slow", false},
    {FaultKind::kFlipAnswer, "flip", true},     {FaultKind::kResetAfter, "reset", true},
};

// "1E,90,0A": three hexadecimal bytes of one or two digits each.
std::optional<std::array<uint8_t, 3>> ParseSignatureBytes(std::string_view text) {
  std::array<uint8_t, 3> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Each round looks only at what is left of the text, since the field before and its comma have
    // been cut off.
    size_t comma = text.find(',');
    bool last = i + 1 == bytes.size();
    // A comma must follow the first two fields and none may follow the third: "1E,90" fails in the
    // second round, "1E,90,07,00" in the third.
    if (last != (comma == std::string_view::npos)) return std::nullopt;
    std::string_view field = last ? text : text.substr(0, comma);
    // ParseNumber alone would take "01E", whose value fits a byte. An empty field passes here and
    // is refused by ParseNumber.
    if (field.size() > 2) return std::nullopt;
    std::optional<uint8_t> value = ParseNumber<uint8_t>(field, 16);
    if (!value) return std::nullopt;
    bytes[i] = *value;
    if (!last) text.remove_prefix(comma + 1);
  }
  return bytes;
}

}  // namespace

// The match is exact and case-sensitive against the option text of each chip's facts.
std::optional<ChipKind> ParseChip(const std::string& text) {
  for (const ChipFacts& facts : AllChips()) {
    if (text == facts.option) return facts.kind;
  }
  return std::nullopt;
}

std::string ChipNames() {
  std::string names;
  const auto chips = AllChips();
  for (size_t i = 0; i < chips.size(); ++i) {
    // The last name is joined with " or ", the ones between with a comma.
    if (i > 0) names += i + 1 == chips.size() ? " or " : ", ";
    names += chips[i].option;
  }
  return names;
}

std::optional<Timing> ParseTiming(const std::string& text) {
  if (text == "instant") return Timing::kInstant;
  if (text == "wire") return Timing::kWire;
  return std::nullopt;
}

std::optional<Fault> ParseFault(const std::string& text) {
  for (const FaultNaming& naming : kFaultNames) {
    // This must match the whole text, so "echo=1" is not taken here and fails further down. "none"
    // is accepted and gives a fault that has no effect fields set.
    if (!naming.takesArgument && text == naming.name) return Fault{naming.kind, 0, {}};
  }
  const size_t equals = text.find('=');
  if (equals == std::string::npos) return std::nullopt;
  const std::string_view name = std::string_view(text).substr(0, equals);
  // With nothing after the '=' this view is empty, which both argument parsers refuse.
  const std::string_view argument = std::string_view(text).substr(equals + 1);
  if (name == FaultName(FaultKind::kSignature)) {
    auto bytes = ParseSignatureBytes(argument);
    if (!bytes) return std::nullopt;
    return Fault{FaultKind::kSignature, 0, *bytes};
  }
  for (const FaultKind kind : {FaultKind::kDropAfter, FaultKind::kFlipAnswer,
                               FaultKind::kResetAfter}) {
    if (name != FaultName(kind)) continue;
    // A sign, trailing text or a value above 4294967295 gives nullopt.
    auto count = ParseNumber<uint32_t>(argument, 10);
    // Answers count from the first, and a board is fresh before the host's first byte.
    if (!count || (kind != FaultKind::kDropAfter && *count == 0)) return std::nullopt;
    return Fault{kind, *count, {}};
  }
  return std::nullopt;
}

const char* FaultName(FaultKind kind) {
  for (const FaultNaming& naming : kFaultNames) {
    if (naming.kind == kind) return naming.name;
  }
  return "?";
}

}  // namespace tinysim
