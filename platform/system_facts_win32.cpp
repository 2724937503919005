#include <windows.h>

#include <string>
#include <thread>

#include "platform/system_facts.h"

namespace platform {

namespace {

// GetVersionEx answers as the manifest allows; ntdll's RtlGetVersion tells
// the system's own numbers.
std::string windowsVersion() {
  using GetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return "Windows";
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  std::string text = "Windows";
  if (const auto get =
          reinterpret_cast<GetVersion>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
      get != nullptr && get(&info) == 0)
    text += " " + std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + "." +
            std::to_string(info.dwBuildNumber);
  // Wine says so, which matters for every report made under it.
  using WineVersion = const char*(__cdecl*)();
  if (const auto wine =
          reinterpret_cast<WineVersion>(reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")));
      wine != nullptr)
    text += std::string(" (Wine ") + wine() + ")";
  return text;
}

}  // namespace

SystemFacts systemFacts() {
  SystemFacts facts;
  facts.system = windowsVersion();
  facts.processors = std::thread::hardware_concurrency();
  MEMORYSTATUSEX memory{};
  memory.dwLength = sizeof memory;
  if (GlobalMemoryStatusEx(&memory)) facts.memoryBytes = memory.ullTotalPhys;
  return facts;
}

}  // namespace platform
