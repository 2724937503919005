// vorl_analyzer: reports what a boot program holds: its sections, its
// functions and the VU1 microprograms found in its data.
//
//   vorl_analyzer BOOT.ELF
#include <cstdio>
#include <string>

#include "vorl/elf.h"
#include "vorl/isa.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vorl_analyzer BOOT.ELF\n");
    return 2;
  }
  vorl::ElfFile elf;
  std::string error;
  if (!vorl::readElf(argv[1], elf, error)) {
    std::fprintf(stderr, "vorl_analyzer: %s\n", error.c_str());
    return 1;
  }
  std::printf("entry 0x%08x\n", elf.entry);
  for (const auto& s : elf.sections)
    if (!s.name.empty()) std::printf("section %-10s 0x%08x %6u bytes\n", s.name.c_str(), s.addr, s.size);
  for (const auto& s : elf.symbols)
    if ((s.info & 0xf) == vorl::kSttFunc)
      std::printf("function %-14s 0x%08x %4u instructions\n", s.name.c_str(), s.value, s.size / 8);
  for (const auto& s : elf.sections) {
    if (!(s.flags & vorl::kShfAlloc) || s.type != vorl::kShtProgbits) continue;
    // Tries offsets 0, 16, 32 and on from the section's start while a whole header still fits. A
    // refusal just means no microprogram begins there, so its error text is not printed.
    for (std::uint32_t off = 0; off + vorl::kVuHeaderSize <= s.size; off += 16) {
      vorl::Microprogram m;
      if (vorl::parseMicroprogram(elf.bytes.data() + s.offset + off, s.size - off, m, error))
        std::printf("microprogram %-10s in %s at 0x%x, %zu instructions\n", m.name.c_str(), s.name.c_str(),
                    off, m.code.size());
    }
  }
  return 0;
}
