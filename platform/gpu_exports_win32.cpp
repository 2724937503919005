// Asks the NVIDIA and AMD drivers of a machine with two graphics processors to
// run this program on the more powerful one. The drivers look for these two
// names among the program's exports, so they live in the program itself.
#include <cstdint>

extern "C" {
__declspec(dllexport) extern const std::uint32_t NvOptimusEnablement = 1;
__declspec(dllexport) extern const std::uint32_t AmdPowerXpressRequestHighPerformance = 1;
}
