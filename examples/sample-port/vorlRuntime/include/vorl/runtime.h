// What the translated game code calls: the runner's side of each instruction
// that is more than arithmetic.
#pragma once

#include <cstdint>

namespace vorl {

struct Cpu {
  std::uint32_t r[16] = {};
  std::uint64_t backJumps = 0;  // a game that loops without drawing a frame is stuck
};

void print(Cpu& cpu, std::uint32_t address);
std::uint32_t pad(Cpu& cpu);
void frame(Cpu& cpu);
void vu1(Cpu& cpu, std::uint32_t address);
[[noreturn]] void halt(Cpu& cpu);
void backJump(Cpu& cpu);

}  // namespace vorl
