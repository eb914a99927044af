// SPDX-License-Identifier: GPL-3.0-or-later
// A simulated adapter and target on a pseudo-terminal, opened and in programming mode, for the
// tests of the chip operations.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "chip/chip_table.h"
#include "chip/protocol.h"
#include "link/program_mode.h"
#include "link/serial_port.h"
#include "sim/chip_facts.h"
#include "sim/pty_simulator.h"
#include "tests/support/chip_data.h"

namespace tbtest {

// A chip and the protocol it is driven in.
struct Target {
  tinysim::ChipKind chip;
  Protocol protocol;
};

inline const char* TargetName(const Target& target) {
  const bool t13 = target.chip == tinysim::ChipKind::kTiny13;
  if (target.protocol == Protocol::kHv) return t13 ? "Tiny13Hv" : "Tiny2313Hv";
  return t13 ? "Tiny13Isp" : "Tiny2313Isp";
}

inline void PrintTo(const Target& target, std::ostream* out) { *out << TargetName(target); }

// The host's row of the simulated chip, found by its signature as a run finds it.
inline const tinyburn::ChipRow& HostRow(tinysim::ChipKind chip) {
  const tinyburn::ChipRow* row = tinyburn::FindChip(tinysim::FactsOf(chip).signature);
  if (row == nullptr) throw std::logic_error("no host row for a simulated chip");
  return *row;
}

inline bool IsTransfer(const tinysim::Event& event) {
  return event.kind == tinysim::Event::Kind::kIsp || event.kind == tinysim::Event::Kind::kHvFrame;
}

class ChipSession {
 public:
  ChipSession(tinysim::Config config, Protocol protocol) : protocol_(protocol) {
    sim_ = std::make_unique<tinysim::PtySimulator>(config);
    port_ = open(sim_->SlavePath().c_str(), O_RDWR | O_NONBLOCK);
    // Replies left from an earlier session's port mean nothing on this one.
    tinyburn::receiveCount = 0;
    tinyburn::receivePosition = 0;
    tinyburn::parallelMode = protocol == Protocol::kHv;
    if (port_ < 0) return;
    tinyburn::ConfigurePort(port_);
    if (protocol == Protocol::kHv) {
      tinyburn::EnterHvMode(port_);
    } else {
      tinyburn::EnterIspMode(port_);
    }
  }

  ~ChipSession() {
    if (sim_) sim_->Stop();
    if (port_ >= 0) close(port_);
    tinyburn::parallelMode = false;
  }

  ChipSession(const ChipSession&) = delete;
  ChipSession& operator=(const ChipSession&) = delete;

  int32_t port() const { return port_; }
  tinysim::PtySimulator& sim() { return *sim_; }

  // Waits for the line to go quiet; the trace and the memories are then final.
  void Finish() { sim_->Stop(); }

  // The ISP instructions and high-voltage frames sent after the mode entry, in order.
  std::vector<tinysim::Event> Transfers() const {
    const std::vector<tinysim::Event> events = sim_->Snapshot().events;
    size_t start = 0;
    for (size_t i = 0; i < events.size(); ++i) {
      if (events[i].kind == tinysim::Event::Kind::kControl) start = i + 1;
    }
    std::vector<tinysim::Event> transfers;
    bool enableSkipped = protocol_ == Protocol::kHv;
    for (size_t i = start; i < events.size(); ++i) {
      if (!IsTransfer(events[i])) continue;
      // The ISP entry ends with Programming Enable, which is not the operations' doing.
      if (!enableSkipped) {
        enableSkipped = true;
        continue;
      }
      transfers.push_back(events[i]);
    }
    return transfers;
  }

  // Pin-state bytes that asked for a reply after the mode entry.
  uint64_t ReplyRequests() const {
    uint64_t requests = 0;
    const std::vector<uint8_t> bytes = sim_->Snapshot().hostBytes;
    for (uint8_t byte : bytes) {
      if ((byte & 0x01) != 0) ++requests;
    }
    // Programming Enable receives its bytes 3 and 4.
    return protocol_ == Protocol::kIsp ? requests - 16 : requests;
  }

  // High voltage: the samples of SDO between frames, each a reply request that no clock edge
  // follows. They are among the ReplyRequests.
  uint64_t SdoSamples() const {
    if (protocol_ != Protocol::kHv) return 0;
    const std::vector<uint8_t> bytes = sim_->Snapshot().hostBytes;
    uint64_t samples = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
      const bool clockFollows = i + 1 < bytes.size() && (bytes[i + 1] & 0x10) != 0;
      if (bytes[i] == 0x21 && !clockFollows) ++samples;
    }
    return samples;
  }

 private:
  Protocol protocol_;
  std::unique_ptr<tinysim::PtySimulator> sim_;
  int32_t port_ = -1;
};

inline tinysim::Config ConfigFor(tinysim::ChipKind chip) {
  tinysim::Config config;
  config.chip = chip;
  return config;
}

}  // namespace tbtest
