// SPDX-License-Identifier: GPL-3.0-or-later
// FileAccess: a thin layer over the POSIX descriptor calls. Nothing here prints or stops.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tinyburn {

// The name that stands for standard input.
inline constexpr std::string_view kStandardInputName = "-";

// creat with permission bits 0644. Both opens fail with EINTR while a signal is pending.
int32_t CreateFile(std::string_view name);
// The name "-" gives 0 (standard input) and opens nothing.
int32_t OpenWithFlags(std::string_view name, int32_t flags);
int32_t CloseFile(int32_t descriptor);
// Writes the smaller of count and the block's size, past partial writes; the count written.
int32_t WriteBlock(int32_t descriptor, std::span<const uint8_t> block, uint32_t count);
// Outcome of ReplaceFileContents.
enum class ReplaceOutcome { kReplaced, kFailed, kNotHere };

// Gives the named file exactly these bytes, or leaves it as it was: they go to a new file beside
// it that is renamed over it once complete and on disk. Only for a new name or a regular file of
// ours that we may write and that has no other hard link; kNotHere otherwise (a device, a pipe,
// someone else's or a write-protected file, a directory we may not write in), and the caller
// writes in place. A link to a file replaces the file it points to and stays a link.
ReplaceOutcome ReplaceFileContents(std::string_view name, std::span<const uint8_t> bytes);

// 0 when a file of this name could be created or written as it is, without changing it now;
// otherwise the errno that would stop it (a directory we may not write in, a read-only file or
// medium, a name that is a directory).
int WriteRefusal(std::string_view name);

// Whether the name leads, by whatever path or link, to the file or device that the descriptor
// has open. False when the name leads nowhere.
bool NamesOpenFile(std::string_view name, int32_t descriptor);

// Opens /dev/null onto any of descriptors 0, 1 and 2 that is closed, so that no file opened
// later takes the place of a standard stream.
void KeepStandardStreamsOpen();

}  // namespace tinyburn
