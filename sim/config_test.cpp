// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/config.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

namespace tbtest {
namespace {

using tinysim::ChipKind;
using tinysim::FaultKind;

// Checks the parsers in both directions: texts that must give a certain value, and near misses
// that must give nullopt. The fault table compares kinds only; the arguments are checked after it.
TEST(Config, ParsesChipsTimingsAndFaults) {
  using tinysim::ParseChip;
  using tinysim::ParseFault;
  using tinysim::ParseTiming;
  const std::pair<const char*, ChipKind> chips[] = {
      {"t13", ChipKind::kTiny13}, {"t2313", ChipKind::kTiny2313}, {"t25", ChipKind::kTiny25},
      {"t45", ChipKind::kTiny45}, {"t85", ChipKind::kTiny85},     {"t24", ChipKind::kTiny24},
      {"t44", ChipKind::kTiny44}, {"t84", ChipKind::kTiny84},     {"t4313", ChipKind::kTiny4313},
  };
  for (const auto& [name, kind] : chips) EXPECT_EQ(ParseChip(name), kind) << name;
  // Near misses: an unknown number, the wrong case, a trailing letter, nothing at all and a longer
  // name.
  for (const char* name : {"t86", "T85", "t13a", "", "attiny85"}) {
    EXPECT_FALSE(ParseChip(name)) << name;
  }
  // The names come in the order of AllChips, so adding or moving a chip there changes this text.
  EXPECT_EQ(tinysim::ChipNames(), "t13, t2313, t25, t45, t85, t24, t44, t84 or t4313");
  EXPECT_EQ(ParseTiming("instant"), tinysim::Timing::kInstant);
  EXPECT_EQ(ParseTiming("wire"), tinysim::Timing::kWire);
  EXPECT_FALSE(ParseTiming("fast"));

  struct Case {
    const char* text;
    // nullopt marks a text that ParseFault must refuse.
    std::optional<FaultKind> kind;
  };
  // The refused texts each break one rule: "drop=99999999999" overflows 32 bits, "drop=12x" leaves
  // a character unread, "flip" lacks its argument, "signature=1E,900,07" has a field of three
  // digits and "signature=1E,,07" an empty one.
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
      {"flip=1", FaultKind::kFlipAnswer},
      {"reset=1", FaultKind::kResetAfter},
      // there is no answer 0, and a board is fresh before the first host byte
      {"flip=0", std::nullopt},
      {"reset=0", std::nullopt},
      {"flip", std::nullopt},
      {"reset=-1", std::nullopt},
      {"signature=1E,90", std::nullopt},
      {"signature=1E,90,07,00", std::nullopt},
      {"signature=1E,900,07", std::nullopt},
      {"signature=1E,,07", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<tinysim::Fault> fault = ParseFault(c.text);
    // Stops the test on a mismatch, so that below a parsed fault is known to have an expected kind
    // to compare with.
    ASSERT_EQ(fault.has_value(), c.kind.has_value()) << c.text;
    if (fault) {
      EXPECT_EQ(fault->kind, *c.kind) << c.text;
    }
  }
  // Lower-case digits and a single digit are valid too: "A" gives 0x0A.
  std::optional<tinysim::Fault> signature = ParseFault("signature=1e,91,A");
  ASSERT_TRUE(signature);
  EXPECT_EQ(signature->kind, FaultKind::kSignature);
  EXPECT_EQ(signature->signature, (std::array<uint8_t, 3>{0x1E, 0x91, 0x0A}));
  // The number after the '=' must arrive in count unchanged, for each of the three kinds that take
  // one.
  EXPECT_EQ(ParseFault("drop=150")->count, 150u);
  EXPECT_EQ(ParseFault("flip=7")->count, 7u);
  EXPECT_EQ(ParseFault("reset=40")->count, 40u);
}

}  // namespace
}  // namespace tbtest
