// A reader for the 32-bit little-endian ELF files the console boots, checking
// every offset and size against the file before it is used, so a damaged file
// is a sentence, never a crash.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vorl/isa.h"

namespace vorl {

// Turns a file into an ElfFile: readElf loads the bytes and parseElf checks the header, then reads
// the section table, the section names and the symbols, in that order, because each step relies on
// the ranges checked before it. The raw bytes move into the result last, and section offsets index
// into them. The result is complete only when the call returns true; a failed parse can leave it
// partly filled.
struct ElfSection {
  std::string name;
  std::uint32_t type = 0, flags = 0, addr = 0, offset = 0, size = 0, link = 0, entsize = 0;
};

struct ElfSymbol {
  std::string name;
  std::uint32_t value = 0, size = 0;
  std::uint8_t info = 0;
  std::uint16_t shndx = 0;
};

struct ElfFile {
  std::vector<unsigned char> bytes;
  std::uint32_t entry = 0;
  std::vector<ElfSection> sections;
  std::vector<ElfSymbol> symbols;

  // The first section of that name wins; null when there is none. The pointer leads into sections,
  // so it is good only while that vector is unchanged.
  const ElfSection* section(const std::string& name) const {
    for (const ElfSection& s : sections)
      if (s.name == name) return &s;
    return nullptr;
  }
};

constexpr std::uint32_t kShtProgbits = 1, kShtSymtab = 2, kShtStrtab = 3, kShtNobits = 8;
constexpr std::uint32_t kShfAlloc = 2, kShfExec = 4;
constexpr std::uint8_t kSttFunc = 2;
constexpr std::uint16_t kEmMips = 8;

namespace detail {

// Subtracting instead of adding offset and size keeps the sum from wrapping. In a file of 100
// bytes, offset 90 with size 20 fails because 20 > 10.
inline bool within(std::size_t fileSize, std::uint64_t offset, std::uint64_t size) {
  return offset <= fileSize && size <= fileSize - offset;
}

// Reads up to a zero byte or the table's end, whichever comes first. It relies on parseElf having
// checked the table's range; a wrong section type or an index past the end gives an empty string.
inline std::string stringAt(const std::vector<unsigned char>& bytes, const ElfSection& table,
                            std::uint32_t index) {
  if (table.type != kShtStrtab || index >= table.size) return {};
  std::string out;
  for (std::uint32_t i = table.offset + index; i < table.offset + table.size && bytes[i]; ++i)
    out.push_back(static_cast<char>(bytes[i]));
  return out;
}

}  // namespace detail

// Parses `bytes` into `out`. Returns false with the reason in `error`.
inline bool parseElf(std::vector<unsigned char> bytes, ElfFile& out, std::string& error) {
  using detail::within;
  const std::size_t n = bytes.size();
  const unsigned char* p = bytes.data();
  // 52 bytes is the whole 32-bit ELF header, so the fixed offsets read below, up to 50, need no
  // further check.
  if (n < 52 || p[0] != 0x7f || p[1] != 'E' || p[2] != 'L' || p[3] != 'F') {
    error = "not an ELF file";
    return false;
  }
  if (p[4] != 1 || p[5] != 1 || p[6] != 1) {
    error = "not a 32-bit little-endian ELF file of version 1";
    return false;
  }
  if (readLe16(p + 16) != 2 || readLe16(p + 18) != kEmMips) {
    error = "not an executable for the console's processor";
    return false;
  }
  out.entry = readLe32(p + 24);
  const std::uint32_t shoff = readLe32(p + 32);
  const std::uint16_t shentsize = readLe16(p + 46), shnum = readLe16(p + 48), shstrndx = readLe16(p + 50);
  // The farthest field read from an entry ends at byte 40; larger entries are accepted and stepped
  // over by shentsize. The cast matters because two 16-bit values multiply as int, which 65535 *
  // 65535 would overflow.
  if (shnum == 0 || shentsize < 40 || !within(n, shoff, std::uint64_t(shentsize) * shnum) ||
      shstrndx >= shnum) {
    error = "its section table lies outside the file";
    return false;
  }
  out.sections.clear();
  std::vector<std::uint32_t> nameOffsets;
  for (std::uint16_t i = 0; i < shnum; ++i) {
    const unsigned char* s = p + shoff + std::size_t(i) * shentsize;
    ElfSection sec;
    sec.type = readLe32(s + 4);
    sec.flags = readLe32(s + 8);
    sec.addr = readLe32(s + 12);
    sec.offset = readLe32(s + 16);
    sec.size = readLe32(s + 20);
    sec.link = readLe32(s + 24);
    sec.entsize = readLe32(s + 36);
    // Null and no-bits sections occupy no bytes in the file, so their offset and size pass
    // unchecked.
    if (sec.type != kShtNobits && sec.type != 0 && !within(n, sec.offset, sec.size)) {
      error = "section " + std::to_string(i) + " lies outside the file";
      return false;
    }
    // Names wait until the loop is done, since the string table may come after the sections it
    // names.
    nameOffsets.push_back(readLe32(s));
    out.sections.push_back(sec);
  }
  const ElfSection names = out.sections[shstrndx];
  for (std::size_t i = 0; i < out.sections.size(); ++i)
    out.sections[i].name = detail::stringAt(bytes, names, nameOffsets[i]);

  out.symbols.clear();
  for (const ElfSection& sec : out.sections) {
    if (sec.type != kShtSymtab) continue;
    // Whole 16-byte entries mean the loop below never reads past the section, whose range was
    // checked above.
    if (sec.entsize != 16 || sec.size % 16 != 0 || sec.link >= out.sections.size()) {
      error = "its symbol table is damaged";
      return false;
    }
    const ElfSection& strings = out.sections[sec.link];
    for (std::uint32_t off = sec.offset; off < sec.offset + sec.size; off += 16) {
      ElfSymbol sym;
      sym.name = detail::stringAt(bytes, strings, readLe32(p + off));
      sym.value = readLe32(p + off + 4);
      sym.size = readLe32(p + off + 8);
      sym.info = p[off + 12];
      sym.shndx = readLe16(p + off + 14);
      out.symbols.push_back(sym);
    }
  }
  out.bytes = std::move(bytes);
  return true;
}

inline bool readElf(const std::string& path, ElfFile& out, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path;
    return false;
  }
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    error = "cannot read " + path;
    return false;
  }
  if (!parseElf(std::move(bytes), out, error)) {
    // Reasons starting with "not " read on from "is"; the others get "damaged: " in between.
    error = path + " is " + (error.rfind("not ", 0) == 0 ? "" : "damaged: ") + error;
    return false;
  }
  return true;
}

}  // namespace vorl
