// The sample game's machine: a small register machine of this port's own in
// place of the console's processor, and the VU1 microprograms it hands to its
// vector unit. Shared by the disc maker, the recompiler, the VU1 compiler and
// the runner, so that all four read the same bytes the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vorl {

// Every instruction is 8 bytes: opcode, three register fields, then a signed
// 32-bit immediate, little-endian.
constexpr std::size_t kInstructionSize = 8;
constexpr unsigned kRegisterCount = 16;

enum Op : std::uint8_t {
  opNop = 0x00,
  opLi = 0x01,     // r[a] = imm
  opAdd = 0x02,    // r[a] = r[b] + r[c]
  opSub = 0x03,    // r[a] = r[b] - r[c]
  opMul = 0x04,    // r[a] = r[b] * r[c]
  opAddi = 0x05,   // r[a] = r[b] + imm
  opXor = 0x06,    // r[a] = r[b] ^ r[c]
  opShr = 0x07,    // r[a] = r[b] >> (imm & 31)
  opAndi = 0x08,   // r[a] = r[b] & imm
  opBeq = 0x10,    // if r[a] == r[b] go to imm
  opBne = 0x11,    // if r[a] != r[b] go to imm
  opBlt = 0x12,    // if (signed) r[a] < r[b] go to imm
  opJmp = 0x13,    // go to imm
  opCall = 0x14,   // call the function at imm
  opRet = 0x15,    // return
  opPad = 0x20,    // r[a] = the buttons held this frame
  opFrame = 0x21,  // the frame is drawn; the next one begins
  opPrint = 0x22,  // print the text at imm ({rN} is r[N] in decimal)
  opVu1 = 0x23,    // run the microprogram at imm on r[8..11]
  opHalt = 0x24,   // the game ends
};

// Pad buttons, one bit each.
enum Button : std::uint32_t {
  buttonStart = 1,
  buttonA = 2,
  buttonB = 4,
  buttonUp = 8,
  buttonDown = 16,
  buttonLeft = 32,
  buttonRight = 64,
  buttonSelect = 128,
};

struct Instruction {
  std::uint8_t op = 0, a = 0, b = 0, c = 0;
  std::int32_t imm = 0;
};

inline std::uint32_t readLe32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

inline std::uint16_t readLe16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

inline Instruction decode(const unsigned char* p) {
  return {p[0], p[1], p[2], p[3], static_cast<std::int32_t>(readLe32(p + 4))};
}

inline void encode(const Instruction& in, std::vector<unsigned char>& out) {
  out.push_back(in.op);
  out.push_back(in.a);
  out.push_back(in.b);
  out.push_back(in.c);
  const auto imm = static_cast<std::uint32_t>(in.imm);
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<unsigned char>(imm >> shift));
}

// FNV-1a, 64 bits: how the runner tells a microprogram it meets from one that
// was compiled into it under the same name, and the runner's ELF from another.
inline std::uint64_t fnv1a(const unsigned char* data, std::size_t size) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 0x100000001b3ULL;
  return h;
}

// ---- VU1 microprograms ----
//
// In memory (and in a recording "vu1_learn_<name>.bin"): "VU1P", the name in
// 16 bytes padded with zeros, the instruction count (16 bits), two zero bytes,
// then 4 bytes per instruction: opcode, d, a, b. Eight registers of four
// 32-bit lanes; v0 holds r8..r11 on entry and goes back to them at the end.

constexpr std::size_t kVuHeaderSize = 24;
constexpr std::size_t kVuNameSize = 16;
constexpr unsigned kVuRegisterCount = 8;
constexpr std::size_t kVuMaxInstructions = 256;

enum VuOp : std::uint8_t {
  vuAdd = 0x01,  // v[d] = v[a] + v[b]
  vuSub = 0x02,  // v[d] = v[a] - v[b]
  vuMul = 0x03,  // v[d] = v[a] * v[b]
  vuXor = 0x04,  // v[d] = v[a] ^ v[b]
  vuSwz = 0x05,  // v[d].lane i = v[a].lane ((b >> 2i) & 3)
  vuRot = 0x06,  // v[d] = v[a] rotated left by b & 31
  vuSpl = 0x07,  // every lane of v[d] = a | b << 8
  vuMax = 0x08,  // v[d] = max(v[a], v[b]) per lane, unsigned
  vuSum = 0x09,  // every lane of v[d] = the sum of v[a]'s lanes
};

using VuRegs = std::uint32_t[kVuRegisterCount][4];

struct VuInstruction {
  std::uint8_t op = 0, d = 0, a = 0, b = 0;
};

struct Microprogram {
  std::string name;
  std::vector<VuInstruction> code;
  std::uint64_t hash = 0;  // of every byte: header and code
  std::size_t size = 0;    // bytes, header included
};

// A name is what file names and C++ identifiers are made of, so only lower-case
// letters, digits and '_' pass.
inline bool validVuName(const std::string& name) {
  if (name.empty() || name.size() >= kVuNameSize) return false;
  for (char ch : name)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_')) return false;
  return true;
}

// Reads one microprogram from `size` bytes at `p`. On failure returns false
// and says why in `error`.
inline bool parseMicroprogram(const unsigned char* p, std::size_t size, Microprogram& out,
                              std::string& error) {
  if (size < kVuHeaderSize || p[0] != 'V' || p[1] != 'U' || p[2] != '1' || p[3] != 'P') {
    error = "no microprogram header";
    return false;
  }
  std::string name(reinterpret_cast<const char*>(p + 4), kVuNameSize);
  name.resize(name.find('\0') == std::string::npos ? name.size() : name.find('\0'));
  if (!validVuName(name)) {
    error = "the microprogram's name is not made of a-z, 0-9 and _";
    return false;
  }
  const std::size_t count = readLe16(p + 20);
  if (count == 0 || count > kVuMaxInstructions || readLe16(p + 22) != 0) {
    error = "microprogram " + name + " has a broken header";
    return false;
  }
  if (size < kVuHeaderSize + 4 * count) {
    error = "microprogram " + name + " is cut short";
    return false;
  }
  out.name = name;
  out.code.clear();
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned char* q = p + kVuHeaderSize + 4 * i;
    VuInstruction in{q[0], q[1], q[2], q[3]};
    const bool known = in.op >= vuAdd && in.op <= vuSum;
    const bool regsOk =
        in.d < kVuRegisterCount && (in.op == vuSpl || in.a < kVuRegisterCount) &&
        (in.op == vuSpl || in.op == vuSwz || in.op == vuRot || in.op == vuSum || in.b < kVuRegisterCount);
    if (!known || !regsOk) {
      error = "microprogram " + name + " has an unknown instruction at " + std::to_string(i);
      return false;
    }
    out.code.push_back(in);
  }
  out.size = kVuHeaderSize + 4 * count;
  out.hash = fnv1a(p, out.size);
  return true;
}

// The reference meaning of each instruction: the runner interprets with it and
// the VU1 compiler's output must agree with it lane for lane.
inline void runMicroprogram(const Microprogram& program, VuRegs& v) {
  for (const VuInstruction& in : program.code) {
    std::uint32_t r[4];
    for (int i = 0; i < 4; ++i) {
      const std::uint32_t x = v[in.a % kVuRegisterCount][i];
      const std::uint32_t y = v[in.b % kVuRegisterCount][i];
      switch (in.op) {
        case vuAdd:
          r[i] = x + y;
          break;
        case vuSub:
          r[i] = x - y;
          break;
        case vuMul:
          r[i] = x * y;
          break;
        case vuXor:
          r[i] = x ^ y;
          break;
        case vuSwz:
          r[i] = v[in.a][(in.b >> (2 * i)) & 3];
          break;
        case vuRot: {
          const unsigned k = in.b & 31u;
          r[i] = k ? (x << k | x >> (32 - k)) : x;
          break;
        }
        case vuSpl:
          r[i] = std::uint32_t(in.a) | std::uint32_t(in.b) << 8;
          break;
        case vuMax:
          r[i] = x > y ? x : y;
          break;
        case vuSum:
          r[i] = v[in.a][0] + v[in.a][1] + v[in.a][2] + v[in.a][3];
          break;
        default:
          r[i] = x;
          break;
      }
    }
    for (int i = 0; i < 4; ++i) v[in.d][i] = r[i];
  }
}

// One compiled microprogram, as the registry "vu1_programs.cpp" lists them.
struct VuCompiled {
  const char* name;
  std::uint64_t hash;
  void (*run)(VuRegs&);
};

}  // namespace vorl

// The registry linked into the runner: the VU1 compiler's, or an empty one.
extern const vorl::VuCompiled* const vorl_vu1_table;
extern const std::size_t vorl_vu1_count;
