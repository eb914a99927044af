// SPDX-License-Identifier: GPL-3.0-or-later
// A pseudo-terminal for the tests: the test holds the master side and plays or reads what is on
// it; the slave side stands for a serial port or a user's terminal.
#pragma once

#include <chrono>
#include <string>

namespace tbtest {

class PseudoTerminal {
 public:
  // Both sides raw, so that bytes and line ends pass as written. With `nonBlocking` the master
  // never blocks a test that reads or writes it.
  explicit PseudoTerminal(bool nonBlocking = false);
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  int master() const { return master_; }
  // Held open, so that the terminal outlives whoever else opens it by its path.
  int slave() const { return slave_; }
  const std::string& path() const { return path_; }

  // The far end goes away, as when an adapter is unplugged: writes to the slave fail.
  void CloseMaster();

  // What arrives on the master until a line end has come or `patience` has passed.
  std::string ReadLine(std::chrono::milliseconds patience);

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

}  // namespace tbtest
