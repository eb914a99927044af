// SPDX-License-Identifier: GPL-3.0-or-later
// Everything the main program, the command line and the operation driver print, exactly as it
// is printed.
#pragma once

#include <array>
#include <string_view>

namespace tinyburn::control_messages {

// The main program. The tty open failure and the busy tty are followed by the tty's name.
inline constexpr std::string_view kTtyOpenFailure = "tty open failure ";
// The line after the tty open failure, when the open itself did not fail (for an open that
// failed, the system's reason is given, and for a permission failure kTtyPermissionHint after it).
inline constexpr std::string_view kTtyNotATerminal = "not a terminal";
inline constexpr std::string_view kTtyIsStandardInput = "standard input cannot be the tty";
inline constexpr std::string_view kTtyDescriptorTooHigh = "too many files open";
inline constexpr std::string_view kTtyPermissionHint =
    ": the user must be in the dialout group to use a serial port";
inline constexpr std::string_view kTtyBusy = "tty busy: ";
// Followed by the image file's name.
inline constexpr std::string_view kImageIsTty = "image file is the tty: ";
inline constexpr std::string_view kInterrupted = "Interrupted";
inline constexpr std::string_view kInterruptedFlashPartly =
    "Interrupted: the flash is partly written";
inline constexpr std::string_view kInterruptedEepromPartly =
    "Interrupted: the EEPROM is partly written";

// The command line.
inline constexpr std::string_view kUsageLine =
    "Parameters: -c com -t testempty, -e erase, -w burnfile, -l list, -r readtofile, "
    "-v verifyfile, -f fuselow -F fusehigh -L locks";
inline constexpr std::string_view kBadBitset = "Parameter bitset: 0|1";
// A ninth digit would push the first one out of the byte unseen.
inline constexpr std::string_view kBitsetTooLong = "Parameter bitset: eight digits at most";
// A name cut to the buffer would name another file or device. The longest length goes between.
inline constexpr std::string_view kParameterTooLong = "Parameter too long: ";
inline constexpr std::string_view kCharactersAtMost = " characters at most";
// An unset shell variable in quotes ("$OPTS") must not end the command line unnoticed.
inline constexpr std::string_view kEmptyArgument =
    "Parameter empty: an argument holds nothing (an unset variable?)";
// Followed by the second name: a shell pattern that found several files, or a slip of the order.
inline constexpr std::string_view kSecondFileName = "Parameters: a second image file name: ";
// Without a name the backup would go to a file named "-".
inline constexpr std::string_view kReadToStandardInput =
    "A read (-r) saves to a file: name one other than -";
// Shown before the usage line.
inline constexpr std::string_view kNoTty =
    "No tty given: name the adapter's line with -c, such as -c /dev/ttyUSB0";
// Typing an image into a terminal would keep the target waiting in programming mode.
inline constexpr std::string_view kImageFromTerminal =
    "Standard input (-) is a terminal: pipe the image in, or name its file";
// One run has one image file: the read would save over the image that the burn or verify uses.
inline constexpr std::string_view kReadNeedsItsOwnRun =
    "A read (-r) and a burn (-w) or verify (-v) need two runs";
inline constexpr std::array<std::string_view, 17> kHelpLines = {
    "-p          parallel mode",
    "-t          test if erased",
    "-e          erase flash",
    "-w          burn file to flash",
    "-h          this text",
    "-l          list flash in hex",
    "-o          override signature test",
    "-v          verify flash with file",
    "-r          read flash to file",
    "-E          -l -r -t -v -w on the EEPROM",
    "-b          plain byte stream, whatever the adapter",
    "-f <bitset> write low fuses",
    "-F <bitset> write high fuses",
    "-X <bitset> write extended fuses",
    "-L <bitset> write locks",
    "-k <kHz>    the chip's external clock or crystal",
    "-c <file>   tty port eg /dev/ttyS0",
};

// --help: this line, the lines of -h, then these.
inline constexpr std::string_view kHelpSynopsis = "tinyburn -c <tty> [switches] [image file]";
inline constexpr std::array<std::string_view, 2> kLongHelpLines = {
    "--help      this text, with status 0",
    "--version   the version, with status 0",
};
// Followed by the version number.
inline constexpr std::string_view kVersionLabel = "tinyburn ";

inline constexpr std::string_view kBadClock =
    "-k takes the chip's clock in kHz, a whole number from 1 to 32000";

inline constexpr std::string_view kProgrammerSilent = "Programmer does not answer";

// The identification line, in the order of its pieces. The chip's name follows kChipNameLabel.
inline constexpr std::string_view kSignatureLabel = "signature:";
inline constexpr std::string_view kChipNameLabel = " Signature ";
inline constexpr std::string_view kOverridingSignature =
    " (overriding signature test, guess flashsize 1k)";
inline constexpr std::string_view kNoSignatureMatch = " no signature match!";
inline constexpr std::string_view kCalibrateLabel = "  calibrate:";
inline constexpr std::string_view kLockLabel = "  lock:";
inline constexpr std::string_view kFuseLowLabel = "  fuses(low):";
inline constexpr std::string_view kFuseHighLabel = "  fuses(high):";
// Only for a chip with an extended fuse.
inline constexpr std::string_view kFuseExtendedLabel = "  fuses(ext):";

inline constexpr std::string_view kChipLocked =
    "Chip is locked: only an erase (-e) clears the lock";

inline constexpr std::string_view kDangerousStartupFuse = "Dangerous startup time fuse!";
inline constexpr std::string_view kDangerousHighFuse =
    "Dangerous high fuse: RSTDISBL or DWEN shuts out serial programming for good!";
inline constexpr std::string_view kHighVoltageOnly =
    "RESET pin given up: only -p can reach the chip from now on";
inline constexpr std::string_view kDangerousClockFuse =
    "Dangerous clock fuse: 128 kHz with CKDIV8 (16 kHz) is too slow for this programmer!";
inline constexpr std::string_view kSlowClockHighVoltageOnly =
    "Clock at 16 kHz: only -p can reach the chip from now on";
inline constexpr std::string_view kReservedClockFuse =
    "Dangerous clock fuse: a reserved clock-select code leaves the chip without a clock!";
inline constexpr std::string_view kClockPartNeeded =
    "External clock or crystal selected: serial programming needs it fitted from now on";
inline constexpr std::string_view kClockPartOrHighVoltage =
    "External clock or crystal selected: serial programming needs it fitted, or -p, from now on";
inline constexpr std::string_view kSerialProgrammingOff =
    "SPIEN unprogrammed: serial programming is off, only -p can reach the chip from now on";
inline constexpr std::string_view kNoExtendedFuse =
    "This chip has no extended fuse for -X to write";

// The refused images: each followed by the file name, and the sizes or chips in parentheses.
inline constexpr std::string_view kEmptyImage = "empty image file: ";
inline constexpr std::string_view kOtherChipImage = "image built for another chip: ";
inline constexpr std::string_view kOtherChipIs = ", this chip is ";
inline constexpr std::string_view kImageTooLarge = "image larger than the flash: ";
inline constexpr std::string_view kImageBytesFlash = " bytes, flash ";
// An ELF file whose own device has less flash than its program needs.
inline constexpr std::string_view kImageTooLargeForItsChip =
    "image larger than the flash it was built for: ";
inline constexpr std::string_view kFlashSizeBytes = " bytes";
inline constexpr std::string_view kImageTooLargeEeprom = "image larger than the EEPROM: ";
inline constexpr std::string_view kImageBytesEeprom = " bytes, EEPROM ";
// A .eep file given for the flash: the name, then the hint.
inline constexpr std::string_view kEepForFlash = "EEPROM image given for the flash: ";
inline constexpr std::string_view kEepUseE = " (write it with -E)";
// After a flash burn of a program that carries EEPROM data: the name, then the name again.
inline constexpr std::string_view kEepromNotWritten = "EEPROM data of ";
inline constexpr std::string_view kEepromWriteWith = " not written: write it with -E -w ";
// At high voltage an EEPROM write can only clear bits.
inline constexpr std::string_view kEepromEraseFirst =
    "The EEPROM must be erased first: a high-voltage write cannot set its bits, add -e";
inline constexpr std::string_view kEepromEraseFirstKept =
    "The EEPROM must be erased first: a high-voltage write cannot set its bits, and -e keeps it "
    "while EESAVE is programmed";
inline constexpr std::string_view kEepromUnknown =
    "This chip's EEPROM is not known: -E needs a chip the table names";
inline constexpr std::string_view kDetailsOpen = " (";
inline constexpr std::string_view kDetailsClose = ")";

inline constexpr std::string_view kFlashEmpty = "empty";
inline constexpr std::string_view kFlashNotEmpty = "not empty";
// Follows the count of differing bytes, whatever the count.
inline constexpr std::string_view kByteDifferent = " byte different";
// The line after the count: the first differing address, four hex digits, then the file's byte
// and the flash's.
inline constexpr std::string_view kFirstDifferenceAt = "first difference at 0x";
inline constexpr std::string_view kFirstDifferenceFile = ": file";
inline constexpr std::string_view kFirstDifferenceFlash = ", flash";
inline constexpr std::string_view kFirstDifferenceEeprom = ", EEPROM";

// The operations as the progress line names them, and the units the chip layer counts in.
inline constexpr std::string_view kReading = "reading";
inline constexpr std::string_view kTesting = "testing";
inline constexpr std::string_view kVerifying = "verifying";
inline constexpr std::string_view kErasing = "erasing";
inline constexpr std::string_view kBurning = "burning";
inline constexpr std::string_view kBytes = "bytes";
inline constexpr std::string_view kMilliseconds = "ms";

}  // namespace tinyburn::control_messages
