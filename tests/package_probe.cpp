// A runner for the package test on Windows: it imports a DLL that only the
// compilers' folder holds, and has the size of a built game.
#include <array>
#include <cstdio>

extern "C" __declspec(dllimport) const char* packageProbeGreeting();

// A built game is at least 1 MiB; external, so that it stays in the program.
extern const std::array<unsigned char, 1100000> ballast;
const std::array<unsigned char, 1100000> ballast = {1};

int main() {
  std::puts(packageProbeGreeting());
  return ballast[0] == 1 ? 0 : 2;
}
