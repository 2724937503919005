// Writes the files of the three sample discs: the boot programs (ELF files in
// the sample machine's own instruction set, see vorl/isa.h), SYSTEM.CNF and a
// little game data. Nothing here depends on the time, the machine or the
// compiler, so the boot programs are the same bytes everywhere and the
// manifests can name their digests.
//
//   mkdisc OUT [GAME]   writes OUT/ryn/..., OUT/kop/... and OUT/vel/..., or
//                       only the games named
//   mkdisc --port DIR   writes the port's files that depend on the code's
//                       addresses: DIR/games/ryn/ryn.map, DIR/games/kop/kop.layout
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorl/elf.h"
#include "vorl/isa.h"

namespace fs = std::filesystem;
using vorl::Instruction;

namespace {

// File offsets start at kPage and addresses at kTextBase, both multiples of the page size, so an
// offset and its address agree within a page, as ELF asks of loadable segments.
constexpr std::uint32_t kTextBase = 0x00100000;
constexpr std::uint32_t kPage = 0x1000;

struct VuProgram {
  std::string name;
  std::vector<vorl::VuInstruction> code;
};

// Collects a program in two passes. The emitting methods append instructions and note, for each
// operand that is a name, a Fix to fill in later; link() then lays out the sections, turns the
// names into addresses and builds the ELF file. A function() call must come before the first
// instruction, and link() needs a function called "main" for the entry point.
class Assembler {
 public:
  void function(const std::string& name) {
    current_ = name;
    functions_.push_back({name, code_.size(), 0});
  }
  // The key carries the function's name, as in "title.loop", so the parts can all use "loop" and
  // "next" without clashing. The label marks the instruction emitted next.
  void label(const std::string& name) { labels_[current_ + "." + name] = code_.size(); }

  // The braces fill the opcode, three register numbers and the immediate, in that order. Registers
  // are narrowed to one byte; constants, shr's shift count among them, go in the immediate.
  void li(int a, std::int32_t imm) { emit({vorl::opLi, u8(a), 0, 0, imm}); }
  void add(int a, int b, int c) { emit({vorl::opAdd, u8(a), u8(b), u8(c), 0}); }
  void sub(int a, int b, int c) { emit({vorl::opSub, u8(a), u8(b), u8(c), 0}); }
  void mul(int a, int b, int c) { emit({vorl::opMul, u8(a), u8(b), u8(c), 0}); }
  void xor_(int a, int b, int c) { emit({vorl::opXor, u8(a), u8(b), u8(c), 0}); }
  void addi(int a, int b, std::int32_t imm) { emit({vorl::opAddi, u8(a), u8(b), 0, imm}); }
  void shr(int a, int b, int k) { emit({vorl::opShr, u8(a), u8(b), 0, k}); }
  void andi(int a, int b, std::int32_t imm) { emit({vorl::opAndi, u8(a), u8(b), 0, imm}); }
  void beq(int a, int b, const std::string& l) { branch({vorl::opBeq, u8(a), u8(b), 0, 0}, l); }
  void bne(int a, int b, const std::string& l) { branch({vorl::opBne, u8(a), u8(b), 0, 0}, l); }
  void blt(int a, int b, const std::string& l) { branch({vorl::opBlt, u8(a), u8(b), 0, 0}, l); }
  void jmp(const std::string& l) { branch({vorl::opJmp, 0, 0, 0, 0}, l); }
  // fix() must run before emit(): it records code_.size(), which is the index of the instruction
  // about to be added. The comma operator guarantees that order. The immediate stays 0 until
  // link() sets it.
  void call(const std::string& fn) { fix(Fix::call, fn), emit({vorl::opCall, 0, 0, 0, 0}); }
  void ret() { emit({vorl::opRet, 0, 0, 0, 0}); }
  void pad(int a) { emit({vorl::opPad, u8(a), 0, 0, 0}); }
  void frame() { emit({vorl::opFrame, 0, 0, 0, 0}); }
  void print(const std::string& text) { fix(Fix::text, text), emit({vorl::opPrint, 0, 0, 0, 0}); }
  void vu1(const std::string& program) { fix(Fix::vu, program), emit({vorl::opVu1, 0, 0, 0, 0}); }
  void halt() { emit({vorl::opHalt, 0, 0, 0, 0}); }

  void microprogram(const VuProgram& p) { vu_.push_back(p); }

  // Function symbols are written as `symbolName` says (a stripped program
  // names its functions by address only).
  std::vector<unsigned char> link(
      const std::function<std::string(const std::string&, std::uint32_t)>& symbolName);

  // Both are filled by link() and empty before it. Function addresses are absolute; microprogram
  // offsets count from the start of the microprogram section.
  std::map<std::string, std::uint32_t> functionAddresses, vuOffsets;
  // A game with another section name must set it before link(), which writes it into the section
  // name table.
  std::string vuSection = ".vu1";

 private:
  struct Fix {
    enum Kind { branch, call, text, vu } kind;
    // An index into code_, not a byte offset.
    std::size_t at;
    std::string what;
  };
  struct Function {
    std::string name;
    std::size_t first, count;
  };
  static std::uint8_t u8(int v) { return static_cast<std::uint8_t>(v); }
  void emit(Instruction in) {
    code_.push_back(in);
    // Recounted on each instruction, so a function reaches up to the next function() call. With no
    // function begun, back() would have no element to refer to.
    functions_.back().count = code_.size() - functions_.back().first;
  }
  void fix(Fix::Kind kind, const std::string& what) { fixes_.push_back({kind, code_.size(), what}); }
  void branch(Instruction in, const std::string& l) {
    // Qualified with the current function, so a branch can only reach labels of its own function.
    fix(Fix::branch, current_ + "." + l);
    emit(in);
  }

  std::string current_;
  std::vector<Instruction> code_;
  std::vector<Function> functions_;
  std::map<std::string, std::size_t> labels_;
  std::vector<Fix> fixes_;
  std::vector<VuProgram> vu_;
};

// Little-endian, in place: the bytes must already exist in the buffer. 0x1234 is stored as 34 12,
// and bits above the lower sixteen are dropped.
void put16(std::vector<unsigned char>& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<unsigned char>(v);
  b[at + 1] = static_cast<unsigned char>(v >> 8);
}
void put32(std::vector<unsigned char>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(v >> (8 * i));
}
// Pads with zero bytes up to a multiple of `to`: 21 bytes aligned to 16 become 32, while 32 stay
// 32.
void align(std::vector<unsigned char>& b, std::size_t to) {
  while (b.size() % to) b.push_back(0);
}

std::vector<unsigned char> Assembler::link(
    const std::function<std::string(const std::string&, std::uint32_t)>& symbolName) {
  const std::uint32_t textSize = static_cast<std::uint32_t>(code_.size() * vorl::kInstructionSize);
  // Read-only data: the texts, then (16-byte aligned) the microprograms.
  std::vector<unsigned char> rodata;
  std::map<std::string, std::uint32_t> textOffsets;
  // A text printed in several places is stored once, with a zero byte at its end. A first text of
  // 5 characters takes offsets 0 to 5, so the next one starts at 6.
  for (const Fix& f : fixes_)
    if (f.kind == Fix::text && !textOffsets.count(f.what)) {
      textOffsets[f.what] = static_cast<std::uint32_t>(rodata.size());
      rodata.insert(rodata.end(), f.what.begin(), f.what.end());
      rodata.push_back(0);
    }
  // The microprogram section follows directly, and the data starts on a page boundary, so padding
  // here gives that section its 16-byte alignment both in the file and in memory.
  align(rodata, 16);
  std::vector<unsigned char> vu;
  for (const VuProgram& p : vu_) {
    // Taken before the program is appended, so it is where its header starts. The align() that
    // ends each turn keeps the offsets multiples of 16.
    vuOffsets[p.name] = static_cast<std::uint32_t>(vu.size());
    const std::size_t at = vu.size();
    vu.resize(at + vorl::kVuHeaderSize);
    std::memcpy(&vu[at], "VU1P", 4);
    // The name has bytes 4 to 19 of the header, and the instruction count follows at 20, so a name
    // may have at most 16 characters. Bytes it leaves over stay zero from the resize.
    std::memcpy(&vu[at + 4], p.name.data(), p.name.size());
    put16(vu, at + 20, static_cast<std::uint32_t>(p.code.size()));
    for (const auto& in : p.code) vu.insert(vu.end(), {in.op, in.d, in.a, in.b});
    align(vu, 16);
  }

  const std::uint32_t textOffset = kPage;
  // Rounds up to a whole page. With textSize 0x1001 the sum is 0x3000 and stays there, so dataAddr
  // is 0x00102000; with 0x1000 the sum 0x2fff falls back to 0x2000, directly after the code.
  const std::uint32_t dataOffset = (textOffset + textSize + kPage - 1) / kPage * kPage;
  const std::uint32_t dataAddr = kTextBase + (dataOffset - textOffset);
  const std::uint32_t vuOffset = dataOffset + static_cast<std::uint32_t>(rodata.size());
  const std::uint32_t vuAddr = dataAddr + static_cast<std::uint32_t>(rodata.size());

  const auto address = [&](std::size_t index) {
    return kTextBase + static_cast<std::uint32_t>(index * vorl::kInstructionSize);
  };
  // All functions get their addresses before any fix is resolved, so a call may name a function
  // defined later, as main's calls do.
  for (const Function& f : functions_) functionAddresses[f.name] = address(f.first);
  for (const Fix& f : fixes_) {
    std::uint32_t target = 0;
    switch (f.kind) {
      case Fix::branch:
        if (!labels_.count(f.what)) throw std::runtime_error("no label " + f.what);
        target = address(labels_.at(f.what));
        break;
      case Fix::call:
        if (!functionAddresses.count(f.what)) throw std::runtime_error("no function " + f.what);
        target = functionAddresses.at(f.what);
        break;
      case Fix::text:
        // Needs no check of its own: the loop over fixes_ above gave each text an offset.
        target = dataAddr + textOffsets.at(f.what);
        break;
      case Fix::vu:
        if (!vuOffsets.count(f.what)) throw std::runtime_error("no microprogram " + f.what);
        target = vuAddr + vuOffsets.at(f.what);
        break;
    }
    // Absolute addresses, for branches as well as calls and data, so the code only fits the base
    // it was linked for.
    code_[f.at].imm = static_cast<std::int32_t>(target);
  }

  // The first page is left as zeros for the ELF header and the two program headers, 52 + 2 * 32 =
  // 116 bytes, which are written last, once the offsets are known.
  std::vector<unsigned char> elf(textOffset, 0);
  for (const auto& in : code_) vorl::encode(in, elf);
  // Fills the gap from the end of the code to the page where the data starts, so that rodata lands
  // exactly at dataOffset.
  elf.resize(dataOffset, 0);
  elf.insert(elf.end(), rodata.begin(), rodata.end());
  elf.insert(elf.end(), vu.begin(), vu.end());

  // Symbols: the null symbol, then one function symbol per function.
  std::vector<unsigned char> strtab{0};
  std::vector<unsigned char> symtab(16, 0);
  for (const Function& f : functions_) {
    // Only the symbol's text is changed by symbolName; functionAddresses keeps the names used in
    // the source.
    const std::string name = symbolName(f.name, address(f.first));
    const std::size_t at = symtab.size();
    symtab.resize(at + 16, 0);
    // The name is appended further down, so the table's present size is the offset where it will
    // start. Offset 0 is the empty name of the null symbol.
    put32(symtab, at, static_cast<std::uint32_t>(strtab.size()));
    put32(symtab, at + 4, address(f.first));
    put32(symtab, at + 8, static_cast<std::uint32_t>(f.count * vorl::kInstructionSize));
    symtab[at + 12] = 0x10 | vorl::kSttFunc;  // global function
    put16(symtab, at + 14, 1);                // .text
    strtab.insert(strtab.end(), name.begin(), name.end());
    strtab.push_back(0);
  }
  // The order is shared with `sections` below, and positions are used as section numbers: 1 in
  // each function symbol, 5 as the symbol table's string table, 6 in the ELF header. A new section
  // in the middle shifts them all.
  const std::vector<std::string> names{"", ".text", ".rodata", vuSection, ".symtab", ".strtab", ".shstrtab"};
  std::vector<unsigned char> shstrtab;
  std::vector<std::uint32_t> nameAt;
  for (const auto& n : names) {
    nameAt.push_back(static_cast<std::uint32_t>(shstrtab.size()));
    shstrtab.insert(shstrtab.end(), n.begin(), n.end());
    shstrtab.push_back(0);
  }
  align(elf, 4);
  const auto symtabOffset = static_cast<std::uint32_t>(elf.size());
  elf.insert(elf.end(), symtab.begin(), symtab.end());
  const auto strtabOffset = static_cast<std::uint32_t>(elf.size());
  elf.insert(elf.end(), strtab.begin(), strtab.end());
  const auto shstrtabOffset = static_cast<std::uint32_t>(elf.size());
  elf.insert(elf.end(), shstrtab.begin(), shstrtab.end());
  align(elf, 4);
  const auto shoff = static_cast<std::uint32_t>(elf.size());

  struct Sec {
    std::uint32_t type, flags, addr, offset, size, link, info, align, entsize;
  };
  // For the symbol table, link 5 is .strtab, info 1 is the first symbol that is not local (only
  // the null symbol comes before it), and 16 is the size of an entry.
  const Sec sections[] = {
      {0, 0, 0, 0, 0, 0, 0, 0, 0},
      {vorl::kShtProgbits, vorl::kShfAlloc | vorl::kShfExec, kTextBase, textOffset, textSize, 0, 0, 8, 0},
      {vorl::kShtProgbits, vorl::kShfAlloc, dataAddr, dataOffset, static_cast<std::uint32_t>(rodata.size()),
       0, 0, 16, 0},
      {vorl::kShtProgbits, vorl::kShfAlloc, vuAddr, vuOffset, static_cast<std::uint32_t>(vu.size()), 0, 0, 16,
       0},
      {vorl::kShtSymtab, 0, 0, symtabOffset, static_cast<std::uint32_t>(symtab.size()), 5, 1, 4, 16},
      {vorl::kShtStrtab, 0, 0, strtabOffset, static_cast<std::uint32_t>(strtab.size()), 0, 0, 1, 0},
      {vorl::kShtStrtab, 0, 0, shstrtabOffset, static_cast<std::uint32_t>(shstrtab.size()), 0, 0, 1, 0},
  };
  // Each header is ten 32-bit fields, 40 bytes. Nothing is appended between taking shoff and this
  // loop, so header i lies at shoff + 40 * i.
  for (std::size_t i = 0; i < 7; ++i) {
    const Sec& s = sections[i];
    const std::size_t at = elf.size();
    elf.resize(at + 40, 0);
    const std::uint32_t fields[] = {nameAt[i], s.type, s.flags, s.addr,  s.offset,
                                    s.size,    s.link, s.info,  s.align, s.entsize};
    for (std::size_t k = 0; k < 10; ++k) put32(elf, at + 4 * k, fields[k]);
  }

  // ELF header and two loadable segments: the code, then the data.
  const unsigned char ident[16] = {0x7f, 'E', 'L', 'F', 1, 1, 1, 0};
  std::memcpy(elf.data(), ident, 16);
  put16(elf, 16, 2);  // executable
  put16(elf, 18, vorl::kEmMips);
  put32(elf, 20, 1);
  // Looked up by the source name, whatever symbolName made of it; at() throws if the program has
  // no main.
  put32(elf, 24, functionAddresses.at("main"));
  put32(elf, 28, 52);  // program headers
  put32(elf, 32, shoff);
  put32(elf, 36, 0x20924001);  // the console's processor flags
  // The sizes and counts: 52 bytes of ELF header, 2 program headers of 32, 7 section headers of
  // 40, and section 6 holding the section names. They must change together with the arrays and
  // loops around them.
  put16(elf, 40, 52);
  put16(elf, 42, 32);
  put16(elf, 44, 2);
  put16(elf, 46, 40);
  put16(elf, 48, 7);
  put16(elf, 50, 6);
  // Type 1 is a loadable segment; flags 5 mean read and execute, 4 read only. The second segment
  // covers the texts and the microprograms at once, as they lie next to each other.
  const std::uint32_t phdrs[2][8] = {
      {1, textOffset, kTextBase, kTextBase, textSize, textSize, 5, kPage},
      {1, dataOffset, dataAddr, dataAddr, static_cast<std::uint32_t>(rodata.size() + vu.size()),
       static_cast<std::uint32_t>(rodata.size() + vu.size()), 4, kPage},
  };
  // The program headers start right behind the ELF header: field 2 of the second one goes to 52 +
  // 32 + 8 = 92.
  for (int p = 0; p < 2; ++p)
    for (int k = 0; k < 8; ++k)
      put32(elf, 52 + 32 * static_cast<std::size_t>(p) + 4 * static_cast<std::size_t>(k), phdrs[p][k]);
  return elf;
}

// ---- the games ----

enum { r0, r1, r2, r3, r4, r5, r6, r7, r8, r9, r10, r11 };
using vorl::VuInstruction;

VuProgram vu(const std::string& name, std::vector<VuInstruction> code) { return {name, std::move(code)}; }

// A part of a game: `frames` frames, each running the microprograms and adding
// register `gain` to the score in r2; `button` held on any frame sets `flag`.
void part(Assembler& a, const std::string& name, const std::string& line, int frames,
          const std::vector<std::string>& programs, int gain, std::uint32_t button = 0, int flag = 0) {
  // Relies on main having set r0 to 0 and r8 to r11 to the game's constants. It overwrites r1 and
  // r7, and r3 and r4 too when a button is given, while r2 carries the score from part to part.
  a.function(name);
  a.print(line);
  // Counted down and tested only after the body, so `frames` must be at least 1: starting from 0,
  // the first test would see -1 and go on.
  a.li(r1, frames);
  a.label("loop");
  for (const auto& p : programs) a.vu1(p);
  // `gain` is a register number, not an amount. In ryn's title it is r8, holding 3, and the next
  // lines add (3 xor 11) >> 3 = 1, so a frame is worth 4 and the 20 frames 80.
  a.add(r2, r2, gain);
  a.xor_(r7, r8, r11);
  a.shr(r7, r7, 3);
  a.add(r2, r2, r7);
  // Without a button no pad instruction is emitted. With one, `flag` must be given too: its
  // default is r0, and setting that to 1 would spoil the comparisons with zero.
  if (button) {
    a.pad(r3);
    a.andi(r4, r3, static_cast<std::int32_t>(button));
    // Skips the li on frames where the button is up. Nothing here clears the flag again, so one
    // frame of holding is enough.
    a.beq(r4, r0, "next");
    a.li(flag, 1);
    a.label("next");
  }
  a.frame();
  a.addi(r1, r1, -1);
  a.bne(r1, r0, "loop");
  a.ret();
}

// main comes first and so lies at kTextBase; the parts follow in the order written. Stripped names
// are made from addresses, so adding, removing or moving code here changes the sub_ names and
// ryn.map.
Assembler ryn() {
  Assembler a;
  a.function("main");
  // r0 serves as the constant zero, r2 is the score, r5 and r6 are the flags for the two optional
  // parts, and r8 to r11 are constants the parts use as gains and in their mixing.
  a.li(r0, 0);
  a.li(r2, 0);
  a.li(r5, 0);
  a.li(r6, 0);
  a.li(r8, 3);
  a.li(r9, 5);
  a.li(r10, 7);
  a.li(r11, 11);
  a.print("ryn: Ryn and the Lantern Road - title screen");
  a.call("title");
  a.call("meadow");
  // The meadow part sets r5 if down was held; while it is still 0 the branch goes past the caves.
  // r6, set along the river, does the same for the tower.
  a.beq(r5, r0, "no_caves");
  a.call("caves");
  a.label("no_caves");
  a.call("river");
  a.beq(r6, r0, "no_tower");
  a.call("tower");
  a.label("no_tower");
  a.print("ryn: home at frame {frame} with score {r2}");
  a.halt();

  part(a, "title", "ryn: the lantern flickers on the title screen", 20, {"sky"}, r8);
  part(a, "meadow", "ryn: into the meadow (frame {frame}); hold down to look for a way below", 40,
       {"sky", "grass"}, r9, vorl::buttonDown, r5);
  part(a, "caves", "ryn: a path down into the caves (frame {frame})", 30, {"ember", "crystal"}, r10);
  part(a, "river", "ryn: along the river (frame {frame}); hold up to climb the tower", 30, {"sky", "water"},
       r9, vorl::buttonUp, r6);
  part(a, "tower", "ryn: up the lantern tower (frame {frame})", 20, {"lantern", "sky"}, r11);

  a.microprogram(vu("sky", {{vorl::vuSpl, 1, 0x37, 0x9e},
                            {vorl::vuMul, 2, 0, 1},
                            {vorl::vuRot, 2, 2, 7},
                            {vorl::vuXor, 0, 0, 2},
                            {vorl::vuSwz, 3, 0, 0x39},
                            {vorl::vuAdd, 0, 0, 3}}));
  a.microprogram(vu("grass", {{vorl::vuSpl, 1, 0x15, 0x03},
                              {vorl::vuAdd, 0, 0, 1},
                              {vorl::vuSwz, 2, 0, 0x1b},
                              {vorl::vuMax, 0, 0, 2},
                              {vorl::vuRot, 0, 0, 3}}));
  a.microprogram(vu("ember", {{vorl::vuSum, 1, 0, 0},
                              {vorl::vuXor, 0, 0, 1},
                              {vorl::vuSpl, 2, 0x05, 0x00},
                              {vorl::vuMul, 0, 0, 2},
                              {vorl::vuRot, 0, 0, 11}}));
  a.microprogram(vu("crystal", {{vorl::vuSwz, 1, 0, 0x4e},
                                {vorl::vuSub, 0, 0, 1},
                                {vorl::vuSpl, 2, 0xef, 0xbe},
                                {vorl::vuXor, 0, 0, 2},
                                {vorl::vuMax, 0, 0, 1}}));
  a.microprogram(vu(
      "water",
      {{vorl::vuRot, 1, 0, 13}, {vorl::vuAdd, 0, 0, 1}, {vorl::vuSwz, 2, 0, 0x93}, {vorl::vuXor, 0, 0, 2}}));
  a.microprogram(vu("lantern", {{vorl::vuSpl, 1, 0x01, 0x01},
                                {vorl::vuAdd, 2, 0, 1},
                                {vorl::vuMul, 0, 0, 2},
                                {vorl::vuSum, 3, 0, 0},
                                {vorl::vuXor, 0, 0, 3},
                                {vorl::vuRot, 0, 0, 17}}));
  return a;
}

// No part here takes a button, so each run goes the same way. The parts add 25 * 3, 25 * 7 and 15
// * 5, which makes 325 coins.
Assembler kop() {
  Assembler a;
  a.vuSection = ".vumicro";
  a.function("main");
  a.li(r0, 0);
  a.li(r2, 0);
  a.li(r8, 2);
  a.li(r9, 4);
  a.li(r10, 6);
  a.li(r11, 9);
  a.print("kop: Kop's Kiln - the workshop opens");
  a.call("kiln");
  a.call("glaze");
  a.call("market");
  a.print("kop: closing time at frame {frame}, {r2} coins");
  a.halt();
  part(a, "kiln", "kop: firing the kiln", 25, {"heat"}, r8);
  part(a, "glaze", "kop: glazing the pots", 25, {"heat", "glaze"}, r10);
  part(a, "market", "kop: selling at the market", 15, {"coins"}, r9);
  a.microprogram(vu("heat", {{vorl::vuSpl, 1, 0x21, 0x43},
                             {vorl::vuMul, 0, 0, 1},
                             {vorl::vuRot, 0, 0, 5},
                             {vorl::vuSwz, 2, 0, 0xe4},
                             {vorl::vuAdd, 0, 0, 2}}));
  a.microprogram(vu(
      "glaze",
      {{vorl::vuSwz, 1, 0, 0xb1}, {vorl::vuXor, 0, 0, 1}, {vorl::vuSum, 2, 0, 0}, {vorl::vuAdd, 0, 0, 2}}));
  a.microprogram(vu("coins", {{vorl::vuSpl, 1, 0x07, 0x00},
                              {vorl::vuMax, 0, 0, 1},
                              {vorl::vuRot, 0, 0, 9},
                              {vorl::vuSub, 0, 0, 1}}));
  return a;
}

// Vel and the Long Archive: a game the size of a real port's. Its archive has
// kWings wings of kRoomsPerWing rooms; each room is a small function of its
// own, so elfmill writes over a thousand files and the port compile takes
// minutes. Every room's constants come from a fixed sequence, so no two rooms
// compile to the same code and the boot program is the same bytes everywhere.
constexpr int kWings = 100, kRoomsPerWing = 140;

// `digits` is a minimum width filled with zeros: ("wing", 7, 3) gives "wing_007", and a longer
// number is not cut.
std::string numbered(const char* stem, int n, int digits) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s_%0*d", stem, digits, n);
  return buf;
}

// The seed is taken by reference and carries on into the next room, so a room's constants depend
// on all rooms before it. Adding a draw or changing the order changes the code of the later ones.
void room(Assembler& a, const std::string& name, std::uint32_t& seed) {
  const auto next = [&seed](std::uint32_t range) {
    // Unsigned arithmetic wraps by definition, so the sequence is the same everywhere. The lowest
    // eight bits are dropped because the low bits of such a generator repeat after short periods.
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % range;
  };
  a.function(name);
  // Two to five rounds. From vel's first seed, 33, the state becomes 1068833548; shifted by 8 that
  // is 4175131, whose remainder by 4 is 3, so room_00000 makes 5 rounds.
  a.li(r1, static_cast<std::int32_t>(2 + next(4)));
  a.label("loop");
  // Picks one of the registers r8 to r11 as the factor. Keep to one next() per statement: the
  // order in which a call's arguments are evaluated is not fixed, so two draws in one could swap
  // between compilers.
  a.mul(r7, r2, r8 + static_cast<int>(next(4)));
  a.xor_(r7, r7, r11);
  a.addi(r7, r7, static_cast<std::int32_t>(next(1u << 20)));
  a.shr(r7, r7, static_cast<int>(1 + next(7)));
  a.add(r2, r2, r7);
  // A mask of a single bit, 0 to 11. If that bit of the score is clear the subtraction is skipped,
  // so the path depends on the running value.
  a.andi(r4, r2, static_cast<std::int32_t>(1u << next(12)));
  a.beq(r4, r0, "even");
  a.sub(r2, r2, r9);
  a.label("even");
  a.xor_(r3, r2, r10);
  a.addi(r3, r3, static_cast<std::int32_t>(next(1u << 16)));
  a.shr(r3, r3, static_cast<int>(3 + next(9)));
  a.add(r2, r2, r3);
  a.addi(r1, r1, -1);
  a.bne(r1, r0, "loop");
  a.ret();
}

// Calls nest three deep: main calls the wings, and each wing calls its 140 rooms. With the gate,
// the vault and main itself that makes 14103 functions.
Assembler vel() {
  Assembler a;
  a.function("main");
  a.li(r0, 0);
  a.li(r2, 0);
  a.li(r8, 13);
  a.li(r9, 17);
  a.li(r10, 19);
  a.li(r11, 23);
  a.print("vel: Vel and the Long Archive - the doors open");
  a.call("gate");
  for (int w = 0; w < kWings; ++w) a.call(numbered("wing", w, 3));
  a.call("vault");
  a.print("vel: out of the archive at frame {frame} with score {r2}");
  a.halt();

  part(a, "gate", "vel: the gate of the archive (frame {frame})", 30, {"dawn", "dust"}, r9);
  // One sequence runs through the whole archive, so changing kWings only adds or removes rooms at
  // the end, while a change to kRoomsPerWing also moves rooms between wings.
  std::uint32_t seed = 33;
  for (int w = 0; w < kWings; ++w) {
    a.function(numbered("wing", w, 3));
    // Rooms are numbered across wings: wing_001 starts at room_00140, and the last room is
    // room_13999, which still fits five digits.
    for (int r = 0; r < kRoomsPerWing; ++r) a.call(numbered("room", w * kRoomsPerWing + r, 5));
    // The wing has to end before its rooms are emitted, since room() begins a new function and
    // later instructions count towards that one.
    a.ret();
    for (int r = 0; r < kRoomsPerWing; ++r) room(a, numbered("room", w * kRoomsPerWing + r, 5), seed);
  }
  part(a, "vault", "vel: down into the vault (frame {frame})", 30, {"dust", "lamp"}, r10);

  a.microprogram(vu("dawn", {{vorl::vuSpl, 1, 0x29, 0x5a},
                             {vorl::vuMul, 2, 0, 1},
                             {vorl::vuRot, 2, 2, 3},
                             {vorl::vuXor, 0, 0, 2},
                             {vorl::vuAdd, 0, 0, 1}}));
  a.microprogram(vu("dust", {{vorl::vuSwz, 1, 0, 0x6c},
                             {vorl::vuAdd, 0, 0, 1},
                             {vorl::vuSum, 2, 0, 0},
                             {vorl::vuXor, 0, 0, 2},
                             {vorl::vuRot, 0, 0, 7}}));
  a.microprogram(vu("lamp", {{vorl::vuSpl, 1, 0x11, 0x07},
                             {vorl::vuMax, 0, 0, 1},
                             {vorl::vuMul, 0, 0, 1},
                             {vorl::vuRot, 0, 0, 19}}));
  return a;
}

// ---- files ----

void write(const fs::path& path, const std::vector<unsigned char>& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Flushing here brings out errors that the stream's destructor would swallow. A file that could
  // not be opened fails the same test, as the stream is already in a failed state.
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

void write(const fs::path& path, const std::string& text) {
  write(path, std::vector<unsigned char>(text.begin(), text.end()));
}

// Level data: bytes from a fixed sequence, so a disc has more than its boot program.
std::vector<unsigned char> levelData(std::uint32_t seed, std::size_t size) {
  std::vector<unsigned char> out(size);
  for (auto& b : out) {
    // The same sequence as in room(), but with the top byte of each state as the output. From seed
    // 11 the first state is 1032213998, so MEADOW.DAT begins with 0x3d.
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<unsigned char>(seed >> 24);
  }
  return out;
}

// Archive data, written a piece at a time: too large to hold whole, and
// nothing reads it but the disc check and the extraction.
void writeArchiveData(const fs::path& path, std::uint32_t seed, std::size_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  constexpr std::size_t kPiece = 4u << 20;
  // Each 4 MiB piece starts from its own seed, one above the last, and min() shortens the final
  // piece where the size is no multiple. A 64 MiB file uses 16 seeds, so files whose seeds lie
  // 1000 apart share none.
  for (std::size_t done = 0; done < size; done += kPiece) {
    const auto piece = levelData(seed++, std::min(kPiece, size - done));
    out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
  }
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

// Eight hexadecimal digits, so a function at 0x00100200 becomes sub_00100200. main keeps its name.
std::string stripped(const std::string& name, std::uint32_t address) {
  if (name == "main") return name;
  char buf[32];
  std::snprintf(buf, sizeof buf, "sub_%08x", address);
  return buf;
}

std::string named(const std::string& name, std::uint32_t) { return name; }

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 3 && std::strcmp(argv[1], "--port") == 0) {
      const fs::path port = argv[2];
      Assembler r = ryn();
      // Called for its effect on functionAddresses; the returned bytes are not needed here. The
      // addresses do not depend on the naming function, as symbols are stored behind the code.
      r.link(stripped);
      std::string map =
          "# Names of ryn's functions, whose symbols the boot program only gives as addresses.\n";
      // The map is ordered by name, so the lines come out sorted by name rather than by address,
      // and the same on each run.
      for (const auto& [name, address] : r.functionAddresses) {
        char line[64];
        std::snprintf(line, sizeof line, "0x%08x %s\n", address, name.c_str());
        map += line;
      }
      write(port / "games/ryn/ryn.map", map);
      Assembler k = kop();
      k.link(named);
      std::string layout =
          "# Where kop's VU1 microprograms lie in its boot program.\nsection " + k.vuSection + "\n";
      // The offsets count from the start of the section named above, not of the file. heat was
      // added first and so gets 0x0, though coins and glaze are listed before it.
      for (const auto& [name, offset] : k.vuOffsets) {
        char line[64];
        std::snprintf(line, sizeof line, "program %s 0x%x\n", name.c_str(), offset);
        layout += line;
      }
      write(port / "games/kop/kop.layout", layout);
      return 0;
    }
    if (argc < 2) {
      std::fprintf(stderr, "usage: mkdisc OUT [GAME...] | mkdisc --port DIR\n");
      return 2;
    }
    const fs::path out = argv[1];
    // With only OUT given both pointers are equal and the list is empty, which then stands for all
    // three games.
    std::vector<std::string> games(argv + 2, argv + argc);
    if (games.empty()) games = {"ryn", "kop", "vel"};
    for (const std::string& game : games) {
      const std::string cnf = "VER = 1.00\nVMODE = NTSC\n";
      if (game == "ryn") {
        write(out / "ryn/SLUS_900.11", ryn().link(stripped));
        // The file named after cdrom0: must be the boot program written just above; a rename has
        // to touch both lines.
        write(out / "ryn/SYSTEM.CNF", "BOOT2 = cdrom0:\\SLUS_900.11;1\n" + cnf);
        write(out / "ryn/DATA/MEADOW.DAT", levelData(11, 96 * 1024));
        write(out / "ryn/DATA/RIVER.DAT", levelData(12, 64 * 1024));
      } else if (game == "kop") {
        write(out / "kop/SLUS_900.22", kop().link(named));
        write(out / "kop/SYSTEM.CNF", "BOOT2 = cdrom0:\\SLUS_900.22;1\n" + cnf);
        write(out / "kop/DATA/KILN.DAT", levelData(21, 48 * 1024));
      } else if (game == "vel") {
        write(out / "vel/SLUS_900.33", vel().link(named));
        write(out / "vel/SYSTEM.CNF", "BOOT2 = cdrom0:\\SLUS_900.33;1\n" + cnf);
        // 576 MiB in all, in files of 64 MiB, so the disc check and the extraction do real work.
        for (int i = 0; i < 9; ++i)
          writeArchiveData(out / ("vel/DATA/" + numbered("STACK", i, 1) + ".DAT"),
                           static_cast<std::uint32_t>(3300 + 1000 * i), std::size_t{64} << 20);
      } else {
        // Names are checked only as their turn comes, so games listed before an unknown one have
        // already been written.
        throw std::runtime_error("no game named " + game + " (ryn, kop, vel)");
      }
    }
    return 0;
  } catch (const std::exception& e) {
    // Failures thrown by linking or writing end up here with exit code 1, apart from the 2 for
    // wrong usage.
    std::fprintf(stderr, "mkdisc: %s\n", e.what());
    return 1;
  }
}
