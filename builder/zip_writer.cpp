/*
 * Builds a zip archive in one growing string. Adding a file appends its local header, name and
 * unchanged bytes, and notes name, CRC, size and offset at the same index of four parallel
 * vectors. Finishing copies that string, writes the central directory from the vectors and closes
 * with the end record; it changes no state, so it can run again after further files.
 */
#include "builder/zip_writer.h"

#include <array>
#include <limits>

namespace builder {

namespace {

void put16(std::string& out, unsigned value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}

// Low half first, as zip stores its numbers: 0x04034b50 goes out as 50 4B 03 04, which begins with
// "PK".
void put32(std::string& out, std::uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

// 1 January 1980, the first time a zip can carry: no clock is read, so the
// same files make the same archive.
constexpr unsigned dosTime = 0;
// Years since 1980 from bit 9, the month from bit 5, the day below: 0 + 32 + 1 = 33.
constexpr unsigned dosDate = (0 << 9) | (1 << 5) | 1;
// Bit 11: the name is UTF-8.
constexpr unsigned utf8Names = 0x0800;
constexpr unsigned storedVersion = 10;  // 1.0: stored, no folders of its own

std::uint32_t crc32(const std::string& bytes) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320U ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xFFFFFFFFU;
  for (const char byte : bytes) crc = table[(crc ^ static_cast<unsigned char>(byte)) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFU;
}

}  // namespace

void ZipWriter::add(const std::string& name, const std::string& bytes) {
  constexpr std::uint64_t limit = std::numeric_limits<std::uint32_t>::max();
  // 30 bytes is the fixed part of a local header. Checked before anything is appended, so a file
  // passed over leaves no partial entry.
  if (body_.size() + bytes.size() + name.size() + 30 >= limit || name.size() > 0xFFFF) return;
  const std::uint32_t crc = crc32(bytes);
  // Taken before the header goes in, so it points at the header: after one file with a 5-byte name
  // and 10 bytes, the next starts at 45.
  offsets_.push_back(static_cast<std::uint32_t>(body_.size()));
  put32(body_, 0x04034b50);
  put16(body_, storedVersion);
  put16(body_, utf8Names);
  put16(body_, 0);  // stored
  put16(body_, dosTime);
  put16(body_, dosDate);
  put32(body_, crc);
  put32(body_, static_cast<std::uint32_t>(bytes.size()));
  put32(body_, static_cast<std::uint32_t>(bytes.size()));
  put16(body_, static_cast<unsigned>(name.size()));
  put16(body_, 0);
  body_ += name;
  body_ += bytes;
  names_.push_back(name);
  crcs_.push_back(crc);
  sizes_.push_back(static_cast<std::uint32_t>(bytes.size()));
}

std::string ZipWriter::finish() const {
  std::string out = body_;
  const auto directoryStart = static_cast<std::uint32_t>(out.size());
  for (std::size_t i = 0; i < names_.size(); ++i) {
    put32(out, 0x02014b50);
    put16(out, storedVersion);  // made by: MS-DOS attributes, version 1.0
    put16(out, storedVersion);
    put16(out, utf8Names);
    put16(out, 0);
    put16(out, dosTime);
    put16(out, dosDate);
    put32(out, crcs_[i]);
    put32(out, sizes_[i]);
    put32(out, sizes_[i]);
    put16(out, static_cast<unsigned>(names_[i].size()));
    put16(out, 0);  // extra field
    put16(out, 0);  // comment
    put16(out, 0);  // disk
    put16(out, 0);  // internal attributes
    put32(out, 0);  // external attributes
    put32(out, offsets_[i]);
    out += names_[i];
  }
  // Measured before the end record is appended, which is no part of the directory.
  const auto directorySize = static_cast<std::uint32_t>(out.size() - directoryStart);
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<unsigned>(names_.size()));
  put16(out, static_cast<unsigned>(names_.size()));
  put32(out, directorySize);
  put32(out, directoryStart);
  put16(out, 0);
  return out;
}

}  // namespace builder
