// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/simavr/pin_watch.h"

#include "sim_avr.h"

namespace tinysim {

// Puts a recorder in front of each watched register's write handler: Attach swaps it in, and
// OnWrite then logs a write before passing it on.
struct PinWatch::Hook {
  PinWatch* watch;
  avr_io_write_t next;  // simavr's own handler, or none
  void* nextParam;
};

namespace {

void OnWrite(avr_t* avr, avr_io_addr_t address, uint8_t value, void* param) {
  auto* hook = static_cast<PinWatch::Hook*>(param);
  hook->watch->Record({avr->cycle, address, value});
  if (hook->next) {
    hook->next(avr, address, value, hook->nextParam);
  } else {
    // simavr leaves the store to an installed handler, so without this the register would keep its
    // old value.
    avr->data[address] = value;
  }
}

}  // namespace

void PinWatch::Attach(avr_t* avr, std::initializer_list<uint16_t> addresses) {
  for (const uint16_t address : addresses) {
    auto& slot = avr->io[AVR_DATA_TO_IO(address)].w;
    hooks_.push_back(std::make_unique<Hook>(Hook{this, slot.c, slot.param}));
    slot.c = OnWrite;
    // The slot holds a raw pointer, which stays good as hooks_ grows because each Hook has its own
    // allocation.
    slot.param = hooks_.back().get();
  }
}

void PinWatch::Record(const PortWrite& write) {
  std::lock_guard lock(mutex_);
  writes_.push_back(write);
}

std::vector<PortWrite> PinWatch::Writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

PinWatch::PinWatch() = default;
PinWatch::~PinWatch() = default;

}  // namespace tinysim
