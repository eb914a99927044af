// SPDX-License-Identifier: GPL-3.0-or-later
// Every fault the simulator plays, crossed with every operation it can hit, in both protocols;
// a locked chip under every operation; and a line that drops at many points across whole burns.
// Whatever happens, a run either does what was asked and ends with status 0 (1 when a verify
// found differences or the flash was not erased), printing only what is true of the chip, or ends with the system's message
// for the failure and status 9: never a status 0 for a chip that does not hold what was asked,
// never a saved file that differs from the chip, never a hang after the line has fallen silent.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "chip/config_bytes.h"
#include "sim/config.h"
#include "sim/line_faults.h"
#include "tests/support/run_program.h"
#include "tests/support/sim_run.h"

namespace {

// The same matrix is built a second time with the adapter firmware, to run on the simulated
// board instead of the built-in adapter.
#ifdef TINYBURN_ADAPTER_ELF
constexpr const char* kAdapterElf = TINYBURN_ADAPTER_ELF;
#else
constexpr const char* kAdapterElf = "";
#endif
// The same runs through our firmware kept on the plain byte stream with -b.
#ifdef TINYBURN_PLAIN_STREAM
constexpr bool kPlainStream = true;
#else
constexpr bool kPlainStream = false;
#endif
// Our firmware takes the engine unless -b keeps the run on the plain stream.
bool OnEngine() { return std::string_view(kAdapterElf).size() > 0 && !kPlainStream; }

using tbtest::FactoryIdentification;
using tbtest::FlashSize;
using tbtest::IdentificationLine;
using tbtest::RandomImage;
using tbtest::RunOnSimulator;
using tbtest::SimRun;
using tinysim::ChipKind;
using tinysim::Config;
using tinysim::FaultKind;
using tinysim::Timing;
using Bytes = std::vector<uint8_t>;
using Strings = std::vector<std::string>;

// The system's messages for the failures the faults provoke.
const std::string kProgrammerSilent = "Programmer does not answer";
const std::string kIspEntryFailure = "Cannot enable 5v program mode";
const std::string kReceiveTimeout = "Timeout waiting for Byte";
const std::string kWriteFailure = "tty write failure";
const std::string kAdapterGone = "Adapter went away: tty read failure";
const std::string kNoSignatureMatch = " no signature match!";
const std::string kStaysBusy = "waiting forever for flash write ready signal.... aborted";
const std::string kImageTooLarge = "image larger than the flash: ";
// How a lost line shows, by the step it falls in: the probe, the ISP entry, a wait for an
// answer, a read that finds the adapter gone, a write.
const Strings kLineLost = {kProgrammerSilent, kIspEntryFailure, kReceiveTimeout, kWriteFailure,
                           kAdapterGone};
// What ends a run that the lock bits of the chip forbid.
const std::string kChipLocked = "Chip is locked: only an erase (-e) clears the lock";

// A run may take this long after the line's last sign of life before it has to have ended: the
// longest wait of the program is the probe's 2.5 s of listening for a board in its bootloader,
// then the one-second write stall; its pauses are shorter.
constexpr std::chrono::milliseconds kAfterSilenceLimitMs{4000};
// Far beyond any cell's run; a run that gets here hangs.
constexpr std::chrono::milliseconds kRunTimeoutMs{60000};

const std::array<uint8_t, 3> kForeignSignature = {0x1E, 0x90, 0x0A};
// What a chip that drives nothing shows in high voltage.
const std::array<uint8_t, 3> kNoSignature = {0x00, 0x00, 0x00};

constexpr const char* kLockBitsArgument = "00";
constexpr uint8_t kLockBitsAsked = 0x00;

using tbtest::Protocol;
enum class Operation {
  kIdentify,
  kList,
  kRead,
  kTestEmpty,
  kVerify,
  kErase,
  kBurn,
  kProgram,  // a burn without the erase
  kFuseLow,
  kFuseHigh,
  kLock
};

const std::vector<Operation> kOperations = {
    Operation::kIdentify, Operation::kList,  Operation::kRead, Operation::kTestEmpty,
    Operation::kVerify,   Operation::kErase, Operation::kBurn, Operation::kFuseLow,
    Operation::kFuseHigh, Operation::kLock};
const std::vector<Operation> kFlashReads = {Operation::kList, Operation::kRead,
                                            Operation::kTestEmpty, Operation::kVerify};
const std::vector<Operation> kChipWrites = {Operation::kErase, Operation::kBurn,
                                            Operation::kFuseLow, Operation::kFuseHigh,
                                            Operation::kLock};

// What an operation leaves in the flash and in the lock bits.
enum class FlashAsked {
  kKept,
  kErased,
  kBurnt,       // erased, then the image from address 0
  kProgrammed,  // the image over the old program, where flash cells only go from 1 to 0
};
enum class LockAsked {
  kKept,
  kOpened,  // by the erase
  kSet,     // to kLockBitsAsked
};

// The image for -v differs from the chip in this many bytes.
constexpr size_t kVerifyDifferences = 3;

// Stand-ins for what each run has of its own: its files, the chip's fuse values, and what -l
// prints of the chip's flash as the run found it.
const std::string kBackupFile = "{backup}";
const std::string kVerifyFile = "{verify}";
const std::string kImageFile = "{image}";
const std::string kLowFuseBits = "{low}";
const std::string kHighFuseBits = "{high}";
const std::string kFlashListing = "{listing}";
// What -v prints of the differences between its image and the chip's flash.
const std::string kVerifyReport = "{differences}";

// An operation: its arguments, what it asks of the chip, what a run of it prints and the status
// such a run ends with.
struct OperationRow {
  Operation operation;
  const char* name;
  Strings args = {};
  FlashAsked flash = FlashAsked::kKept;
  bool setsLowFuse = false;
  bool setsHighFuse = false;
  LockAsked lock = LockAsked::kKept;
  std::string out = {};
  int status = 0;
};

const std::vector<OperationRow> kOperationRows = {
    {.operation = Operation::kIdentify, .name = "Identify"},
    {.operation = Operation::kList, .name = "List", .args = {"-l"}, .out = kFlashListing},
    {.operation = Operation::kRead,
     .name = "Read",
     .args = {"-r", kBackupFile},
     .out = kFlashListing},
    // The chip holds a program: a test for an erased flash fails.
    {.operation = Operation::kTestEmpty,
     .name = "TestEmpty",
     .args = {"-t"},
     .out = "not empty\n",
     .status = 1},
    {.operation = Operation::kVerify,
     .name = "Verify",
     .args = {"-v", kVerifyFile},
     .out = kVerifyReport,
     .status = 1},
    {.operation = Operation::kErase,
     .name = "Erase",
     .args = {"-e"},
     .flash = FlashAsked::kErased,
     .lock = LockAsked::kOpened},
    // The chip holds an older program: a burn erases first.
    {.operation = Operation::kBurn,
     .name = "Burn",
     .args = {"-e", "-w", kImageFile},
     .flash = FlashAsked::kBurnt,
     .lock = LockAsked::kOpened},
    {.operation = Operation::kProgram,
     .name = "Program",
     .args = {"-w", kImageFile},
     .flash = FlashAsked::kProgrammed},
    {.operation = Operation::kFuseLow,
     .name = "FuseLow",
     .args = {"-f", kLowFuseBits},
     .setsLowFuse = true},
    {.operation = Operation::kFuseHigh,
     .name = "FuseHigh",
     .args = {"-F", kHighFuseBits},
     .setsHighFuse = true},
    {.operation = Operation::kLock,
     .name = "Lock",
     .args = {"-L", kLockBitsArgument},
     .lock = LockAsked::kSet},
};

const OperationRow& Row(Operation operation) {
  const auto row = std::ranges::find(kOperationRows, operation, &OperationRow::operation);
  if (row == kOperationRows.end()) throw std::logic_error("an operation without its row");
  return *row;
}

const char* Name(Operation operation) { return Row(operation).name; }

const char* Name(Protocol protocol) { return protocol == Protocol::kHv ? "Hv" : "Isp"; }

// ---------------------------------------------------------------------------------------------
// The simulated chip a run starts with, and what each operation asks of it.

// ISP runs on the ATtiny2313, high voltage on the ATtiny13 (the ATtiny2313 has no HV serial).
ChipKind ChipFor(Protocol protocol) {
  return protocol == Protocol::kHv ? ChipKind::kTiny13 : ChipKind::kTiny2313;
}

struct ChipState {
  Bytes flash;
  uint8_t lowFuse = 0;
  uint8_t highFuse = 0;
  uint8_t lockBits = 0;  // only the two lock bits count
  // What a run that goes to its end prints, from the chip as it truly is, and its status.
  std::string out;
  int status = 0;
};

// Fuse values that differ from the factory's and keep the chip reachable (clock source, SPIEN,
// RESET and debugWIRE as they were).
struct FuseValues {
  const char* lowBits;
  uint8_t low;
  const char* highBits;
  uint8_t high;
};
constexpr FuseValues kTiny2313Fuses = {"11100100", 0xE4, "11011011", 0xDB};
constexpr FuseValues kTiny13Fuses = {"01111010", 0x7A, "11111011", 0xFB};

const FuseValues& FusesFor(ChipKind chip) {
  return chip == ChipKind::kTiny13 ? kTiny13Fuses : kTiny2313Fuses;
}

// One run's files and the chip it meets.
class Scene {
 public:
  // `lockBits`: the chip's two lock bits at the start.
  explicit Scene(Protocol protocol, uint8_t lockBits = tinyburn::kLockBitsMask)
      : Scene(protocol, ChipFor(protocol), lockBits) {}
  Scene(Protocol protocol, ChipKind chip, uint8_t lockBits = tinyburn::kLockBitsMask)
      : protocol_(protocol),
        lockBits_(lockBits),
        chip_(chip),
        onChip_(RandomImage(FlashSize(chip_), 61)),
        // A page and a few words: enough for a page commit and a last partial page.
        image_(RandomImage(40, 62)) {
    // Both images run on past the chip's flash in erased bytes, as a larger chip's read-back
    // does: such a tail fits the flash and must never stop a run.
    tbtest::WriteFileBytes(ImagePath(), WithErasedTail(image_));
    tbtest::WriteFileBytes(VerifyPath(), WithErasedTail(VerifyImage()));
    // One byte of data just beyond the flash: an image for a larger chip.
    Bytes oversize = WithErasedTail(image_);
    oversize[FlashSize(chip_)] = 0x00;
    tbtest::WriteFileBytes(OversizePath(), oversize);
    tbtest::WriteFileBytes(BackupPath(), kBackupMarker);
  }

  ChipKind chip() const { return chip_; }
  const Bytes& onChip() const { return onChip_; }
  std::string ImagePath() const { return dir_.File("image.bin"); }
  std::string OversizePath() const { return dir_.File("oversize.bin"); }
  std::string VerifyPath() const { return dir_.File("verify.bin"); }
  // The -r file of a run; runs side by side each have their own.
  std::string BackupPath(size_t run = 0) const {
    return dir_.File("backup-" + std::to_string(run) + ".bin");
  }
  // What the -r file held before the run: a failed run leaves it so or replaces it whole.
  static inline const Bytes kBackupMarker = Bytes(16, 0xA5);

  Config ConfigWith(FaultKind fault, uint32_t dropAfter = 0,
                    Timing timing = Timing::kInstant) const {
    Config config;
    config.chip = chip_;
    config.timing = timing;
    config.flash = onChip_;
    config.lockBits = lockBits_;
    config.fault.kind = fault;
    config.fault.count = dropAfter;
    config.fault.signature = kForeignSignature;
    config.adapterElf = kAdapterElf;
    return config;
  }

  Bytes VerifyImage() const {
    Bytes image = onChip_;
    for (const size_t at : {size_t{0}, image.size() / 2, image.size() - 1}) image[at] ^= 0x10;
    return image;
  }

  // The image differs first at address 0, in one bit.
  std::string VerifyReport() const {
    return std::to_string(kVerifyDifferences) + " byte different\nfirst difference at 0x0000: file" +
           tbtest::Hex(VerifyImage()[0]) + ", flash" + tbtest::Hex(onChip_[0]) + "\n";
  }

  // The arguments of a run of the operations, "-p" last for high voltage.
  Strings Args(const std::vector<Operation>& operations, size_t run = 0) const {
    Strings args;
    for (const Operation operation : operations) {
      for (const std::string& arg : Row(operation).args) args.push_back(ArgFor(arg, run));
    }
    if (protocol_ == Protocol::kHv) args.push_back("-p");
    if (kPlainStream) args.push_back("-b");
    return args;
  }

  Bytes WithErasedTail(Bytes image) const {
    image.resize(FlashSize(chip_) + kErasedTailBytes, 0xFF);
    return image;
  }
  static constexpr size_t kErasedTailBytes = 1024;

  ChipState Before() const {
    const tbtest::Identification factory = FactoryIdentification(chip_);
    return {onChip_, factory.lowFuse, factory.highFuse, lockBits_, Identification(), 0};
  }

  // The identification line of the chip as the run meets it.
  std::string Identification() const {
    tbtest::Identification shown = FactoryIdentification(chip_);
    shown.lockShown = lockBits_;
    return IdentificationLine(shown);
  }

  // The chip once the operations (in the run's order) have been carried out, with what the run
  // prints and its status.
  ChipState Asked(const std::vector<Operation>& operations) const {
    ChipState state = Before();
    for (const Operation operation : operations) {
      const OperationRow& row = Row(operation);
      switch (row.flash) {
        case FlashAsked::kKept:
          break;
        case FlashAsked::kErased:
          state.flash.assign(state.flash.size(), 0xFF);
          break;
        case FlashAsked::kBurnt:
          state.flash.assign(state.flash.size(), 0xFF);
          std::copy(image_.begin(), image_.end(), state.flash.begin());
          break;
        case FlashAsked::kProgrammed:
          for (size_t i = 0; i < image_.size(); ++i) state.flash[i] &= image_[i];
          break;
      }
      if (row.setsLowFuse) state.lowFuse = FusesFor(chip_).low;
      if (row.setsHighFuse) state.highFuse = FusesFor(chip_).high;
      if (row.lock == LockAsked::kOpened) state.lockBits = tinyburn::kLockBitsMask;
      if (row.lock == LockAsked::kSet) state.lockBits &= kLockBitsAsked;
      if (row.out == kFlashListing) {
        state.out += tbtest::Listing(onChip_);
      } else if (row.out == kVerifyReport) {
        state.out += VerifyReport();
      } else {
        state.out += row.out;
      }
      state.status = std::max(state.status, row.status);
    }
    return state;
  }

 private:
  // An argument of the operations' table, with its stand-in replaced.
  std::string ArgFor(const std::string& arg, size_t run) const {
    if (arg == kBackupFile) return BackupPath(run);
    if (arg == kVerifyFile) return VerifyPath();
    if (arg == kImageFile) return ImagePath();
    if (arg == kLowFuseBits) return FusesFor(chip_).lowBits;
    if (arg == kHighFuseBits) return FusesFor(chip_).highBits;
    return arg;
  }

  tbtest::TempDir dir_;
  Protocol protocol_;
  uint8_t lockBits_;
  ChipKind chip_;
  Bytes onChip_;
  Bytes image_;
};

// ---------------------------------------------------------------------------------------------
// The properties every run must have, checked in one place.

// When the line last showed a sign of life, in milliseconds since the simulator started.
std::chrono::milliseconds LastLineActivity(const SimRun& run) {
  double last = 0;
  for (const tinysim::Event& event : run.events) last = std::max(last, event.time);
  return std::chrono::milliseconds(static_cast<int64_t>(last * 1000));
}

bool EndsWithLine(const std::string& out, const std::string& message) {
  return out.ends_with(message + "\n");
}

// `asked`: the chip a run that ends with status 0 must leave. `failures`: the messages a run
// that ends with status 9 may end with. `savedTo`: the file of the run's -r, if it has one.
void ExpectSoundRun(const SimRun& run, const ChipState& asked, const Strings& failures,
                    const Scene& scene, const std::optional<std::string>& savedTo) {
  const tbtest::ProgramResult& program = run.program;
  ASSERT_FALSE(program.timedOut) << "the run hung; it printed:\n" << program.out;
  ASSERT_TRUE(program.status == 0 || program.status == 1 || program.status == 9)
      << "status " << program.status << "; it printed:\n"
      << program.out;
  EXPECT_EQ(program.err, "");
  EXPECT_LE(program.elapsed - LastLineActivity(run), kAfterSilenceLimitMs)
      << "the run went on " << (program.elapsed - LastLineActivity(run)).count()
      << " ms after the line fell silent";

  if (program.status != 9) {
    EXPECT_EQ(run.flash, asked.flash) << "the run went to its end, but the flash is not as asked";
    EXPECT_EQ(run.lowFuse, asked.lowFuse)
        << "the run went to its end, but the low fuse is not as asked";
    EXPECT_EQ(run.highFuse, asked.highFuse)
        << "the run went to its end, but the high fuse is not as asked";
    EXPECT_EQ(run.lockBits & tinyburn::kLockBitsMask, asked.lockBits & tinyburn::kLockBitsMask)
        << "the run went to its end, but the lock bits are not as asked";
    // What a run that went to its end printed of the flash is the flash it had, whatever the
    // lock bits; and its status is 0 only when every verify found the file equal.
    EXPECT_EQ(program.out, asked.out) << "the run printed what is not true of the chip";
    EXPECT_EQ(program.status, asked.status)
        << "status " << program.status << " for a run that ends with " << asked.status;
  } else {
    EXPECT_TRUE(std::ranges::any_of(
        failures, [&](const std::string& message) { return EndsWithLine(program.out, message); }))
        << "status 9 without the message of the failure; it printed:\n"
        << program.out;
  }

  // An image file with data beyond the chip's flash is refused before the erase, with its name
  // and status 9; one whose bytes beyond the flash are all erased is never refused.
  for (const std::string& image : {scene.ImagePath(), scene.VerifyPath(), scene.OversizePath()}) {
    const Bytes bytes = tbtest::ReadFileBytes(image);
    const bool fits = std::all_of(
        bytes.begin() + static_cast<ptrdiff_t>(std::min(bytes.size(), FlashSize(scene.chip()))),
        bytes.end(), [](uint8_t byte) { return byte == 0xFF; });
    if (program.out.find(kImageTooLarge + image) == std::string::npos) continue;
    EXPECT_FALSE(fits) << "an image that fits the flash was refused: " << image;
    EXPECT_EQ(program.status, 9);
    EXPECT_EQ(run.flash, scene.onChip()) << "a refused image cost the chip its program";
  }

  if (savedTo) {
    // The flash is read before anything is written, so a saved file holds the first flash.
    const Bytes saved = tbtest::ReadFileBytes(*savedTo);
    if (program.status != 9) {
      EXPECT_EQ(saved, scene.onChip())
          << "the run went to its end, but the saved file is not the chip's flash";
    } else {
      EXPECT_TRUE(saved == Scene::kBackupMarker || saved == scene.onChip())
          << "a failed run left a saved file of " << saved.size()
          << " bytes that is neither the old file nor the chip's flash";
    }
    // The program on the chip is never lost: once it is gone, the file holds it.
    if (run.flash != scene.onChip()) {
      EXPECT_EQ(saved, scene.onChip()) << "the chip's program is gone and was not saved";
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The matrix: fault x operation x protocol.

enum class Ending {
  kSuccess,     // status 0, the chip as asked, the output of the operation, no violation
  kFails,       // status 9 and exactly the rule's `text`, which ends with the failure's message
  kLineLost,    // status 9 with one of the messages of a lost line
  kNotReached,  // the cell is left out of the matrix, for the reason in the rule's `text`
};

// How the runs under one fault end; the first rule that fits a cell counts.
struct Rule {
  const char* name;
  FaultKind fault;
  std::optional<Protocol> protocol;   // any when empty
  std::vector<Operation> operations;  // any when empty
  Ending ending;
  // Fails: the line before the message ("" or the identification line, "{line}"), then the
  // message; NotReached: why.
  std::string text;
  // The chip of the cells' runs, when not the protocol's.
  std::optional<ChipKind> chip = std::nullopt;
};

const std::string kIdentificationPlaceholder = "{line}";

const std::vector<Rule> kRules = {
    {"None", FaultKind::kNone, {}, {}, Ending::kSuccess, ""},
    // The probe finds each of these before anything reaches the target.
    {"Silent", FaultKind::kSilent, {}, {}, Ending::kFails, kProgrammerSilent},
    {"Echo", FaultKind::kEcho, {}, {}, Ending::kFails, kProgrammerSilent},
    {"DoubleAnswer", FaultKind::kDoubleAnswer, {}, {}, Ending::kFails, kProgrammerSilent},
    // Answers in pieces are answers all the same.
    {"SplitAnswers",
     FaultKind::kSplitAnswers,
     {},
     {Operation::kList, Operation::kTestEmpty, Operation::kVerify},
     Ending::kNotReached,
     "the flash read is the one of -r, whose cell takes it whole with the answers coming one by "
     "one, half a minute a read"},
    // On the smaller flash: the whole read, at half the time.
    {"SplitAnswers",
     FaultKind::kSplitAnswers,
     {},
     {Operation::kRead},
     Ending::kSuccess,
     "",
     ChipKind::kTiny13},
    {"SplitAnswers", FaultKind::kSplitAnswers, {}, {}, Ending::kSuccess, ""},
    // The erase and the page writes ask the target whether it is ready (the burn erases
    // first); the configuration writes wait their fixed pauses.
    {"StaysBusy",
     FaultKind::kStaysBusy,
     {},
     {Operation::kErase, Operation::kBurn},
     Ending::kFails,
     kIdentificationPlaceholder + kStaysBusy},
    {"StaysBusy", FaultKind::kStaysBusy, {}, kChipWrites, Ending::kSuccess, ""},
    {"StaysBusy",
     FaultKind::kStaysBusy,
     {},
     {},
     Ending::kNotReached,
     "the target reports busy only after a write, and this run writes nothing"},
    // A chip the table does not know is released and named in the signature line.
    {"Signature",
     FaultKind::kSignature,
     {},
     {},
     Ending::kFails,
     tbtest::SignaturePart(kForeignSignature) + kNoSignatureMatch},
    // Without a target ISP entry gets no echo; high voltage has no entry check and reads a
    // signature of zeros.
    {"NoTarget", FaultKind::kNoTarget, Protocol::kIsp, {}, Ending::kFails, kIspEntryFailure},
    {"NoTarget",
     FaultKind::kNoTarget,
     Protocol::kHv,
     {},
     Ending::kFails,
     tbtest::SignaturePart(kNoSignature) + kNoSignatureMatch},
    // Dropped in the middle of the operation's own bytes.
    {"DropAfter", FaultKind::kDropAfter, {}, {}, Ending::kLineLost, ""},
    {"SlowLine",
     FaultKind::kSlowLine,
     {},
     kFlashReads,
     Ending::kNotReached,
     "a whole flash read is some 70000 host bytes, over a minute at the slow line's 1000 bytes a "
     "second; the identification, the erase, a burn and the configuration writes meet its flow "
     "control as well"},
    {"SlowLine", FaultKind::kSlowLine, {}, {}, Ending::kSuccess, ""},
};

const std::vector<FaultKind> kFaults = {FaultKind::kNone,         FaultKind::kSilent,
                                        FaultKind::kEcho,         FaultKind::kDoubleAnswer,
                                        FaultKind::kSplitAnswers, FaultKind::kStaysBusy,
                                        FaultKind::kSignature,    FaultKind::kNoTarget,
                                        FaultKind::kDropAfter,    FaultKind::kSlowLine};

struct Cell {
  const Rule* rule;
  Operation operation;
  Protocol protocol;
};

ChipKind ChipOf(const Cell& cell) { return cell.rule->chip.value_or(ChipFor(cell.protocol)); }

void PrintTo(const Cell& cell, std::ostream* os) {
  *os << cell.rule->name << " " << Name(cell.operation) << " " << Name(cell.protocol);
}

const Rule& RuleFor(FaultKind fault, Operation operation, Protocol protocol) {
  for (const Rule& rule : kRules) {
    if (rule.fault != fault) continue;
    if (rule.protocol && *rule.protocol != protocol) continue;
    if (!rule.operations.empty() &&
        std::ranges::find(rule.operations, operation) == rule.operations.end()) {
      continue;
    }
    return rule;
  }
  throw std::logic_error("no rule for a cell of the matrix");
}

// Whether this build runs the cells under the rule. A rule whose fault cannot reach the
// operation says why in its text. The firmware decides its answers and takes the line as it
// comes, so it meets only the faults of the line and of the target.
bool Runs(const Rule& rule) {
  if (rule.ending == Ending::kNotReached) return false;
  return *kAdapterElf == '\0' || tinysim::FaultAppliesToFirmware(rule.fault);
}

// Every fault crossed with the operations and both protocols, but the cells whose rule this
// build does not run. `runs`: the operation the cells run, when not the one the rule is for.
std::vector<Cell> CellsThatRun(const std::vector<Operation>& operations,
                               std::optional<Operation> runs = std::nullopt) {
  std::vector<Cell> cells;
  for (const FaultKind fault : kFaults) {
    for (const Operation operation : operations) {
      for (const Protocol protocol : {Protocol::kIsp, Protocol::kHv}) {
        const Rule& rule = RuleFor(fault, operation, protocol);
        if (Runs(rule)) cells.push_back({&rule, runs.value_or(operation), protocol});
      }
    }
  }
  return cells;
}

tbtest::SimRunOptions WithTimeout() {
  tbtest::SimRunOptions options;
  options.input.timeout = kRunTimeoutMs;
  return options;
}

// The host bytes of a clean run that every run of its operations sends, up to where it ends or
// its line drops: the ready polls of a wait after its first one, and the high-voltage SDO
// samples, come as often as the chip stays busy, so a run may send fewer of them than this one.
uint32_t BytesEveryRunSends(const SimRun& clean) {
  // The engine's waits are the firmware's: every host byte is one every run sends.
  if (OnEngine()) return static_cast<uint32_t>(clean.hostBytes.size());
  constexpr uint8_t kPoll = 0xF0;
  constexpr uint32_t kPollBytes = 64;
  constexpr uint8_t kSdoSample = 0x21;
  constexpr uint8_t kHvClock = 0x10;
  uint64_t waiting = 0;
  const std::vector<tinysim::Event> instructions = tbtest::Instructions(clean.events);
  for (size_t i = 1; i < instructions.size(); ++i) {
    const auto isPoll = [&](const tinysim::Event& event) {
      return event.kind == tinysim::Event::Kind::kIsp && event.bytes[0] == kPoll;
    };
    if (isPoll(instructions[i]) && isPoll(instructions[i - 1])) waiting += kPollBytes;
  }
  const std::vector<uint8_t>& bytes = clean.hostBytes;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const bool clockFollows = i + 1 < bytes.size() && (bytes[i + 1] & kHvClock) != 0;
    if (bytes[i] == kSdoSample && !clockFollows) ++waiting;
  }
  return static_cast<uint32_t>(bytes.size() - waiting);
}

uint32_t CleanByteCount(const Scene& scene, const std::vector<Operation>& operations) {
  const SimRun clean =
      RunOnSimulator(scene.ConfigWith(FaultKind::kNone), scene.Args(operations), WithTimeout());
  EXPECT_EQ(clean.program.status, scene.Asked(operations).status) << clean.program.out;
  return BytesEveryRunSends(clean);
}

class FaultMatrixTest : public testing::TestWithParam<Cell> {};

TEST_P(FaultMatrixTest, SucceedsAsAskedOrEndsWithTheFailuresMessage) {
  const Cell& cell = GetParam();
  const Rule& rule = *cell.rule;
  const Scene scene(cell.protocol, ChipOf(cell));
  const std::vector<Operation> operations = {cell.operation};
  uint32_t dropAfter = 0;
  if (rule.fault == FaultKind::kDropAfter) {
    // In the middle of what the operation itself sends, after the identification.
    const uint32_t identification = CleanByteCount(scene, {Operation::kIdentify});
    const uint32_t whole =
        cell.operation == Operation::kIdentify ? identification : CleanByteCount(scene, operations);
    const uint32_t from = cell.operation == Operation::kIdentify ? 0 : identification;
    dropAfter = from + (whole - from) / 2;
  }
  const SimRun run = RunOnSimulator(scene.ConfigWith(rule.fault, dropAfter), scene.Args(operations),
                                    WithTimeout());

  const std::optional<std::string> saves =
      cell.operation == Operation::kRead ? std::optional(scene.BackupPath()) : std::nullopt;
  switch (rule.ending) {
    case Ending::kSuccess:
      ExpectSoundRun(run, scene.Asked(operations), {}, scene, saves);
      EXPECT_EQ(run.program.status, scene.Asked(operations).status);
      EXPECT_EQ(run.violations, Strings{});
      break;
    case Ending::kFails: {
      std::string expected = rule.text;
      if (expected.starts_with(kIdentificationPlaceholder)) {
        expected = scene.Identification() + expected.substr(kIdentificationPlaceholder.size());
      }
      const std::string message = expected.substr(expected.find_last_of('\n') + 1);
      ExpectSoundRun(run, scene.Asked(operations), {message}, scene, saves);
      EXPECT_EQ(run.program.status, 9);
      EXPECT_EQ(run.program.out, expected + "\n");
      break;
    }
    case Ending::kLineLost:
      ExpectSoundRun(run, scene.Asked(operations), kLineLost, scene, saves);
      // Half of what the operation needs never reached the target.
      EXPECT_EQ(run.program.status, 9) << run.program.out;
      break;
    case Ending::kNotReached:
      FAIL() << "a cell left out of the matrix ran: " << rule.text;
  }
}

INSTANTIATE_TEST_SUITE_P(FaultMatrix, FaultMatrixTest, testing::ValuesIn(CellsThatRun(kOperations)),
                         [](const testing::TestParamInfo<Cell>& info) {
                           return std::string(info.param.rule->name) + Name(info.param.operation) +
                                  Name(info.param.protocol);
                         });

// ---------------------------------------------------------------------------------------------
// A burn of an image with data beyond the chip's flash, under every fault: the run ends as the
// identification does under the fault, or, once the chip is known, with the image refused; never
// with an erase.

class FaultMatrixOversizeTest : public testing::TestWithParam<Cell> {};

TEST_P(FaultMatrixOversizeTest, EndsBeforeTheErase) {
  const Cell& cell = GetParam();
  const Rule& rule = *cell.rule;
  const Scene scene(cell.protocol, ChipOf(cell));
  uint32_t dropAfter = 0;
  if (rule.fault == FaultKind::kDropAfter) {
    dropAfter = CleanByteCount(scene, {Operation::kIdentify}) / 2;
  }
  Strings args = {"-e", "-w", scene.OversizePath()};
  if (cell.protocol == Protocol::kHv) args.push_back("-p");
  if (kPlainStream) args.push_back("-b");
  const SimRun run = RunOnSimulator(scene.ConfigWith(rule.fault, dropAfter), args, WithTimeout());

  const std::string refused = kImageTooLarge + scene.OversizePath() + " (" +
                              std::to_string(FlashSize(scene.chip()) + 1) + " bytes, flash " +
                              std::to_string(FlashSize(scene.chip())) + " bytes)";
  Strings failures = kLineLost;
  if (rule.ending == Ending::kSuccess) failures = {refused};
  if (rule.ending == Ending::kFails) {
    failures = {rule.text.substr(rule.text.find_last_of('\n') + 1)};
  }
  ExpectSoundRun(run, scene.Before(), failures, scene, std::nullopt);
  EXPECT_EQ(run.program.status, 9);
  EXPECT_EQ(run.flash, scene.onChip());
}

// The burn ends where the identification ends, so the identification's rules tell.
INSTANTIATE_TEST_SUITE_P(FaultMatrixOversize, FaultMatrixOversizeTest,
                         testing::ValuesIn(CellsThatRun({Operation::kIdentify}, Operation::kBurn)),
                         [](const testing::TestParamInfo<Cell>& info) {
                           return std::string(info.param.rule->name) + Name(info.param.protocol);
                         });

// ---------------------------------------------------------------------------------------------
// The drop sweep: the line drops after N host bytes, for many N across a whole run.

struct SweepCase {
  const char* name;
  Protocol protocol;
  std::vector<Operation> operations;
  uint32_t points;  // spread evenly over the clean run's host bytes
  Timing timing;
};

void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.name; }

// Also the last bytes of the run, where only the writes' own pauses and the release are left
// to show that the line is gone.
constexpr uint32_t kLastBytesSwept = 3;
constexpr size_t kSweepRunsAtOnce = 4;

class FaultMatrixDropSweepTest : public testing::TestWithParam<SweepCase> {};

TEST_P(FaultMatrixDropSweepTest, EveryDropPointEndsSoundly) {
  const SweepCase& c = GetParam();
  const Scene scene(c.protocol);
  const ChipState asked = scene.Asked(c.operations);
  const bool saves = std::ranges::find(c.operations, Operation::kRead) != c.operations.end();
  const auto savedTo = [&](size_t run) {
    return saves ? std::optional(scene.BackupPath(run)) : std::nullopt;
  };

  const SimRun clean = RunOnSimulator(scene.ConfigWith(FaultKind::kNone, 0, c.timing),
                                      scene.Args(c.operations), WithTimeout());
  ExpectSoundRun(clean, asked, {}, scene, savedTo(0));
  ASSERT_EQ(clean.program.status, asked.status) << clean.program.out;
  ASSERT_EQ(clean.violations, Strings{});
  const auto total = static_cast<uint32_t>(clean.hostBytes.size());
  const uint32_t everyRunSends = BytesEveryRunSends(clean);

  std::vector<uint32_t> points;
  for (uint32_t i = 1; i < c.points; ++i) {
    points.push_back(static_cast<uint32_t>(uint64_t{total} * i / c.points));
  }
  for (uint32_t back = kLastBytesSwept; back >= 1; --back) points.push_back(total - back);
  // A sweep none of whose drops must happen proves nothing.
  ASSERT_LE(points.front(), everyRunSends) << "no point lies within the " << everyRunSends << " of "
                                           << total << " host bytes that every run sends";

  // A few runs at a time: each spends most of its time in the program's pauses and time-outs.
  std::vector<std::optional<SimRun>> runs(points.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (size_t w = 0; w < kSweepRunsAtOnce; ++w) {
    workers.emplace_back([&] {
      for (size_t i = next++; i < points.size(); i = next++) {
        // Each run has a -r file of its own that still holds the old content.
        tbtest::WriteFileBytes(scene.BackupPath(i + 1), Scene::kBackupMarker);
        try {
          runs[i] = RunOnSimulator(scene.ConfigWith(FaultKind::kDropAfter, points[i], c.timing),
                                   scene.Args(c.operations, i + 1), WithTimeout());
        } catch (const std::exception&) {
          // Left empty: reported below.
        }
      }
    });
  }
  for (std::thread& worker : workers) worker.join();

  for (size_t i = 0; i < points.size(); ++i) {
    SCOPED_TRACE("line dropped after " + std::to_string(points[i]) + " of " +
                 std::to_string(total) + " host bytes");
    ASSERT_TRUE(runs[i].has_value()) << "the simulator could not be set up";
    ExpectSoundRun(*runs[i], asked, kLineLost, scene, savedTo(i + 1));
    // Runs differ in length by their ready polls, as many as the chip looks busy for, which on
    // a loaded machine may be many more or many fewer than in the clean run: a run that needed
    // fewer bytes than a point ran whole. Every run gets as far as the bytes without the polls.
    const size_t sent = runs[i]->hostBytes.size();
    if (points[i] <= everyRunSends) {
      EXPECT_EQ(sent, points[i]) << "the line was not dropped";
    }
    if (sent < points[i]) {
      EXPECT_EQ(runs[i]->program.status, asked.status)
          << "the line never dropped, yet the run did not go to its end; it printed:\n"
          << runs[i]->program.out;
    }
  }
}

const std::vector<Operation> kWholeBurn = {Operation::kBurn, Operation::kFuseLow,
                                           Operation::kFuseHigh, Operation::kLock};
const std::vector<Operation> kSaveThenErase = {Operation::kRead, Operation::kErase};

// The sweep's many runs test the host and the line; through the firmware, the matrix drops the
// line in every operation already.
std::vector<SweepCase> SweepCases() {
  if (*kAdapterElf != '\0') return {};
  return {
      // Erase, burn, both fuses and the lock bits, as a new chip gets them. At the wire's speed
      // a page write needs one ready poll, so every run is as long as the clean one and the last
      // bytes are the last.
      SweepCase{"IspBurn", Protocol::kIsp, kWholeBurn, 40, Timing::kWire},
      SweepCase{"HvBurn", Protocol::kHv, kWholeBurn, 40, Timing::kInstant},
      // The old program saved before the chip is erased.
      SweepCase{"IspSaveThenErase", Protocol::kIsp, kSaveThenErase, 20, Timing::kInstant},
  };
}

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FaultMatrixDropSweepTest);
INSTANTIATE_TEST_SUITE_P(FaultMatrixDropSweep, FaultMatrixDropSweepTest,
                         testing::ValuesIn(SweepCases()),
                         [](const testing::TestParamInfo<SweepCase>& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------------------------
// A locked chip under every operation. A read-protected chip answers every flash read with
// 0xFF and a write-protected one ignores flash and fuse writes, so what the lock bits forbid
// must end the run before anything is done; what they allow goes ahead as on an open chip.

constexpr uint8_t kWriteLocked = 0x02;  // LB1 programmed
constexpr uint8_t kReadLocked = 0x00;   // LB1 and LB2 programmed
// LB2 alone, which the data sheets do not list: the strongest lock, and never an open chip.
constexpr uint8_t kLb2Only = 0x01;

struct LockedCell {
  uint8_t lockBits;
  Operation operation;
  Protocol protocol;
};

const char* LockName(uint8_t lockBits) {
  if (lockBits == kLb2Only) return "Lb2Only";
  return lockBits == kReadLocked ? "ReadLocked" : "WriteLocked";
}

void PrintTo(const LockedCell& cell, std::ostream* os) {
  *os << LockName(cell.lockBits) << " " << Name(cell.operation) << " " << Name(cell.protocol);
}

// The cells' operations bring no erase along, but the burn of Operation::kBurn.
bool LockForbids(uint8_t lockBits, Operation operation) {
  const bool reads = std::ranges::find(kFlashReads, operation) != kFlashReads.end();
  const bool writes = operation == Operation::kProgram || operation == Operation::kFuseLow ||
                      operation == Operation::kFuseHigh;
  return writes || (reads && (lockBits & 0x02) == 0);
}

std::vector<LockedCell> LockedCells() {
  std::vector<Operation> operations = kOperations;
  operations.push_back(Operation::kProgram);
  std::vector<LockedCell> cells;
  for (const uint8_t lockBits : {kWriteLocked, kReadLocked, kLb2Only}) {
    for (const Operation operation : operations) {
      for (const Protocol protocol : {Protocol::kIsp, Protocol::kHv}) {
        cells.push_back({lockBits, operation, protocol});
      }
    }
  }
  return cells;
}

class FaultMatrixLockedTest : public testing::TestWithParam<LockedCell> {};

TEST_P(FaultMatrixLockedTest, RefusesWhatTheLockForbidsAndDoesTheRest) {
  const LockedCell& cell = GetParam();
  const Scene scene(cell.protocol, cell.lockBits);
  const std::vector<Operation> operations = {cell.operation};
  const SimRun run =
      RunOnSimulator(scene.ConfigWith(FaultKind::kNone), scene.Args(operations), WithTimeout());
  const std::optional<std::string> saves =
      cell.operation == Operation::kRead ? std::optional(scene.BackupPath()) : std::nullopt;
  ExpectSoundRun(run, scene.Asked(operations), {kChipLocked}, scene, saves);
  EXPECT_EQ(run.violations, Strings{});
  if (!LockForbids(cell.lockBits, cell.operation)) {
    EXPECT_EQ(run.program.status, scene.Asked(operations).status);
    return;
  }
  EXPECT_EQ(run.program.status, 9);
  EXPECT_EQ(run.program.out, scene.Identification() + kChipLocked + "\n");
  // Nothing but the identification reached the chip, and the target was let go.
  const Strings done = tbtest::Operations(run.events);
  ASSERT_FALSE(done.empty());
  EXPECT_EQ(done.back(), "release");
  EXPECT_EQ(std::ranges::find(done, "fuse-high-read") - done.begin() + 2,
            static_cast<ptrdiff_t>(done.size()));
  const ChipState before = scene.Before();
  EXPECT_EQ(run.flash, before.flash);
  EXPECT_EQ(run.lowFuse, before.lowFuse);
  EXPECT_EQ(run.highFuse, before.highFuse);
}

INSTANTIATE_TEST_SUITE_P(FaultMatrixLocked, FaultMatrixLockedTest, testing::ValuesIn(LockedCells()),
                         [](const testing::TestParamInfo<LockedCell>& info) {
                           return std::string(LockName(info.param.lockBits)) +
                                  Name(info.param.operation) + Name(info.param.protocol);
                         });

}  // namespace
