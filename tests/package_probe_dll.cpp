// A DLL for the package test on Windows: the program that imports it cannot
// start without it, as a runner linked against the compiler's runtime DLLs.
extern "C" __declspec(dllexport) const char* packageProbeGreeting();

extern "C" __declspec(dllexport) const char* packageProbeGreeting() {
  return "the DLL beside the program answered";
}
