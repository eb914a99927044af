// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/pty_simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iterator>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "sim/chip_facts.h"
#include "sim/line_model.h"
#include "sim/open_watch.h"
#include "sim/trace_file.h"

namespace tinysim {
namespace {

constexpr double kNever = std::numeric_limits<double>::infinity();
// A real port takes no more than its transmit buffer ahead of the wire.
constexpr size_t kTransmitBufferBytes = 4096;
constexpr size_t kReadChunkBytes = 4096;
// The slow line takes a small piece every few milliseconds: 1000 bytes a second. It holds a
// small buffer, and the host's output is stopped while that is full.
constexpr double kSlowLinePieceS = 0.008;
constexpr size_t kSlowLinePieceBytes = 8;
constexpr size_t kSlowLineBufferBytes = 64;
constexpr size_t kSlowLineRestartBytes = 32;
// A tty cannot stop a host's output at once: a host writing in a tight loop has put kilobytes
// into it before the first of them can be read. What came in such a burst is taken within this
// time, so that the host waits for room less than its write time-out and gets its answers before
// its receive time-out.
constexpr double kSlowLineCatchUpS = 0.3;
// Timed wake-ups closer together than this are merged, and what falls due within it goes out at
// once: a few answers at a time, which a host polling every half millisecond cannot tell from one
// by one, and two answers to one request together, as they would be read from a real port.
constexpr double kMinWakeIntervalS = 0.00025;
// Answers that the host has stopped reading are given up this long after a stop was asked for.
constexpr double kStopStallS = 0.5;
// Pause before opening the tty again after it was hung up, so that a lost tty cannot spin.
constexpr double kReopenPauseS = 0.01;
// A host byte is known to have been written only after the last look that found the tty empty.
// Looking this often for a while after the host's last byte keeps that bound close, so that a
// host which leaves out a pause of the data sheets shows.
constexpr double kLookIntervalS = 0.001;
constexpr double kLookWindowS = 0.1;

std::string RunTitle(const Config& config) {
  std::string title = std::string(FactsOf(config.chip).name) + ", " +
                      (config.timing == Timing::kWire ? "wire" : "instant") + " timing, latency " +
                      std::to_string(config.latencyMs) + " ms, fault " +
                      FaultName(config.fault.kind);
  if (config.fault.kind == FaultKind::kDropAfter) {
    title += " after " + std::to_string(config.fault.count) + " bytes";
  }
  if (config.bootMs > 0) title += ", boot " + std::to_string(config.bootMs) + " ms";
  return title + ", seed " + std::to_string(config.noiseSeed);
}

timespec MonotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// The tty starts as a fresh serial port would, but without echo: answers that reach a tty
// nobody has configured must not come back to the adapter as host bytes.
void SetInitialSlaveSettings(int fd) {
  termios settings{};
  if (tcgetattr(fd, &settings) != 0) return;
  settings.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOKE);
  tcsetattr(fd, TCSANOW, &settings);
}

int OpenSlave(const std::string& path) {
  int fd;
  do {
    fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

[[noreturn]] void Refuse(const std::string& what) {
  throw std::runtime_error("tinysim: cannot " + what + ": " + std::strerror(errno));
}

}  // namespace

struct PtySimulator::Impl {
  explicit Impl(const Config& configIn);
  ~Impl();

  double Now() const;
  void Serve();
  size_t Room() const;
  size_t Backlog() const { return pending.size() + slowQueue.size(); }
  void ReadHost(size_t room);
  void Take(const uint8_t* bytes, size_t count, Stamp read);
  void TakeSlowPiece(double now);
  void Feed(uint8_t byte, Stamp when);  // under `mutex`
  void Advance(double now);             // under `mutex`
  void LogAnswers(double until);        // under `mutex`
  void WriteAnswers(double now);
  void UpdateFlow();
  size_t KernelPending() const;
  void Reconnect(double now);
  void DropLine();
  bool Finished(double now);
  double NextWake(double now) const;
  void ArmTimer(double when);
  void Wake();
  void Finish(bool graceful, uint32_t quietMs);
  void WriteTrace();
  void NoteOpens(double now);
  std::vector<Event> AllEvents() const;  // under `mutex`

  const Config config;
  const bool tracing;
  const bool slowLine;
  timespec start{};

  // Shared with the callers; guarded by `mutex`.
  mutable std::mutex mutex;
  Device device;
  LineModel line;
  std::vector<RawByte> rawLog;
  std::vector<uint8_t> hostBytes;
  uint64_t answerCount = 0;
  std::vector<TraceChunk> chunks;
  int slave = -1;  // held open so that the tty outlives the host's own open and close
  termios droppedSettings{};
  std::vector<Event> boardNotes;  // what the board's reset did, beside the device's events

  int master = -1;
  int wakeFd = -1;
  int timerFd = -1;
  std::string slavePath;
  std::thread thread;
  std::atomic<bool> stopAsked{false};
  std::atomic<bool> stopNow{false};
  std::atomic<uint32_t> stopQuietMs{0};
  std::mutex finishMutex;
  bool finished = false;

  // The serving thread's own.
  struct Pending {
    uint8_t value;
    double due;       // on the wire: when it arrives; at the slow line: when it must be taken
    double earliest;  // on the wire: the earliest it can have arrived; at the slow line: written
  };
  std::deque<Pending> pending;    // taken from the tty, still on the wire
  std::deque<Pending> slowQueue;  // read from the tty, not yet taken by the slow line
  std::vector<uint8_t> outgoing;
  size_t outgoingSent = 0;
  std::vector<uint8_t> released;
  std::vector<uint8_t> piece;
  std::vector<Released> releasedAnswers;
  double lastHostRead = 0;
  double quietSince = 0;  // before the last look that found nothing from the host
  double nextSlowPiece = 0;
  double hangupPauseUntil = 0;
  double lastWriteProgress = 0;
  uint64_t takenCount = 0;
  bool outputStopped = false;
  bool dropDue = false;
  bool dropped = false;
  // A board that resets on open: its bootloader takes the host's bytes until then.
  std::unique_ptr<OpenWatch> openWatch;
  double bootUntil = -kNever;
  bool bootStarted = false;
};

PtySimulator::Impl::Impl(const Config& configIn)
    : config(configIn),
      tracing(!configIn.tracePath.empty()),
      slowLine(configIn.fault.kind == FaultKind::kSlowLine),
      device(configIn),
      line(configIn.timing, configIn.latencyMs, configIn.fault.kind == FaultKind::kSplitAnswers,
           configIn.noiseSeed) {
  start = MonotonicNow();
  master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) Refuse("open a pseudo-terminal");
  if (grantpt(master) != 0 || unlockpt(master) != 0) {
    const int saved = errno;
    CloseFd(master);
    errno = saved;
    Refuse("unlock the pseudo-terminal");
  }
  char name[128];
  if (ptsname_r(master, name, sizeof name) != 0) {
    CloseFd(master);
    Refuse("name the pseudo-terminal");
  }
  slavePath = name;
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  termios raw{};
  if (tcgetattr(master, &raw) == 0) {
    cfmakeraw(&raw);
    tcsetattr(master, TCSANOW, &raw);
  }
  slave = OpenSlave(slavePath);
  wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (slave < 0 || wakeFd < 0 || timerFd < 0) {
    const int saved = errno;
    for (int* fd : {&slave, &wakeFd, &timerFd, &master}) CloseFd(*fd);
    errno = saved;
    Refuse("set up the pseudo-terminal");
  }
  SetInitialSlaveSettings(slave);
  // Watched from after our own open, so that only the host's opens reset the board.
  if (config.bootMs > 0) openWatch = std::make_unique<OpenWatch>(slavePath);
  if (config.fault.kind == FaultKind::kDropAfter && config.fault.count == 0) dropDue = true;
  thread = std::thread([this] { Serve(); });
}

PtySimulator::Impl::~Impl() {
  for (int* fd : {&slave, &wakeFd, &timerFd, &master}) CloseFd(*fd);
}

double PtySimulator::Impl::Now() const {
  const timespec now = MonotonicNow();
  return static_cast<double>(now.tv_sec - start.tv_sec) +
         static_cast<double>(now.tv_nsec - start.tv_nsec) * 1e-9;
}

void PtySimulator::Impl::Feed(uint8_t byte, Stamp when) {
  rawLog.push_back({when.latest, byte, true, when.earliest});
  released.clear();
  device.Receive(byte, when, released);
  for (uint8_t answer : released) line.QueueAnswer(answer, when.latest);
}

void PtySimulator::Impl::Advance(double now) {
  // Both directions in the order of their times, so that the log and the device see the line
  // as it was and not as the wake-ups happened to fall.
  for (;;) {
    const double arrival = pending.empty() ? kNever : pending.front().due;
    const double answer = line.NextReleaseTime();
    if (std::min(arrival, answer) > now) break;
    if (arrival <= answer) {
      Feed(pending.front().value, {pending.front().earliest, arrival});
      pending.pop_front();
    } else {
      LogAnswers(answer);
    }
  }
  LogAnswers(now);
}

void PtySimulator::Impl::LogAnswers(double until) {
  releasedAnswers.clear();
  line.Release(until, releasedAnswers);
  if (releasedAnswers.empty()) return;
  for (const Released& answer : releasedAnswers) {
    rawLog.push_back({answer.time, answer.value, false, answer.time});
    // Once the line is down the answers go nowhere, but they did leave the adapter.
    if (!dropped) outgoing.push_back(answer.value);
  }
  answerCount += releasedAnswers.size();
  if (tracing) {
    TraceChunk chunk{releasedAnswers.front().time, false, {}};
    for (const Released& answer : releasedAnswers) chunk.bytes.push_back(answer.value);
    chunks.push_back(std::move(chunk));
  }
}

void PtySimulator::Impl::WriteAnswers(double now) {
  while (outgoingSent < outgoing.size()) {
    const ssize_t n = write(master, outgoing.data() + outgoingSent, outgoing.size() - outgoingSent);
    if (n > 0) {
      outgoingSent += static_cast<size_t>(n);
      lastWriteProgress = now;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // full (EAGAIN): the poll waits for room
  }
  if (outgoingSent == outgoing.size()) {
    outgoing.clear();
    outgoingSent = 0;
  }
}

size_t PtySimulator::Impl::Room() const {
  // The slow line reads all it can, so that what it holds is known; it stops the host instead.
  if (slowLine || config.timing == Timing::kInstant) return kReadChunkBytes;
  return pending.size() >= kTransmitBufferBytes
             ? 0
             : std::min(kReadChunkBytes, kTransmitBufferBytes - pending.size());
}

void PtySimulator::Impl::ReadHost(size_t room) {
  uint8_t buffer[kReadChunkBytes];
  ssize_t n;
  const double before = Now();
  do {
    n = read(master, buffer, std::min(room, sizeof buffer));
  } while (n < 0 && errno == EINTR);
  const double now = Now();
  if (n < 0 && errno == EAGAIN) {
    quietSince = before;
    return;
  }
  if (n <= 0) {
    Reconnect(now);
    return;
  }
  lastHostRead = now;
  // A host opens before it writes, so an open that shows only now came before these bytes.
  NoteOpens(now);
  if (slowLine) {
    for (ssize_t i = 0; i < n; ++i) {
      slowQueue.push_back({buffer[i], now + kSlowLineCatchUpS, quietSince});
    }
  } else {
    Take(buffer, static_cast<size_t>(n), {quietSince, now});
  }
}

void PtySimulator::Impl::TakeSlowPiece(double now) {
  if (slowQueue.empty() || now < nextSlowPiece) return;
  const double pieceEnd = now + kSlowLinePieceS;
  size_t count = 0;
  while (count < slowQueue.size() &&
         (count < kSlowLinePieceBytes || slowQueue[count].due <= pieceEnd)) {
    ++count;
  }
  piece.clear();
  for (size_t i = 0; i < count; ++i) piece.push_back(slowQueue[i].value);
  // What the slow line hands over may have been waiting in it since the host wrote it.
  const double written = slowQueue.front().earliest;
  slowQueue.erase(slowQueue.begin(), slowQueue.begin() + static_cast<long>(count));
  Take(piece.data(), count, {written, now});
  nextSlowPiece = now + kSlowLinePieceS;
}

void PtySimulator::Impl::Take(const uint8_t* bytes, size_t count, Stamp read) {
  const double now = read.latest;
  if (dropped || dropDue) return;  // the line is gone: nothing more reaches the adapter
  if (config.fault.kind == FaultKind::kDropAfter) {
    count = static_cast<size_t>(std::min<uint64_t>(count, config.fault.count - takenCount));
    if (takenCount + count >= config.fault.count) dropDue = true;
  }
  takenCount += count;
  std::lock_guard lock(mutex);
  hostBytes.insert(hostBytes.end(), bytes, bytes + count);
  if (tracing && count > 0) chunks.push_back({now, true, {bytes, bytes + count}});
  if (config.bootMs > 0 && !bootStarted && count > 0 && !openWatch->Available()) {
    // Without a way to see the open, the first byte stands for it.
    bootStarted = true;
    bootUntil = line.HostArrival(read).latest + config.bootMs / 1000.0;
  }
  size_t swallowed = 0;
  for (size_t i = 0; i < count; ++i) {
    const Stamp arrival = line.HostArrival(read);
    if (arrival.latest < bootUntil) {
      ++swallowed;
      continue;
    }
    // The slow line is slower than the wire: what it takes has arrived.
    if (config.timing == Timing::kWire && !slowLine) {
      pending.push_back({bytes[i], arrival.latest, arrival.earliest});
    } else {
      Feed(bytes[i], arrival);
    }
  }
  if (swallowed > 0) {
    boardNotes.push_back({Event::Kind::kNote,
                          now,
                          {},
                          0,
                          "the bootloader swallowed " + std::to_string(swallowed) + " host byte" +
                              (swallowed == 1 ? "" : "s")});
  }
}

void PtySimulator::Impl::NoteOpens(double now) {
  if (!openWatch || openWatch->TakeOpens() == 0) return;
  std::lock_guard lock(mutex);
  bootStarted = true;
  bootUntil = now + config.bootMs / 1000.0;
  boardNotes.push_back({Event::Kind::kNote,
                        now,
                        {},
                        0,
                        "tty opened: the board resets, and its bootloader takes the host's "
                        "bytes for " +
                            std::to_string(config.bootMs) + " ms"});
}

std::vector<Event> PtySimulator::Impl::AllEvents() const {
  const std::vector<Event>& own = device.Events();
  if (boardNotes.empty()) return own;
  std::vector<Event> all;
  all.reserve(own.size() + boardNotes.size());
  std::merge(own.begin(), own.end(), boardNotes.begin(), boardNotes.end(), std::back_inserter(all),
             [](const Event& a, const Event& b) { return a.time < b.time; });
  return all;
}

size_t PtySimulator::Impl::KernelPending() const {
  int waiting = 0;
  if (ioctl(master, FIONREAD, &waiting) != 0 || waiting < 0) return 0;
  return static_cast<size_t>(waiting);
}

// The tty's own buffers would take kilobytes, and would wake a waiting writer only once they are
// nearly empty again; stopping the host's output instead refuses and accepts its writes as a
// small buffer would.
void PtySimulator::Impl::UpdateFlow() {
  if (!slowLine || slave < 0) return;
  const size_t held = slowQueue.size() + KernelPending();
  bool stop = outputStopped;
  if (!outputStopped && held >= kSlowLineBufferBytes) stop = true;
  if (outputStopped && held <= kSlowLineRestartBytes) stop = false;
  if (stop != outputStopped && tcflow(slave, stop ? TCOOFF : TCOON) == 0) outputStopped = stop;
}

void PtySimulator::Impl::Reconnect(double now) {
  // Only a hang-up of the tty gets here (a host that had it as its controlling terminal went
  // away); a fresh open of our own brings the line back.
  std::lock_guard lock(mutex);
  CloseFd(slave);
  slave = OpenSlave(slavePath);
  if (slave >= 0 && openWatch) openWatch->IgnoreOwnOpen();
  if (slave >= 0) tcflow(slave, TCOON);
  outputStopped = false;
  hangupPauseUntil = now + kReopenPauseS;
}

void PtySimulator::Impl::DropLine() {
  dropDue = false;
  dropped = true;
  outgoing.clear();
  outgoingSent = 0;
  slowQueue.clear();
  outputStopped = false;
  std::lock_guard lock(mutex);
  if (slave >= 0) tcgetattr(slave, &droppedSettings);
  // With the master gone the tty is hung up: the host's writes fail from here on.
  CloseFd(master);
  CloseFd(slave);
}

bool PtySimulator::Impl::Finished(double now) {
  if (stopNow) return true;
  if (!stopAsked) return false;
  if (Backlog() > 0 || !line.Idle()) return false;
  if (!outgoing.empty()) {
    if (now - lastWriteProgress < kStopStallS) return false;
    // Nobody reads the tty any more; what it could not take is lost, as on a real line.
    outgoing.clear();
    outgoingSent = 0;
  }
  if (dropped) return true;
  if (now - lastHostRead < stopQuietMs / 1000.0) return false;
  // A poll, unlike FIONREAD, also sees bytes the tty has not yet passed on to its reader.
  pollfd input{master, POLLIN, 0};
  return poll(&input, 1, 0) == 0;
}

double PtySimulator::Impl::NextWake(double now) const {
  double wake = line.NextReleaseTime();
  if (!pending.empty()) wake = std::min(wake, pending.front().due);
  if (!slowQueue.empty()) wake = std::min(wake, nextSlowPiece);
  if (hangupPauseUntil > now) wake = std::min(wake, hangupPauseUntil);
  if (now - lastHostRead < kLookWindowS) wake = std::min(wake, now + kLookIntervalS);
  if (stopAsked) {
    wake = std::min(wake, lastHostRead + stopQuietMs / 1000.0);
    if (!outgoing.empty()) wake = std::min(wake, lastWriteProgress + kStopStallS);
  }
  return wake;
}

void PtySimulator::Impl::ArmTimer(double when) {
  itimerspec timer{};
  if (std::isfinite(when)) {
    const double whole = std::floor(when);
    timer.it_value.tv_sec = start.tv_sec + static_cast<time_t>(whole);
    timer.it_value.tv_nsec = start.tv_nsec + static_cast<long>((when - whole) * 1e9);
    if (timer.it_value.tv_nsec >= 1000000000L) {
      timer.it_value.tv_sec += 1;
      timer.it_value.tv_nsec -= 1000000000L;
    }
    // A zero value would disarm the timer instead of firing it.
    if (timer.it_value.tv_sec == 0 && timer.it_value.tv_nsec == 0) timer.it_value.tv_nsec = 1;
  }
  timerfd_settime(timerFd, TFD_TIMER_ABSTIME, &timer, nullptr);
}

void PtySimulator::Impl::Wake() {
  const uint64_t one = 1;
  while (write(wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void PtySimulator::Impl::Serve() {
  for (;;) {
    double now = Now();
    TakeSlowPiece(now);
    {
      std::lock_guard lock(mutex);
      // What falls due before the next wake-up could come goes now, together.
      Advance(now + kMinWakeIntervalS);
    }
    if (!dropped) WriteAnswers(now);
    if (dropDue) DropLine();
    if (!dropped) UpdateFlow();
    if (Finished(now)) break;

    const bool lineUp = !dropped && now >= hangupPauseUntil;
    const size_t room = lineUp ? Room() : 0;
    const double wake = NextWake(now);
    const double timerDue = std::isfinite(wake) ? std::max(wake, now + kMinWakeIntervalS) : wake;
    ArmTimer(timerDue);

    pollfd fds[4] = {{wakeFd, POLLIN, 0},
                     {timerFd, POLLIN, 0},
                     {-1, 0, 0},
                     {openWatch ? openWatch->Fd() : -1, POLLIN, 0}};
    if (lineUp) {
      fds[2].fd = master;
      fds[2].events =
          static_cast<short>((room > 0 ? POLLIN : 0) | (outgoing.empty() ? 0 : POLLOUT));
    }
    const double lookedAt = Now();
    if (poll(fds, 4, -1) < 0) continue;  // EINTR: look again
    uint64_t ticks = 0;
    if (fds[0].revents & POLLIN) {
      while (read(wakeFd, &ticks, sizeof ticks) < 0 && errno == EINTR) {
      }
    }
    if (fds[1].revents & POLLIN) {
      while (read(timerFd, &ticks, sizeof ticks) < 0 && errno == EINTR) {
      }
    }
    if (fds[3].revents & POLLIN) NoteOpens(Now());
    if (room > 0 && (fds[2].revents & POLLIN)) {
      ReadHost(room);
    } else if (fds[2].revents & (POLLHUP | POLLERR)) {
      Reconnect(Now());
    } else if (room > 0) {
      // The tty was empty when the poll last looked, and it looks once more after a timer that
      // woke it has expired.
      quietSince = (fds[1].revents & POLLIN) ? std::max(lookedAt, timerDue) : lookedAt;
    }
  }
  // A host that outlives the simulator must not wait for room forever.
  if (outputStopped && slave >= 0) tcflow(slave, TCOON);
}

void PtySimulator::Impl::Finish(bool graceful, uint32_t quietMs) {
  std::lock_guard finishing(finishMutex);
  if (finished) return;
  stopQuietMs = quietMs;
  if (graceful) {
    stopAsked = true;
  } else {
    stopNow = true;
  }
  Wake();
  thread.join();
  finished = true;
  WriteTrace();
}

void PtySimulator::Impl::WriteTrace() {
  if (!tracing) return;
  TraceRun run;
  run.title = RunTitle(config);
  {
    std::lock_guard lock(mutex);
    run.events = AllEvents();
    run.chunks = chunks;
    run.hostBytes = hostBytes.size();
    run.answers = answerCount;
    run.violations = device.Violations().size();
  }
  std::string error;
  if (!WriteTraceFile(config.tracePath, run, error)) {
    std::fprintf(stderr, "tinysim: cannot write trace file '%s': %s\n", config.tracePath.c_str(),
                 error.c_str());
  }
}

PtySimulator::PtySimulator(const Config& config) : impl_(std::make_unique<Impl>(config)) {}

PtySimulator::~PtySimulator() { impl_->Finish(false, 0); }

const std::string& PtySimulator::SlavePath() const { return impl_->slavePath; }

termios PtySimulator::SlaveSettings() const {
  std::lock_guard lock(impl_->mutex);
  termios settings = impl_->droppedSettings;
  if (impl_->slave >= 0) tcgetattr(impl_->slave, &settings);
  return settings;
}

void PtySimulator::Stop(uint32_t quietMs) { impl_->Finish(true, quietMs); }

std::vector<uint8_t> PtySimulator::Flash() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->device.Flash();
}

uint8_t PtySimulator::LowFuse() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->device.LowFuse();
}

uint8_t PtySimulator::HighFuse() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->device.HighFuse();
}

uint8_t PtySimulator::LockBits() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->device.LockBits();
}

std::vector<Event> PtySimulator::Events() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->AllEvents();
}

std::vector<std::string> PtySimulator::Violations() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->device.Violations();
}

std::vector<RawByte> PtySimulator::RawLog() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->rawLog;
}

std::vector<uint8_t> PtySimulator::HostBytes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->hostBytes;
}

uint64_t PtySimulator::HostByteCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->hostBytes.size();
}

uint64_t PtySimulator::AnswerCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->answerCount;
}

}  // namespace tinysim
