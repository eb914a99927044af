// FileAccess: a thin layer over the POSIX descriptor calls. Nothing here prints or stops.
#pragma once

#include <cstdint>
#include <span>

namespace tinyburn {

// A second call does nothing.
void InitFileAccess();

// creat with permission bits 0644.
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
// Adds the extension (with its own leading dot) to the last path component, or with replace
// cuts that component at its first dot and writes the extension there.
void AddExtension(std::span<char> name, std::span<const char> extension, bool replace);

}  // namespace tinyburn
