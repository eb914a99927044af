// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/config.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>

namespace tbtest {
namespace {

using tinysim::ChipKind;
using tinysim::FaultKind;

TEST(Config, ParsesChipsTimingsAndFaults) {
  using tinysim::ParseChip;
  using tinysim::ParseFault;
  using tinysim::ParseTiming;
  EXPECT_EQ(ParseChip("t13"), ChipKind::kTiny13);
  EXPECT_EQ(ParseChip("t2313"), ChipKind::kTiny2313);
  EXPECT_FALSE(ParseChip("t85"));
  EXPECT_EQ(ParseTiming("instant"), tinysim::Timing::kInstant);
  EXPECT_EQ(ParseTiming("wire"), tinysim::Timing::kWire);
  EXPECT_FALSE(ParseTiming("fast"));

  struct Case {
    const char* text;
    // The kind the text must parse to; nullopt when ParseFault must refuse it.
    std::optional<FaultKind> kind;
  };
  // The refused texts each break one rule: names are case-sensitive, a count must be present, all
  // digits and within 32 bits, and a signature needs exactly three fields of one or two digits.
  const Case cases[] = {
      {"silent", FaultKind::kSilent},
      {"echo", FaultKind::kEcho},
      {"double", FaultKind::kDoubleAnswer},
      {"split", FaultKind::kSplitAnswers},
      {"busy", FaultKind::kStaysBusy},
      {"notarget", FaultKind::kNoTarget},
      {"slow", FaultKind::kSlowLine},
      {"drop=0", FaultKind::kDropAfter},
      {"Echo", std::nullopt},
      {"drop=", std::nullopt},
      {"drop=12x", std::nullopt},
      {"drop=99999999999", std::nullopt},
      {"signature=1E,90", std::nullopt},
      {"signature=1E,90,07,00", std::nullopt},
      {"signature=1E,900,07", std::nullopt},
      {"signature=1E,,07", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<tinysim::Fault> fault = ParseFault(c.text);
    // Must be an ASSERT: once both sides agree on having a value, `*c.kind` below can be read
    // whenever `fault` is set. The streamed text tells which case failed.
    ASSERT_EQ(fault.has_value(), c.kind.has_value()) << c.text;
    if (fault) {
      EXPECT_EQ(fault->kind, *c.kind) << c.text;
    }
  }
  // Lower-case digits and a one-digit field are accepted, so "A" becomes 0x0A.
  std::optional<tinysim::Fault> signature = ParseFault("signature=1e,91,A");
  ASSERT_TRUE(signature);
  EXPECT_EQ(signature->kind, FaultKind::kSignature);
  EXPECT_EQ(signature->signature, (std::array<uint8_t, 3>{0x1E, 0x91, 0x0A}));
  EXPECT_EQ(ParseFault("drop=150")->count, 150u);
}

}  // namespace
}  // namespace tbtest
