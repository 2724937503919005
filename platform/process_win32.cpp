// Process over Win32: every child starts through CreateProcessW; text
// crosses to UTF-16 at this edge.
//
// A job child starts suspended, joins a job object that kills what it holds
// when closed, and only then runs, so that nothing it starts escapes the job.
// A child whose job cannot be joined (a system that refuses nested jobs) runs
// without one and is ended alone. Each child inherits exactly the handles it
// is given, never one that another thread is about to give its own child.
// Output comes through one anonymous pipe, peeked before each read so that
// the reader never blocks on an empty pipe.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>
#include <utility>

#include "platform/handle_win32.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/utf16_win32.h"

namespace platform {

namespace {

// The inherited environment with the extra entries merged in, as a block of
// UTF-16 entries.
std::wstring environmentBlock(const std::vector<std::string>& extraEnv) {
  std::wstring block;
  for (const std::string& entry : mergeEnvironment(environmentEntries(), extraEnv, true)) {
    block += widen(entry);
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// A start-up attribute list that limits inheritance to the given handles.
class InheritOnly {
 public:
  explicit InheritOnly(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
      list_ = nullptr;
      return;
    }
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      DeleteProcThreadAttributeList(list_);
      list_ = nullptr;
    }
  }
  ~InheritOnly() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }
  InheritOnly(const InheritOnly&) = delete;
  InheritOnly& operator=(const InheritOnly&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

HANDLE openNul(DWORD access, SECURITY_ATTRIBUTES* attributes) {
  return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, attributes, OPEN_EXISTING, 0,
                     nullptr);
}

constexpr DWORD peekPause = 50;
// The reader pauses whenever it has caught up with the tool; with the system's
// default pipe (a few KiB) a tool that prints a lot then waits out most pauses
// on a full pipe, and its output crawls at some 250 KB/s. A 1 MiB pipe lets it
// write on through them.
constexpr DWORD pipeSize = 1 << 20;
constexpr std::size_t readLimit = 4096;
constexpr int startAttempts = 3;

// CreateProcessW takes the program's path from a command line only up to
// MAX_PATH, and a working folder only up to MAX_PATH with its final
// backslash and null, whatever the system's long paths setting.
constexpr std::size_t programPathLimit = MAX_PATH - 1;
constexpr std::size_t workDirLimit = MAX_PATH - 2;

// The 8.3 form of an existing path, the documented way to name a long one
// where only MAX_PATH fits; empty when there is none, and the long path
// itself where its volume keeps no 8.3 names.
std::wstring shortForm(const std::wstring& path) {
  const std::wstring extended = extendedLengthPath(path);
  const DWORD size = GetShortPathNameW(extended.c_str(), nullptr, 0);
  if (size == 0) return {};
  std::wstring out(size, L'\0');
  const DWORD length = GetShortPathNameW(extended.c_str(), out.data(), size);
  if (length == 0 || length >= size) return {};
  out.resize(length);
  return ordinaryPath(out);
}

bool exists(const std::wstring& path) {
  return GetFileAttributesW(extendedLengthPath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// `path` itself when it fits in `limit`, else its short form when that fits;
// empty when neither does.
std::wstring fitting(const std::wstring& path, std::size_t limit) {
  if (path.size() <= limit) return path;
  std::wstring shorter = shortForm(path);
  return shorter.size() <= limit ? shorter : std::wstring();
}

}  // namespace

struct Process::State {
  bool started = false;
  bool reaped = false;
  bool detached = false;
  int failureCode = -1;
  std::string failureMessage;
  DWORD pid = 0;
  Handle process;
  Handle job;
  Handle output;
  std::atomic<bool> finished{false};

  void fail(const std::string& program, DWORD error) {
    failureCode = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? 127 : 126;
    failureMessage = "could not start " + program + " (Windows error " + std::to_string(error) + ")";
  }
  void refuse(const std::string& program, const std::string& reason) {
    failureCode = 126;
    failureMessage = "could not start " + program + " (" + reason + ")";
  }
};

Process::Process(const std::vector<std::string>& args, const StartOptions& options)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  if (args.empty()) return;
  // The system reads the program's name up to the next double quote.
  if (args[0].find('"') != std::string::npos) {
    s.fail(args[0], ERROR_INVALID_NAME);
    return;
  }
  std::vector<std::string> startArgs = args;
  const std::wstring program = widen(args[0]);
  if (program.size() > programPathLimit) {
    const std::wstring shorter = fitting(program, programPathLimit);
    if (shorter.empty() && !exists(program)) {
      s.fail(args[0], ERROR_FILE_NOT_FOUND);
      return;
    }
    if (shorter.empty()) {
      s.refuse(args[0], "Windows starts no program whose path is longer than " +
                            std::to_string(programPathLimit) +
                            " characters, and this one has no shorter name");
      return;
    }
    startArgs[0] = narrow(shorter);
  }
  const std::wstring workDir = fitting(widen(options.workDir), workDirLimit);
  if (workDir.empty() && !options.workDir.empty() && !exists(widen(options.workDir))) {
    s.fail(args[0], ERROR_DIRECTORY);
    return;
  }
  if (workDir.empty() && !options.workDir.empty()) {
    s.refuse(args[0], "Windows starts no program in a folder whose path is longer than " +
                          std::to_string(workDirLimit) + " characters, and " + options.workDir +
                          " has no shorter name");
    return;
  }
  s.detached = options.detached;

  // Inheritable, but only the handles listed for this child are inherited.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  Handle writeEnd, input;
  if (options.streams == Streams::pipe) {
    HANDLE readHandle = nullptr, writeHandle = nullptr;
    if (!CreatePipe(&readHandle, &writeHandle, &inheritable, pipeSize)) return;
    s.output.reset(readHandle);
    writeEnd.reset(writeHandle);
    SetHandleInformation(s.output.get(), HANDLE_FLAG_INHERIT, 0);
  } else if (options.streams == Streams::nullDevice) {
    writeEnd.reset(openNul(GENERIC_WRITE, &inheritable));
  }
  if (options.streams != Streams::inherit) {
    input.reset(openNul(GENERIC_READ, &inheritable));
    if (!input.valid() || !writeEnd.valid()) return;
  }

  if (options.ownJob && !options.detached) {
    s.job.reset(CreateJobObjectW(nullptr, nullptr));
    if (s.job.valid()) {
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
      limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
      SetInformationJobObject(s.job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
  }

  std::wstring line = widen(commandLine(startArgs));
  // Without extra entries the child inherits the environment as it is.
  std::wstring environment;
  if (!options.extraEnv.empty()) environment = environmentBlock(options.extraEnv);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup.StartupInfo;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  BOOL inherit = FALSE;
  std::unique_ptr<InheritOnly> inherited;
  if (options.streams != Streams::inherit) {
    inherited = std::make_unique<InheritOnly>(std::vector<HANDLE>{input.get(), writeEnd.get()});
    if (inherited->get() == nullptr) return;
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.get();
    startup.StartupInfo.hStdOutput = writeEnd.get();
    startup.StartupInfo.hStdError = writeEnd.get();
    startup.lpAttributeList = inherited->get();
    flags |= EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW;
    inherit = TRUE;
  }
  if (s.job.valid()) flags |= CREATE_SUSPENDED;
  if (options.detached) flags |= CREATE_NEW_PROCESS_GROUP;

  PROCESS_INFORMATION info{};
  BOOL created = FALSE;
  DWORD error = ERROR_SUCCESS;
  // Wine now and then loses a child while it starts up, before any of the
  // program's code ran, and says ERROR_INTERNAL_ERROR; the same start then
  // succeeds. Windows itself does not fail a start that way.
  for (int attempt = 0; attempt < startAttempts; ++attempt) {
    created = CreateProcessW(nullptr, line.data(), nullptr, nullptr, inherit, flags,
                             environment.empty() ? nullptr : environment.data(),
                             workDir.empty() ? nullptr : workDir.c_str(), &startup.StartupInfo, &info);
    error = created ? ERROR_SUCCESS : GetLastError();
    if (created || error != ERROR_INTERNAL_ERROR) break;
  }
  // Only the child may hold the write end: the pipe ends when the child does.
  input.reset();
  writeEnd.reset();
  if (!created) {
    s.output.reset();
    s.job.reset();
    s.fail(args[0], error);
    return;
  }

  s.process.reset(info.hProcess);
  const Handle thread(info.hThread);
  // A job the child could not join is no job: closing it ends nothing, and
  // the child is then ended by itself.
  if (s.job.valid() && !AssignProcessToJobObject(s.job.get(), info.hProcess)) s.job.reset();
  if ((flags & CREATE_SUSPENDED) != 0) ResumeThread(thread.get());
  s.pid = info.dwProcessId;
  s.started = true;
}

Process::~Process() {
  State& s = *state_;
  if (s.started && !s.reaped && !s.detached) {
    terminate(1);
    WaitForSingleObject(s.process.get(), INFINITE);
  }
}

bool Process::started() const { return state_->started; }
int Process::failureCode() const { return state_->failureCode; }
const std::string& Process::failureMessage() const { return state_->failureMessage; }
int Process::id() const { return static_cast<int>(state_->pid); }
bool Process::hasJob() const { return state_->started && state_->job.valid(); }

bool Process::wait(int timeoutSeconds) {
  State& s = *state_;
  if (!s.started || s.reaped || s.detached) return true;
  DWORD milliseconds = INFINITE;
  if (timeoutSeconds > 0) {
    const std::int64_t wanted = static_cast<std::int64_t>(timeoutSeconds) * 1000;
    milliseconds = wanted < INFINITE ? static_cast<DWORD>(wanted) : INFINITE - 1;
  }
  // A failed wait counts as the end: the exit code is read as it is.
  return WaitForSingleObject(s.process.get(), milliseconds) != WAIT_TIMEOUT;
}

void Process::terminate(int exitCode) {
  State& s = *state_;
  if (!s.started || s.detached) return;
  if (s.job.valid()) {
    TerminateJobObject(s.job.get(), static_cast<UINT>(exitCode));
  } else {
    TerminateProcess(s.process.get(), static_cast<UINT>(exitCode));
  }
}

void Process::endJob() {
  State& s = *state_;
  if (s.started && s.job.valid()) TerminateJobObject(s.job.get(), 1);
}

int Process::reap() {
  State& s = *state_;
  if (!s.started || s.reaped) return 1;
  if (s.detached) return 0;
  s.reaped = true;
  DWORD code = 1;
  GetExitCodeProcess(s.process.get(), &code);
  return static_cast<int>(code);
}

std::size_t Process::read(char* buffer, std::size_t size) {
  State& s = *state_;
  if (!s.started || !s.output.valid()) return 0;
  for (;;) {
    DWORD waiting = 0;
    // Fails once every writer is gone and nothing is left.
    if (!PeekNamedPipe(s.output.get(), nullptr, 0, nullptr, &waiting, nullptr)) return 0;
    if (waiting == 0) {
      if (s.finished.load()) return 0;
      Sleep(peekPause);
      continue;
    }
    DWORD got = 0;
    const DWORD wanted = static_cast<DWORD>(size < readLimit ? size : readLimit);
    if (!ReadFile(s.output.get(), buffer, wanted, &got, nullptr) || got == 0) return 0;
    return got;
  }
}

void Process::endOutput() { state_->finished.exchange(true); }

std::string crashName(int status) {
  const auto code = static_cast<unsigned long>(static_cast<unsigned int>(status));
  // Exception codes are errors (0xC...) or, for a breakpoint, warnings (0x8...).
  if (code < 0x80000000UL) return {};
  const char* fault = "an exception";
  switch (code) {
    case 0xC0000005UL:
      fault = "an access violation";
      break;
    case 0xC00000FDUL:
      fault = "a stack overflow";
      break;
    case 0xC0000409UL:
      fault = "a stack buffer overrun";
      break;
    case 0xC000001DUL:
      fault = "an illegal instruction";
      break;
    case 0xC0000094UL:
      fault = "a division by zero";
      break;
    case 0x80000003UL:
      fault = "a breakpoint";
      break;
    default:
      if (code < 0xC0000000UL) return {};
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lX", code);
  return std::string(fault) + " (" + hex + ")";
}

}  // namespace platform
