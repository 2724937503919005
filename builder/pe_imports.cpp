// Which DLLs a Windows program loads, read from its import tables (the PE/COFF
// format), so that a package carries the compiler's runtime DLLs a runner
// needs and nothing it does not.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <system_error>

#include "builder/files.h"
#include "builder/package.h"
#include "platform/folders.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace builder {

namespace {

// A program's bytes read where its tables point, never all of it: a game's
// runner may be hundreds of megabytes.
class PeFile {
 public:
  explicit PeFile(const std::string& path) : in_(platform::toPath(path), std::ios::binary) {}

  bool read(std::uint64_t offset, void* into, std::size_t size) {
    if (!in_) in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    in_.read(static_cast<char*>(into), static_cast<std::streamsize>(size));
    return in_.gcount() == static_cast<std::streamsize>(size);
  }
  bool u16(std::uint64_t offset, std::uint32_t& value) {
    unsigned char b[2];
    if (!read(offset, b, 2)) return false;
    value = static_cast<std::uint32_t>(b[0] | (b[1] << 8));
    return true;
  }
  bool u32(std::uint64_t offset, std::uint32_t& value) {
    unsigned char b[4];
    if (!read(offset, b, 4)) return false;
    value = static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
            (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    return true;
  }
  // A name of at most 255 bytes that ends in a zero byte; "" otherwise.
  std::string name(std::uint64_t offset) {
    char buffer[256] = {};
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    in_.read(buffer, sizeof buffer);
    const std::size_t got = static_cast<std::size_t>(in_.gcount());
    const char* end = std::find(buffer, buffer + got, '\0');
    return end == buffer + got ? std::string() : std::string(buffer, static_cast<std::size_t>(end - buffer));
  }

 private:
  std::ifstream in_;
};

struct Section {
  std::uint32_t address = 0, virtualSize = 0, rawSize = 0, rawOffset = 0;
};

// The file offset of a relative virtual address; false outside every section's bytes.
bool fileOffset(const std::vector<Section>& sections, std::uint32_t rva, std::uint64_t& offset) {
  for (const Section& s : sections) {
    const std::uint64_t extent = std::max(s.virtualSize, s.rawSize);
    if (rva >= s.address && rva - s.address < extent && rva - s.address < s.rawSize) {
      offset = static_cast<std::uint64_t>(s.rawOffset) + (rva - s.address);
      return true;
    }
  }
  return false;
}

// A damaged table must not make the reading endless.
constexpr std::uint32_t mostDescriptors = 4096;

}  // namespace

std::vector<std::string> peImports(const std::string& path) {
  PeFile file(path);
  std::vector<std::string> names;
  unsigned char mz[2];
  std::uint32_t header = 0, signature = 0;
  if (!file.read(0, mz, 2) || mz[0] != 'M' || mz[1] != 'Z' || !file.u32(0x3c, header) ||
      !file.u32(header, signature) || signature != 0x00004550)  // "PE\0\0"
    return names;
  const std::uint64_t coff = static_cast<std::uint64_t>(header) + 4;
  std::uint32_t sectionCount = 0, optionalSize = 0, magic = 0;
  if (!file.u16(coff + 2, sectionCount) || !file.u16(coff + 16, optionalSize)) return names;
  const std::uint64_t optional = coff + 20;
  if (!file.u16(optional, magic)) return names;
  // PE32 and PE32+ differ in where the data directories begin.
  std::uint64_t countAt = 0;
  if (magic == 0x10b)
    countAt = optional + 92;
  else if (magic == 0x20b)
    countAt = optional + 108;
  else
    return names;
  std::uint32_t directoryCount = 0;
  if (!file.u32(countAt, directoryCount)) return names;
  const std::uint64_t directories = countAt + 4;
  const auto directory = [&](std::uint32_t index) {
    std::uint32_t rva = 0;
    if (index < directoryCount && directories + 8 * (index + 1) <= optional + optionalSize)
      file.u32(directories + 8 * index, rva);
    return rva;
  };

  std::vector<Section> sections;
  const std::uint64_t table = optional + optionalSize;
  for (std::uint32_t i = 0; i < sectionCount; ++i) {
    Section s;
    const std::uint64_t at = table + 40ULL * i;
    if (!file.u32(at + 8, s.virtualSize) || !file.u32(at + 12, s.address) || !file.u32(at + 16, s.rawSize) ||
        !file.u32(at + 20, s.rawOffset))
      return names;
    sections.push_back(s);
  }

  // The import table (directory 1): 20-byte descriptors, the name's address
  // at 12, ended by one of zeros. The delay-load table (directory 13):
  // 32-byte descriptors, the name's address at 4.
  const struct { std::uint32_t directory, size, nameAt; } tables[] = {{1, 20, 12}, {13, 32, 4}};
  for (const auto& t : tables) {
    std::uint64_t start = 0;
    const std::uint32_t rva = directory(t.directory);
    if (rva == 0 || !fileOffset(sections, rva, start)) continue;
    for (std::uint32_t i = 0; i < mostDescriptors; ++i) {
      std::uint32_t nameRva = 0;
      if (!file.u32(start + static_cast<std::uint64_t>(t.size) * i + t.nameAt, nameRva) || nameRva == 0)
        break;
      std::uint64_t nameAt = 0;
      if (!fileOffset(sections, nameRva, nameAt)) continue;
      const std::string name = file.name(nameAt);
      if (!name.empty()) names.push_back(name);
    }
  }
  return names;
}

std::vector<std::string> runtimeLibraries(const std::string& program, const std::string& folder) {
  std::map<std::string, std::string> offered;  // folded name: path
  for (const std::string& name : folderEntries(folder, [](const platform::FolderEntry& entry) {
         return isRegularFile(entry) && endsWith(lowerAscii(entry.name), ".dll");
       }))
    offered.emplace(lowerAscii(name), join(folder, name));

  std::set<std::string> taken;
  std::vector<std::string> pending{program};
  while (!pending.empty()) {
    const std::string next = pending.back();
    pending.pop_back();
    for (const std::string& name : peImports(next)) {
      const auto found = offered.find(lowerAscii(name));
      if (found == offered.end() || !taken.insert(found->second).second) continue;
      pending.push_back(found->second);
    }
  }
  return {taken.begin(), taken.end()};
}

}  // namespace builder
