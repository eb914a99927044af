// SPDX-License-Identifier: GPL-3.0-or-later
// Every write of the adapter firmware to chosen I/O registers of the simulated board, in
// order, so that a test can check each state the pins passed through, however briefly.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <vector>

struct avr_t;

namespace tinysim {

struct PortWrite {
  uint64_t cycle;    // the board's clock cycle of the write
  uint16_t address;  // data-space address of the register
  uint8_t value;     // the whole register as written
};

class PinWatch {
 public:
  PinWatch();
  ~PinWatch();
  PinWatch(const PinWatch&) = delete;
  PinWatch& operator=(const PinWatch&) = delete;

  // Puts itself in front of simavr's own handling of writes to `addresses`, once the board's
  // peripherals are set up.
  void Attach(avr_t* avr, std::initializer_list<uint16_t> addresses);
  std::vector<PortWrite> Writes() const;

  // Named here only for simavr's callback.
  struct Hook;
  void Record(const PortWrite& write);

 private:
  std::vector<std::unique_ptr<Hook>> hooks_;
  mutable std::mutex mutex_;
  std::vector<PortWrite> writes_;
};

}  // namespace tinysim
