// SPDX-License-Identifier: GPL-3.0-or-later
#include "chip/elf_image.h"

#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "chip/avr_sections.h"
#include "chip/chip_messages.h"
#include "chip/erased_byte.h"

namespace tinyburn {
namespace {

namespace msg = chip_messages;

constexpr std::array<uint8_t, 4> kMagic = {0x7F, 'E', 'L', 'F'};

constexpr uint64_t kSignatureBytes = 3;

// Address ranges of the sections that end the run; the rest above the flash means nothing here.
struct RefusedSection {
  uint64_t begin;
  uint64_t end;
  std::string_view name;
  std::string_view hint;
};
constexpr std::array kRefusedSections = {
    RefusedSection{kFuseBase, kLockBase, msg::kFuseSection, msg::kFuseHint},
    RefusedSection{kLockBase, kSignatureBase, msg::kLockSection, msg::kLockHint},
};

// True when count entries of entryBytes each, from offset, lie inside a file of fileBytes.
bool Inside(uint64_t offset, uint64_t count, uint64_t entryBytes, uint64_t fileBytes) {
  if (count == 0) return true;
  if (entryBytes == 0 || count > fileBytes / entryBytes) return false;
  return offset <= fileBytes && count * entryBytes <= fileBytes - offset;
}

// libelf clamps a header table that runs past the end of the file and never looks at section
// contents it is not asked for; a cut anywhere, or a bad offset, must still refuse the file.
std::optional<std::string_view> CheckTables(Elf* elf, const GElf_Ehdr& header, size_t fileBytes) {
  if (header.e_phnum == PN_XNUM ||
      (header.e_phnum > 0 && header.e_phentsize != sizeof(Elf32_Phdr)) ||
      !Inside(header.e_phoff, header.e_phnum, header.e_phentsize, fileBytes)) {
    return msg::kMalformedProgramHeaders;
  }
  // A count of 0 with a table is the extended count of a file with thousands of sections.
  const size_t sections = header.e_shnum;
  if ((sections == 0 && header.e_shoff != 0) ||
      (sections > 0 && header.e_shentsize != sizeof(Elf32_Shdr)) ||
      !Inside(header.e_shoff, sections, header.e_shentsize, fileBytes)) {
    return msg::kMalformedSectionHeaders;
  }
  for (size_t index = 0; index < sections; ++index) {
    GElf_Shdr section;
    Elf_Scn* const scn = elf_getscn(elf, index);
    if (scn == nullptr || gelf_getshdr(scn, &section) == nullptr)
      return msg::kMalformedSectionHeaders;
    if (section.sh_type != SHT_NOBITS &&
        !Inside(section.sh_offset, section.sh_size, 1, fileBytes)) {
      return msg::kSectionOutside;
    }
  }
  return std::nullopt;
}

// avr-gcc's device note: name "AVR", type 1, and a description that starts with the flash's
// start and size as 32-bit little-endian words.
constexpr std::string_view kDeviceNoteSection = ".note.gnu.avr.deviceinfo";
constexpr std::string_view kDeviceNoteName = "AVR";
constexpr uint32_t kDeviceNoteType = 1;
constexpr size_t kFlashSizeOffset = 4;
constexpr size_t kWordBytes = 4;

uint64_t LittleEndianWord(const uint8_t* bytes) {
  uint64_t value = 0;
  for (size_t i = kWordBytes; i > 0; --i) value = value << 8 | bytes[i - 1];
  return value;
}

// The device note's flash size, when the file has a readable one.
std::optional<uint64_t> DeviceFlashBytes(Elf* elf) {
  size_t names = 0;
  if (elf_getshdrstrndx(elf, &names) != 0) return std::nullopt;
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr section;
    if (gelf_getshdr(scn, &section) == nullptr || section.sh_type != SHT_NOTE) continue;
    const char* name = elf_strptr(elf, names, section.sh_name);
    if (name == nullptr || name != kDeviceNoteSection) continue;
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (data == nullptr || data->d_buf == nullptr) return std::nullopt;
    GElf_Nhdr note;
    size_t nameOffset = 0;
    size_t descOffset = 0;
    if (gelf_getnote(data, 0, &note, &nameOffset, &descOffset) == 0) return std::nullopt;
    const auto* bytes = static_cast<const uint8_t*>(data->d_buf);
    const std::string_view noteName(reinterpret_cast<const char*>(bytes + nameOffset),
                                    note.n_namesz > 0 ? note.n_namesz - 1 : 0);
    if (noteName != kDeviceNoteName || note.n_type != kDeviceNoteType ||
        note.n_descsz < kFlashSizeOffset + kWordBytes) {
      return std::nullopt;
    }
    return LittleEndianWord(bytes + descOffset + kFlashSizeOffset);
  }
  return std::nullopt;
}

struct ElfDeleter {
  void operator()(Elf* elf) const { elf_end(elf); }
};

std::string SectionMessage(const RefusedSection& section, uint64_t address) {
  char digits[24];
  std::snprintf(digits, sizeof digits, "%llx", static_cast<unsigned long long>(address));
  return std::string(section.name) + std::string(msg::kSectionAt) + digits +
         std::string(section.hint);
}

// Puts one segment's bytes, at its physical address, into the image and the facts.
std::optional<std::string> PlaceSegment(uint64_t start, std::span<const uint8_t> bytes,
                                        bool eeprom, std::span<uint8_t> image, ElfImageFacts& facts,
                                        std::array<bool, kSignatureBytes>& signatureNamed) {
  const uint64_t end = bytes.size() > std::numeric_limits<uint64_t>::max() - start
                           ? std::numeric_limits<uint64_t>::max()
                           : start + bytes.size();
  const auto part = [&](uint64_t begin, uint64_t stop) {
    const uint64_t from = std::clamp(begin, start, end);
    const uint64_t to = std::clamp(stop, start, end);
    return bytes.subspan(from - start, to - from);
  };

  // The image's own memory is stored; the other one's bytes are only noted.
  const uint64_t base = SectionBase(eeprom);
  const uint64_t top = eeprom ? kFuseBase : kDataSpaceBase;
  const std::span<const uint8_t> own = part(base, top);
  const uint64_t offset = std::max(start, base) - base;
  const std::span<const uint8_t> stored = own.first(
      offset < image.size() ? std::min<uint64_t>(own.size(), image.size() - offset) : 0);
  if (!stored.empty()) std::ranges::copy(stored, image.begin() + static_cast<ptrdiff_t>(offset));
  const auto last =
      std::find_if(own.rbegin(), own.rend(), [](uint8_t b) { return b != kErasedByte; });
  if (last != own.rend()) {
    facts.extent = std::max(facts.extent, offset + static_cast<uint64_t>(own.rend() - last));
  }
  const std::span<const uint8_t> other = eeprom ? part(0, kDataSpaceBase) : part(kEepromBase, kFuseBase);
  if (!other.empty()) facts.otherMemoryData = true;

  for (const RefusedSection& section : kRefusedSections) {
    if (!part(section.begin, section.end).empty()) {
      return SectionMessage(section, std::max(start, section.begin));
    }
  }

  const std::span<const uint8_t> signature = part(kSignatureBase, kSignatureBase + kSignatureBytes);
  const uint64_t first = std::max(start, kSignatureBase) - kSignatureBase;
  for (size_t i = 0; i < signature.size(); ++i) {
    // avr-libc stores the signature last byte first.
    (*facts.signature)[kSignatureBytes - 1 - (first + i)] = signature[i];
    signatureNamed[first + i] = true;
  }
  return std::nullopt;
}

}  // namespace

bool LooksLikeElf(std::span<const uint8_t> content) {
  return content.size() >= kMagic.size() &&
         std::ranges::equal(content.first(kMagic.size()), kMagic);
}

std::optional<std::string> ParseElfImage(std::span<const uint8_t> content, std::span<uint8_t> image,
                                         ElfImageFacts& facts, bool eeprom) {
  std::ranges::fill(image, kErasedByte);
  facts = ElfImageFacts{};
  facts.signature.emplace();
  elf_version(EV_CURRENT);
  // libelf takes a writable image; a copy keeps the caller's bytes as they are.
  std::vector<char> copy(content.begin(), content.end());
  const std::unique_ptr<Elf, ElfDeleter> elf(elf_memory(copy.data(), copy.size()));
  GElf_Ehdr header;
  if (!elf || elf_kind(elf.get()) != ELF_K_ELF || gelf_getehdr(elf.get(), &header) == nullptr) {
    return std::string(msg::kMalformedHeader);
  }
  if (header.e_machine != EM_AVR) return std::string(msg::kNotAvr);
  // avr-gcc links 32-bit files only.
  if (gelf_getclass(elf.get()) != ELFCLASS32) return std::string(msg::kMalformedHeader);
  if (const auto problem = CheckTables(elf.get(), header, content.size())) {
    return std::string(*problem);
  }
  const size_t count = header.e_phnum;

  std::array<bool, kSignatureBytes> signatureNamed{};
  bool loadable = false;
  for (size_t index = 0; index < count; ++index) {
    GElf_Phdr segment;
    if (gelf_getphdr(elf.get(), static_cast<int>(index), &segment) == nullptr) {
      return std::string(msg::kMalformedProgramHeaders);
    }
    if (segment.p_type != PT_LOAD) continue;
    loadable = true;
    if (segment.p_offset > content.size() || segment.p_filesz > content.size() - segment.p_offset) {
      return std::string(msg::kSegmentOutside);
    }
    const std::span<const uint8_t> bytes = content.subspan(segment.p_offset, segment.p_filesz);
    if (auto problem = PlaceSegment(segment.p_paddr, bytes, eeprom, image, facts, signatureNamed)) {
      return problem;
    }
  }
  if (!loadable) return std::string(msg::kNoSegments);
  if (!std::ranges::all_of(signatureNamed, [](bool named) { return named; })) {
    facts.signature.reset();
  }
  facts.deviceFlashBytes = DeviceFlashBytes(elf.get());
  return std::nullopt;
}

}  // namespace tinyburn
