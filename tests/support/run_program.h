// SPDX-License-Identifier: GPL-3.0-or-later
// Runs a program as a child process and collects what it printed and how it ended.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tbtest {

struct ProgramResult {
  std::string out;      // everything written to standard output
  std::string err;      // everything written to standard error
  int status = -1;      // exit status; -1 when it did not exit normally
  bool timedOut = false;
  bool signalSent = false;  // ProgramInput::signal went out before the program ended
  std::chrono::milliseconds elapsed{0};
};

struct ProgramInput {
  std::string stdinData;              // fed to standard input, then closed
  std::chrono::milliseconds timeout{30000};
  // Sent to the program the first time `signalWhen` returns true; it is asked about every
  // millisecond while the program runs.
  int signal = 0;
  std::function<bool()> signalWhen;
};

// argv[0] is the program path.
ProgramResult RunProgram(const std::vector<std::string>& argv, const ProgramInput& input = {});

// The built programs.
std::string TinyburnPath();
std::string TinysimPath();

// A fresh directory for one test, removed with its contents at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFileBytes(const std::string& path, const std::vector<unsigned char>& bytes);
std::vector<unsigned char> ReadFileBytes(const std::string& path);

}  // namespace tbtest
