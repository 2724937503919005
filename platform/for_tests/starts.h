// Starts written on Process that no product code makes; the tests and the
// benchmarks use them.
#pragma once

#include <string>
#include <vector>

namespace platform {

// runAndWait of process.h with both outcomes in one int: the exit code, or -1
// when the program could not be started (so would a Windows code of
// 0x80000000 or more, such as a crash's).
int runAndWait(const std::string& program, const std::vector<std::string>& arguments);

// Starts `name --version` directly (no command interpreter in between) with
// its output discarded; true when it ran and exited with status 0.
bool commandExists(const std::string& name);

// Starts a program without waiting for it. False, with nothing run, when the
// program is empty or any item holds a double quote.
bool runDetached(const std::string& program, const std::vector<std::string>& arguments);
bool runScriptDetached(const std::string& script);
bool runInWindow(const std::string& command, bool elevated);

}  // namespace platform
