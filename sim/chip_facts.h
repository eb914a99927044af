// SPDX-License-Identifier: GPL-3.0-or-later
// The simulated chips' data-sheet facts, and their memories with the programming rules that
// the serial and the high-voltage interfaces share.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/config.h"
#include "sim/event_log.h"
#include "sim/page_buffer.h"
#include "sim/stamp.h"

namespace tinysim {

// Write times of the data sheets; the high-voltage interface uses the same ones. The erase
// time is the chip's own (ChipFacts::chipEraseS).
inline constexpr double kPageWriteS = 4.5e-3;
inline constexpr double kFuseWriteS = 4.5e-3;

// Indexes the fuse bytes of a row and of a chip.
enum class FuseByte { kLow, kHigh, kExtended };
inline constexpr size_t kFuseBytes = 3;

// Where a fuse bit sits; programmed is 0.
struct FuseBit {
  FuseByte byte;
  uint8_t mask;
};

// What a clock-select code picks. An external clock or crystal runs only when one is fitted.
enum class ClockSource { kInternal, kExternal };
struct ClockCode {
  // The code matches when (CKSEL & mask) == code; an entry left empty matches nothing.
  uint8_t mask = 0, code = 0xFF;
  ClockSource source = ClockSource::kInternal;
  uint32_t kHz = 0;  // of the internal oscillator
};

// How a word goes into the page buffer at high voltage: both bytes latched with one PAGEL pulse
// (BS1 = 1), or the low byte latched on its own first (BS1 = 0).
enum class HvWordLoad { kNone, kFiveFrames, kSevenFrames };

struct ChipFacts {
  ChipKind kind;
  const char* option;  // the --chip value
  const char* name;
  std::array<uint8_t, 3> signature;
  std::array<uint8_t, 2> calibration;  // address 0 is the one loaded at reset
  // 1: the read instruction has no address bit. A byte the sheet lists nowhere is flagged.
  uint8_t calibrationBytes;
  bool calibration1Documented;
  uint32_t flashBytes;
  uint32_t pageWords;
  uint32_t eepromBytes;
  uint32_t eepromPageBytes;
  // t_WD_EEPROM, for a byte or a page alike.
  double eepromWriteS;
  std::array<uint8_t, kFuseBytes> fuses;   // factory values, low, high, extended
  std::array<uint8_t, kFuseBytes> unused;  // bits that always read 1
  bool hasExtendedFuse;
  HvWordLoad hvSerial;  // kNone: high-voltage programming in parallel only
  FuseBit spien, dwen, rstdisbl, ckdiv8, eesave;
  uint8_t ckselMask;  // in the low fuse
  // The clock-select codes the sheet lists; the others are reserved and start no clock.
  std::array<ClockCode, 7> clocks;
  // The longest chip erase of the parts that share the signature: the A parts and the newer
  // data sheets need 9 ms where the older sheets give 4 ms.
  double chipEraseS;
};

const ChipFacts& FactsOf(ChipKind kind);
// Every simulated chip, in the order tinysim lists them.
std::span<const ChipFacts> AllChips();

// An SCK level no longer than this is too short for a chip running at `cpuHz`: the sheets ask
// for more than two CPU clocks, three from 12 MHz on.
double SckPhaseMinS(double cpuHz);

// "1e" for 0x1E: how the trace writes bytes.
std::string HexText(uint8_t value);

// The chip's memories and the rules every programming interface obeys.
class Chip {
 public:
  Chip(const Config& config, EventLog& log);
  // How long a chip erase keeps this chip busy.
  double ChipEraseS() const { return chipEraseS_; }

  const ChipFacts& Facts() const { return facts_; }
  const std::vector<uint8_t>& Flash() const { return flash_; }
  uint32_t FlashWords() const { return facts_.flashBytes / 2; }
  uint32_t PageWords() const { return facts_.pageWords; }
  const std::vector<uint8_t>& Eeprom() const { return eeprom_; }

  // Reads; address bits beyond the chip's size wrap.
  uint8_t ReadFlash(uint32_t wordAddress, bool high) const;  // 0xFF when read-protected
  uint8_t ReadEeprom(uint32_t address) const;                // the same
  uint8_t Signature(uint32_t index) const;
  uint8_t Calibration(uint32_t index, double time) const;
  uint8_t Fuse(FuseByte which) const;
  uint8_t Lock() const { return lock_; }
  // Why serial programming cannot reach the chip with these fuses; empty when it can.
  std::string IspBlockedReason() const;
  // The CPU clock the fuses give, in Hz; 0 when none runs.
  double CpuClockHz() const;

  // Writes and erase; each makes the chip busy from `time`.
  void Erase(double time);
  // `fromIsp`: SPIEN keeps its value, as the serial interface cannot change it.
  void WriteFuse(FuseByte which, uint8_t value, bool fromIsp, double time);
  void WriteLock(uint8_t value, double time);
  void WritePage(uint32_t wordAddress, const PageBuffer& buffer, double time);
  // The loaded bytes of the buffer go to the EEPROM page that holds `address`. `autoErase`:
  // each cell is erased first, as in serial programming; without it (high voltage) a write
  // can only clear bits.
  void WriteEepromPage(uint32_t address, const PageBuffer& buffer, bool autoErase, double time);
  void WriteEepromByte(uint32_t address, uint8_t value, bool autoErase, double time);

  // True while the last write or erase runs; `busyWhat` names it.
  bool Busy(double time) const { return time < busyUntil_; }
  const char* BusyWhat() const { return busyWhat_; }
  // What the chip reports: under the stuck-busy fault it never reports ready again. It reports
  // ready only once the write has ended even if it began as late as it can have.
  bool ReportsBusy(double time) const { return time < reportedUntil_ || (staysBusy_ && everBusy_); }
  // The running write counts from `time` on (the high-voltage interface starts it late).
  void RestartBusy(double time) { RestartBusy(Stamp{time, time}); }
  // The same for a start known only to lie within `when`: the checks that the host waited count
  // from its earliest end, the ready signal from its latest.
  void RestartBusy(Stamp when) {
    busyUntil_ = when.earliest + busyLength_;
    reportedUntil_ = when.latest + busyLength_;
  }
  // Power or programming voltage went away: whatever ran has stopped.
  void StopBusy() { busyUntil_ = reportedUntil_ = 0; }

 private:
  void StartBusy(double time, double lengthS, const char* what);
  const ClockCode* SelectedClock() const;
  bool Programmed(FuseBit bit) const { return (fuses_[Index(bit.byte)] & bit.mask) == 0; }
  static size_t Index(FuseByte which) { return static_cast<size_t>(which); }
  // Either lock bit programmed stops programming, and LB2 verification: the unlisted LB2-only
  // setting is taken as the strongest lock.
  bool WriteProtected() const { return (lock_ & 0x03) != 0x03; }
  bool ReadProtected() const { return (lock_ & 0x02) == 0; }

  const ChipFacts& facts_;
  EventLog& log_;
  bool EepromRefused(uint32_t address, double time) const;
  void ProgramEeprom(uint32_t address, uint8_t value, bool autoErase);

  std::vector<uint8_t> flash_;
  std::vector<uint8_t> eeprom_;
  std::array<uint8_t, kFuseBytes> fuses_;
  uint8_t lock_;
  std::array<uint8_t, 3> signature_;
  bool staysBusy_;
  double chipEraseS_;
  uint32_t clockFittedKhz_;
  bool everBusy_ = false;
  double busyUntil_ = 0;
  double reportedUntil_ = 0;
  double busyLength_ = 0;
  const char* busyWhat_ = "";
};

}  // namespace tinysim
