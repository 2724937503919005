// vorl_studio: lists a boot program's code as text, one instruction a line,
// for whoever works on the port.
//
//   vorl_studio BOOT.ELF
#include <cstdio>
#include <map>
#include <string>

#include "vorl/elf.h"
#include "vorl/isa.h"

// Loads the ELF with readElf, maps function addresses to names, then walks .text from its start
// and prints a line for each 8-byte slot, with a heading where a function begins. Wrong usage
// exits with 2, a file that cannot be listed with 1.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vorl_studio BOOT.ELF\n");
    return 2;
  }
  vorl::ElfFile elf;
  std::string error;
  if (!vorl::readElf(argv[1], elf, error)) {
    std::fprintf(stderr, "vorl_studio: %s\n", error.c_str());
    return 1;
  }
  const vorl::ElfSection* text = elf.section(".text");
  if (!text) {
    std::fprintf(stderr, "vorl_studio: %s has no code section\n", argv[1]);
    return 1;
  }
  std::map<std::uint32_t, std::string> names;
  // The low four bits of info hold the symbol's type. If two functions share an address, the later
  // symbol's name wins.
  for (const auto& s : elf.symbols)
    if ((s.info & 0xf) == vorl::kSttFunc) names[s.value] = s.name;
  static const std::map<int, const char*> mnemonics = {
      {vorl::opNop, "nop"},     {vorl::opLi, "li"},       {vorl::opAdd, "add"}, {vorl::opSub, "sub"},
      {vorl::opMul, "mul"},     {vorl::opAddi, "addi"},   {vorl::opXor, "xor"}, {vorl::opShr, "shr"},
      {vorl::opAndi, "andi"},   {vorl::opBeq, "beq"},     {vorl::opBne, "bne"}, {vorl::opBlt, "blt"},
      {vorl::opJmp, "jmp"},     {vorl::opCall, "call"},   {vorl::opRet, "ret"}, {vorl::opPad, "pad"},
      {vorl::opFrame, "frame"}, {vorl::opPrint, "print"}, {vorl::opVu1, "vu1"}, {vorl::opHalt, "halt"}};
  // A tail shorter than one instruction is left out: with a size of 20, offsets 0 and 8 are listed
  // and the last 4 bytes are not.
  for (std::uint32_t off = 0; off + vorl::kInstructionSize <= text->size; off += vorl::kInstructionSize) {
    const std::uint32_t address = text->addr + off;
    if (names.count(address)) std::printf("\n%s:\n", names[address].c_str());
    const auto in = vorl::decode(elf.bytes.data() + text->offset + off);
    const auto m = mnemonics.find(in.op);
    // The immediate is shown unsigned, so -1 appears as 0xffffffff.
    std::printf("  %08x  %-6s r%u, r%u, r%u, 0x%x\n", address, m == mnemonics.end() ? "?" : m->second, in.a,
                in.b, in.c, static_cast<unsigned>(in.imm));
  }
  return 0;
}
