// SPDX-License-Identifier: GPL-3.0-or-later
// FileAccess: a thin layer over the POSIX descriptor calls. Nothing here prints or stops.
#pragma once

#include <cstdint>
#include <span>

namespace tinyburn {

// A second call does nothing.
void InitFileAccess();

// creat with permission bits 0644. Both opens fail with EINTR while a signal is pending.
int32_t CreateFile(std::span<const char> name);
// The name "-" gives 0 (standard input) and opens nothing.
int32_t OpenWithFlags(std::span<const char> name, int32_t flags);
int32_t OpenReadWrite(std::span<const char> name);
bool OpenExisting(int32_t& descriptor, std::span<const char> name);
int32_t OpenForAppend(std::span<const char> name);
int32_t CloseFile(int32_t descriptor);
uint32_t FileSize(int32_t descriptor);
uint32_t GetPosition(int32_t descriptor);
void SetPosition(int32_t descriptor, uint32_t position);
// 0 when not exactly one byte was read.
uint8_t ReadByte(int32_t descriptor);
int32_t ReadBlock(int32_t descriptor, std::span<uint8_t> block, uint32_t count);
int32_t ReadBuffer(int32_t descriptor, std::span<uint8_t> buffer);
int32_t WriteByte(int32_t descriptor, uint8_t value);
int32_t WriteBlock(int32_t descriptor, std::span<const uint8_t> block, uint32_t count);
int32_t WriteBytes(int32_t descriptor, std::span<const uint8_t> block, uint32_t count);
int32_t WriteBuffer(int32_t descriptor, std::span<const uint8_t> buffer);
int32_t SetBlocking(int32_t descriptor);
int32_t SetNonBlocking(int32_t descriptor);
// Outcome of ReplaceFileContents.
enum class ReplaceOutcome { kReplaced, kFailed, kNotHere };

// Gives the named file exactly these bytes, or leaves it as it was: they go to a new file beside
// it that is renamed over it once complete and on disk. Only for a new name or a regular file of
// ours that we may write and that has no other hard link; kNotHere otherwise (a device, a pipe,
// someone else's or a write-protected file, a directory we may not write in), and the caller
// writes in place. A link to a file replaces the file it points to and stays a link.
ReplaceOutcome ReplaceFileContents(std::span<const char> name, std::span<const uint8_t> bytes);

// Whether the name leads, by whatever path or link, to the file or device that the descriptor
// has open. False when the name leads nowhere.
bool NamesOpenFile(std::span<const char> name, int32_t descriptor);

// Opens /dev/null onto any of descriptors 0, 1 and 2 that is closed, so that no file opened
// later takes the place of a standard stream.
void KeepStandardStreamsOpen();

// Adds the extension (with its own leading dot) to the last path component, or with replace
// cuts that component at its first dot and writes the extension there.
void AddExtension(std::span<char> name, std::span<const char> extension, bool replace);

}  // namespace tinyburn
