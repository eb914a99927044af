// SPDX-License-Identifier: GPL-3.0-or-later
// The pseudo-terminal a simulated adapter is served on: the master it reads and writes, the
// slave it holds open so that the tty outlives the host's own open and close, and the answers
// on their way out.
#pragma once

#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "sim/open_watch.h"

namespace tinysim {

class ServedPty {
 public:
  // Opens the pair and starts watching the host's opens when `watchOpens`. Throws
  // std::runtime_error when the terminal cannot be set up.
  explicit ServedPty(bool watchOpens);
  ~ServedPty();
  ServedPty(const ServedPty&) = delete;
  ServedPty& operator=(const ServedPty&) = delete;

  // -1 once the line was hung up.
  int Master() const { return master_; }
  // The path a program opens as its tty.
  const std::string& SlavePath() const { return slavePath_; }
  // The line settings the program left on the terminal, also once the line was hung up. Safe
  // from any thread.
  termios SlaveSettings() const;

  // The host's opens since the last call; 0 without a watch.
  unsigned TakeOpens() { return openWatch_ ? openWatch_->TakeOpens() : 0; }
  // Whether the host's opens can be seen at all (asked for, and the watch could be set up).
  bool SeesOpens() const { return openWatch_ && openWatch_->Available(); }
  // Readable when opens wait to be taken; -1 without a watch.
  int OpenWatchFd() const { return openWatch_ ? openWatch_->Fd() : -1; }

  // After a hang-up of the tty (a host that had it as its controlling terminal went away): a
  // fresh open of our own brings the line back.
  void Reopen();
  // Drops the line: with the master gone the host's writes fail from here on. What waits to be
  // sent is lost.
  void HangUp();
  // Stops or restarts the host's output; false when the tty refused.
  bool StopHostOutput(bool stop);
  // One read of the host's bytes holds at most this many.
  static constexpr size_t kReadChunkBytes = 4096;
  // What one read of the host's bytes found: none waiting, some, or a hung-up tty (Reopen
  // brings it back).
  struct HostRead {
    size_t count = 0;
    bool hungUp = false;
  };
  // Reads what the host wrote into `buffer`; an interrupted read is taken up again.
  HostRead ReadHost(std::span<uint8_t> buffer);
  // Bytes the host wrote that the tty holds, not yet read.
  size_t HostBytesWaiting() const;
  // True when the tty has nothing from the host: a poll, unlike a count of what waits, also sees
  // bytes the tty has not yet passed on to its reader.
  bool HostQuiet() const;

  // Answers to send; they go out as the host reads.
  void Send(uint8_t value) { outgoing_.push_back(value); }
  // Writes what the tty takes now; `now` marks the progress when some went.
  void Flush(double now);
  bool Sending() const { return !outgoing_.empty(); }
  // When a write last made progress.
  double LastProgress() const { return lastProgress_; }
  // Gives up what waits to be sent: nobody reads the tty any more.
  void DiscardOutgoing();

 private:
  int master_ = -1;
  std::string slavePath_;
  mutable std::mutex slaveMutex_;  // guards slave_ and droppedSettings_
  int slave_ = -1;
  termios droppedSettings_{};
  // Watched from after our own open, so that only the host's opens count.
  std::unique_ptr<OpenWatch> openWatch_;
  std::vector<uint8_t> outgoing_;
  size_t outgoingSent_ = 0;
  double lastProgress_ = 0;
};

}  // namespace tinysim
