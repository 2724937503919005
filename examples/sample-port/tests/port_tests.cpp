// The port's own checks of its machine: instructions survive encoding, and a
// microprogram reader refuses what is not one.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vorl/isa.h"

namespace {

// Runs its checks in order through expect, which prints a failed check and counts it here without
// stopping, so later checks still run and the count sets the exit status. One hand-built program
// image is parsed, run and finally cut short.
int failures = 0;

void expect(bool ok, const char* what) {
  if (!ok) {
    std::printf("FAILED: %s\n", what);
    ++failures;
  }
}

// Lays out the header by hand: the tag at 0, the name from 4, the instruction count in the byte at
// 20, then four bytes per instruction. A name must stay within 16 characters, or the count
// overwrites part of it.
std::vector<unsigned char> program(const char* name, std::vector<vorl::VuInstruction> code) {
  std::vector<unsigned char> out(vorl::kVuHeaderSize, 0);
  std::memcpy(out.data(), "VU1P", 4);
  std::memcpy(out.data() + 4, name, std::strlen(name));
  out[20] = static_cast<unsigned char>(code.size());
  for (const auto& in : code) out.insert(out.end(), {in.op, in.d, in.a, in.b});
  return out;
}

}  // namespace

int main() {
  std::vector<unsigned char> bytes;
  vorl::encode({vorl::opAddi, 3, 4, 0, -7}, bytes);
  const auto in = vorl::decode(bytes.data());
  expect(bytes.size() == vorl::kInstructionSize && in.op == vorl::opAddi && in.a == 3 && in.b == 4 &&
             in.imm == -7,
         "an instruction decodes as it was encoded");

  vorl::Microprogram m;
  std::string error;
  const auto good = program("sky", {{vorl::vuSpl, 1, 2, 0}, {vorl::vuAdd, 0, 0, 1}});
  expect(vorl::parseMicroprogram(good.data(), good.size(), m, error) && m.name == "sky" && m.code.size() == 2,
         "a microprogram reads back");
  // With 2 in register 1, the add turns lane 0 from 1 into 3 and lane 3 from 4 into 6.
  vorl::VuRegs v = {{1, 2, 3, 4}};
  vorl::runMicroprogram(m, v);
  expect(v[0][0] == 3 && v[0][3] == 6, "a microprogram adds");

  const auto badName = program("Sky!", {{vorl::vuAdd, 0, 0, 1}});
  expect(!vorl::parseMicroprogram(badName.data(), badName.size(), m, error),
         "a name outside a-z0-9_ is refused");
  const auto badRegister = program("sky", {{vorl::vuAdd, 9, 0, 1}});
  expect(!vorl::parseMicroprogram(badRegister.data(), badRegister.size(), m, error),
         "a ninth register is refused");
  // The header still counts two instructions, but the last has only three of its four bytes.
  expect(!vorl::parseMicroprogram(good.data(), good.size() - 1, m, error), "a cut program is refused");

  std::printf("%d failed\n", failures);
  return failures ? 1 : 0;
}
