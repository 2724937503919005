// tool_helper: a program that plays any tool in the tests (a compiler, CMake,
// the disc tool, the game).
//
// What it does comes from a script, taken from the first of:
//   1. a file beside the program named like it, with ".script" in place of
//      ".exe" (so a copy installed as build/vorlRuntime/vu1_recomp.exe reads
//      build/vorlRuntime/vu1_recomp.script); its arguments are all of argv;
//   2. "--script TEXT" as the first two arguments; the arguments are the rest.
// A process started by "spawn" gets "--spawned TEXT" in their place, which
// goes before the file, so that a copy with a control file can start a
// grandchild that does something else.
// Without a script it exits 0 and prints nothing.
//
// A script is one command a line; a blank line or one starting with "#" is
// skipped. In every operand, $0 is the program's path, $1..$9 its arguments,
// $$ a dollar sign, and \n \r \t \\ \xHH the usual bytes.
//   out TEXT          write TEXT to standard output (no line feed added)
//   err TEXT          write TEXT to standard error
//   line TEXT         write TEXT and a line feed to standard output
//   lines N WIDTH     write N lines of WIDTH bytes each, line feed included
//   bulk N            write N bytes "x" and no line feed
//   sleep MS          sleep MS milliseconds
//   exit CODE         end with CODE at once (decimal, or hex after 0x)
//   args FILE         append the arguments to FILE: one hex-encoded argument a
//                     line, then a line "--" (see tests/support.h)
//   cwd FILE          write the current folder to FILE
//   env FILE          write the environment to FILE, one entry a line
//   envs FILE         append the environment to FILE like "args" does its
//                     arguments: one hex-encoded entry a line, then "--"
//   ifenv NAME CMD    run the command CMD (the rest of the line) only when
//                     NAME is in the environment; ifnoenv only when it is not
//   when A B CMD      run CMD only when A and B expand to the same text
//   ifexists PATH CMD run CMD only when something exists at PATH (one word)
//   pid FILE          write the process id to FILE
//   write FILE TEXT   create FILE (and its folders) holding TEXT
//   copy FROM TO      copy the file FROM (one word) to TO (the rest of the
//                     line), making TO's folders (a build that links a program)
//   mkdir DIR         create DIR and its parents
//   exists PATH CODE  end with CODE when nothing exists at PATH
//   spawn FILE SCRIPT start this program again with "--spawned SCRIPT" without
//                     waiting; its id goes to FILE (the rest of the line is
//                     the script, with ";" standing for line breaks)
//   forever           sleep until killed
//   await FILE        wait until something exists at FILE (a test's go-ahead)
//   stdin FILE        write everything read from standard input to FILE
//   sigstate FILE     write "blocked N N ..." and "ignored N N ..." lines:
//                     the signals blocked and ignored (POSIX; empty lists on
//                     Windows)
//   exedir FILE       write the folder that holds this program to FILE
//   stamps N MS       write N lines "stamp T", T the steady clock's nanoseconds
//                     at the time of writing, MS milliseconds apart
//   setsid            leave the process group for a session of its own (POSIX)
//   setpgid           leave the process group for one of its own, in the same
//                     session, as Ninja does for every command it runs (POSIX)
//   raise SIGNAL      raise the signal numbered SIGNAL (POSIX)
//   close             close standard output and error (a tool that goes on
//                     without them)
//   replacecrash FILE TEXT  replace FILE's text with TEXT the way vorl_build
//                     writes its markers, and end (status 42) between the
//                     flush of the new text and the rename: a crash there
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/executables.h"
#include "platform/files.h"
#include "platform/text.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/utf16_win32.h"
#else
#include <signal.h>
#include <spawn.h>
#include <unistd.h>
extern char** environ;
#endif

namespace fs = std::filesystem;

namespace {

std::string selfPath(const std::string& argv0) {
#ifdef _WIN32
  (void)argv0;
  wchar_t buffer[32768];
  const DWORD n = GetModuleFileNameW(nullptr, buffer, 32768);
  return platform::narrow(std::wstring_view(buffer, n));
#else
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? argv0 : platform::toUtf8(p);
#endif
}

long processId() {
#ifdef _WIN32
  return static_cast<long>(GetCurrentProcessId());
#else
  return static_cast<long>(getpid());
#endif
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string expand(const std::string& text, const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '$' && i + 1 < text.size()) {
      char d = text[i + 1];
      if (d == '$') {
        out += '$';
        ++i;
        continue;
      }
      if (d >= '0' && d <= '9') {
        std::size_t n = static_cast<std::size_t>(d - '0');
        if (n < args.size()) out += args[n];
        ++i;
        continue;
      }
    }
    if (c == '\\' && i + 1 < text.size()) {
      char d = text[i + 1];
      if (d == 'n')
        out += '\n';
      else if (d == 'r')
        out += '\r';
      else if (d == 't')
        out += '\t';
      else if (d == '\\')
        out += '\\';
      else if (d == 'x' && i + 3 < text.size() && hexValue(text[i + 2]) >= 0 && hexValue(text[i + 3]) >= 0) {
        out += static_cast<char>(hexValue(text[i + 2]) * 16 + hexValue(text[i + 3]));
        i += 2;
      } else {
        out += c;
        continue;
      }
      ++i;
      continue;
    }
    out += c;
  }
  return out;
}

void writeText(const std::string& path, const std::string& text, bool append) {
  std::error_code ec;
  fs::path parent = platform::toPath(path).parent_path();
  if (!parent.empty()) fs::create_directories(parent, ec);
  std::ofstream out(platform::toPath(path), std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out << text;
}

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

void writeAll(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

long spawnSelf(const std::string& self, const std::string& script) {
#ifdef _WIN32
  // Started with every inheritable handle, so that it holds the tool's output
  // pipe open as a real tool's leftover would.
  std::string line = "\"" + self + "\" --spawned \"";
  for (char c : script) {
    if (c == '"') line += '\\';
    line += c;
  }
  line += "\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring buffer = platform::widen(line);
  if (!CreateProcessW(nullptr, buffer.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
    return -1;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<long>(pi.dwProcessId);
#else
  std::string a0 = self, a1 = "--spawned", a2 = script;
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  return static_cast<long>(pid);
#endif
}

std::vector<std::string> environmentEntries() {
  std::vector<std::string> entries;
#ifdef _WIN32
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* p = block; p && *p; p += std::wcslen(p) + 1) entries.push_back(platform::narrow(p));
  if (block) FreeEnvironmentStringsW(block);
#else
  for (char** e = environ; *e; ++e) entries.emplace_back(*e);
#endif
  return entries;
}

bool inEnvironment(const std::string& name) {
  for (const std::string& entry : environmentEntries())
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=')
      return true;
  return false;
}

std::string signalState() {
  std::string blocked = "blocked", ignored = "ignored";
#ifndef _WIN32
  sigset_t mask;
  sigemptyset(&mask);
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sigismember(&mask, signal) == 1) blocked += " " + std::to_string(signal);
    struct sigaction action {};
    if (sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN)
      ignored += " " + std::to_string(signal);
  }
#endif
  return blocked + "\n" + ignored + "\n";
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string current;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) lines.push_back(current);
  return lines;
}

// What runCommands gives when the script ran to its end without "exit".
constexpr int kGoOn = -100000;

int runCommands(const std::string& self, const std::string& script, const std::vector<std::string>& args) {
  for (std::string line : splitLines(script)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::size_t space = line.find(' ');
    std::string command = line.substr(0, space);
    std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
    std::string first = rest.substr(0, rest.find(' '));
    std::string second =
        rest.find(' ') == std::string::npos ? std::string() : rest.substr(rest.find(' ') + 1);

    if (command == "out") {
      writeAll(stdout, expand(rest, args));
    } else if (command == "err") {
      writeAll(stderr, expand(rest, args));
    } else if (command == "line") {
      writeAll(stdout, expand(rest, args) + "\n");
    } else if (command == "lines") {
      long count = std::atol(first.c_str());
      long width = std::atol(second.c_str());
      std::string one(static_cast<std::size_t>(width > 1 ? width - 1 : 0), 'x');
      one += '\n';
      // Lines go out 256 at a time, unless they are so few (or long) that
      // one at a time does.
      std::string block;
      if (count >= 256)
        for (int i = 0; i < 256; ++i) block += one;
      long done = 0;
      for (; done + 256 <= count; done += 256) std::fwrite(block.data(), 1, block.size(), stdout);
      for (; done < count; ++done) std::fwrite(one.data(), 1, one.size(), stdout);
      std::fflush(stdout);
    } else if (command == "bulk") {
      const std::string block(64 * 1024, 'x');
      for (long long left = std::atoll(rest.c_str()); left > 0;) {
        const std::size_t size = left < 65536 ? static_cast<std::size_t>(left) : block.size();
        if (std::fwrite(block.data(), 1, size, stdout) != size) break;
        left -= static_cast<long long>(size);
      }
      std::fflush(stdout);
    } else if (command == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(rest.c_str())));
    } else if (command == "exit") {
      std::fflush(stdout);
      // Decimal or 0x hex; a code of 32 bits such as a Windows crash's
      // 0xC0000005 keeps its bits.
      return static_cast<int>(static_cast<std::uint32_t>(std::strtoll(rest.c_str(), nullptr, 0)));
    } else if (command == "args") {
      std::string record;
      for (std::size_t i = 1; i < args.size(); ++i) record += hex(args[i]) + "\n";
      writeText(expand(rest, args), record + "--\n", true);
    } else if (command == "cwd") {
      std::error_code ec;
      writeText(expand(rest, args), platform::toUtf8(fs::current_path(ec)), false);
    } else if (command == "env") {
      std::string text;
      for (const std::string& entry : environmentEntries()) text += entry + "\n";
      writeText(expand(rest, args), text, false);
    } else if (command == "envs") {
      std::string record;
      for (const std::string& entry : environmentEntries()) record += hex(entry) + "\n";
      writeText(expand(rest, args), record + "--\n", true);
    } else if (command == "ifenv" || command == "ifnoenv") {
      if (inEnvironment(first) == (command == "ifenv")) {
        const int code = runCommands(self, second, args);
        if (code != kGoOn) return code;
      }
    } else if (command == "when") {
      const std::size_t gap = second.find(' ');
      const std::string other = second.substr(0, gap);
      if (expand(first, args) == expand(other, args) && gap != std::string::npos) {
        const int code = runCommands(self, second.substr(gap + 1), args);
        if (code != kGoOn) return code;
      }
    } else if (command == "ifexists") {
      std::error_code ec;
      if (fs::exists(platform::toPath(expand(first, args)), ec)) {
        const int code = runCommands(self, second, args);
        if (code != kGoOn) return code;
      }
    } else if (command == "replacecrash") {
      platform::replaceFile(platform::toPath(expand(first, args)), expand(second, args),
                            [] { std::_Exit(42); });
      return 1;
    } else if (command == "pid") {
      writeText(expand(rest, args), std::to_string(processId()), false);
    } else if (command == "write") {
      writeText(expand(first, args), expand(second, args), false);
    } else if (command == "copy") {
      std::error_code ec;
      const fs::path to = platform::toPath(expand(second, args));
      fs::create_directories(to.parent_path(), ec);
      fs::copy_file(platform::toPath(expand(first, args)), to, fs::copy_options::overwrite_existing, ec);
    } else if (command == "mkdir") {
      std::error_code ec;
      fs::create_directories(platform::toPath(expand(rest, args)), ec);
    } else if (command == "exists") {
      std::error_code ec;
      if (!fs::exists(platform::toPath(expand(first, args)), ec)) return std::atoi(second.c_str());
    } else if (command == "spawn") {
      std::string child = second;
      for (char& c : child)
        if (c == ';') c = '\n';
      long pid = spawnSelf(self, child);
      writeText(expand(first, args), std::to_string(pid), false);
    } else if (command == "forever") {
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    } else if (command == "await") {
      std::error_code ec;
      while (!fs::exists(platform::toPath(expand(rest, args)), ec))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else if (command == "stdin") {
      std::string input;
      char buffer[4096];
      for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;) input.append(buffer, n);
      writeText(expand(rest, args), input, false);
    } else if (command == "sigstate") {
      writeText(expand(rest, args), signalState(), false);
    } else if (command == "exedir") {
      writeText(expand(rest, args), platform::executableDirectory(), false);
    } else if (command == "stamps") {
      const long count = std::atol(first.c_str());
      const long pause = std::atol(second.c_str());
      for (long i = 0; i < count; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        writeAll(stdout, "stamp " + std::to_string(std::chrono::nanoseconds(now).count()) + "\n");
      }
    } else if (command == "setsid") {
#ifndef _WIN32
      setsid();
#endif
    } else if (command == "setpgid") {
#ifndef _WIN32
      setpgid(0, 0);
#endif
    } else if (command == "raise") {
#ifndef _WIN32
      std::fflush(stdout);
      ::raise(std::atoi(rest.c_str()));
#endif
    } else if (command == "close") {
      std::fclose(stdout);
      std::fclose(stderr);
    } else {
      std::fprintf(stderr, "tool_helper: unknown command %s\n", command.c_str());
      return 99;
    }
  }
  return kGoOn;
}

int runScript(const std::string& self, const std::string& script, const std::vector<std::string>& args) {
  const int code = runCommands(self, script, args);
  return code == kGoOn ? 0 : code;
}

}  // namespace

// The helper stands in for a built game too, which is at least 1 MiB
// whatever the build type; external, so that it stays in the program.
extern const std::array<unsigned char, 1100000> gameSizedBallast;
const std::array<unsigned char, 1100000> gameSizedBallast = {1};

int main(int argc, char** argv) {
  if (gameSizedBallast[0] != 1) return 99;
  std::vector<std::string> args = platform::commandLineArguments(argc, argv);
  const std::string self = selfPath(args.empty() ? std::string("tool_helper") : args[0]);
  if (args.empty()) args.emplace_back();
  args[0] = self;

  if (args.size() >= 3 && args[1] == "--spawned") {
    std::string script = args[2];
    args.erase(args.begin() + 1, args.begin() + 3);
    return runScript(self, script, args);
  }
  fs::path scriptFile = platform::toPath(self);
  scriptFile.replace_extension(".script");
  std::error_code ec;
  if (fs::is_regular_file(scriptFile, ec)) {
    std::ifstream in(scriptFile, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return runScript(self, text.str(), args);
  }
  if (args.size() >= 3 && args[1] == "--script") {
    std::string script = args[2];
    args.erase(args.begin() + 1, args.begin() + 3);
    return runScript(self, script, args);
  }
  return 0;
}
