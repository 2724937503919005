// Child processes over Win32: each child starts suspended, joins a job object
// that kills what it holds when closed, and only then runs, so that nothing it
// starts escapes the job. Output comes through one anonymous pipe, peeked
// before each read so that the reader never blocks on an empty pipe.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "platform/child.h"

namespace platform {

namespace {

// Owns one Win32 handle and closes it on reset or destruction. Copying is deleted because two
// owners would close the same handle twice.
class Handle {
 public:
  Handle() = default;
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return handle_; }
  // Win32 reports failure in two ways: CreateFile returns INVALID_HANDLE_VALUE, CreateJobObject
  // returns null. Neither may be passed to CloseHandle.
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  void reset(HANDLE handle = nullptr) {
    if (valid()) CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

// The system's block is a run of NUL-terminated strings closed by an empty one, so each step skips
// a string and its NUL. Entries are copied before the block is freed; if there is no block, the
// child gets the extra entries alone.
std::vector<std::string> inheritedEnvironment() {
  std::vector<std::string> entries;
  char* block = GetEnvironmentStringsA();
  if (block == nullptr) return entries;
  for (const char* entry = block; *entry != '\0'; entry += std::strlen(entry) + 1)
    entries.emplace_back(entry);
  FreeEnvironmentStringsA(block);
  return entries;
}

// Builds the same layout for CreateProcess: A=1 and B=2 become A=1, NUL, B=2, NUL, and a last NUL
// that ends the block.
std::string environmentBlock(const std::vector<std::string>& extraEnv) {
  std::string block;
  for (const std::string& entry : mergeEnvironment(inheritedEnvironment(), extraEnv, true)) {
    block += entry;
    block += '\0';
  }
  block += '\0';
  return block;
}

// Milliseconds between two looks at an empty pipe, so roughly the longest that new output, or the
// end of it, goes unnoticed.
constexpr DWORD peekPause = 50;
constexpr std::size_t readLimit = 4096;

}  // namespace

// Shared by the calling thread and the reader thread. The handles close when this is destroyed,
// and closing the job's handle also ends what still runs in it.
struct Child::State {
  bool started = false;
  bool reaped = false;
  int failureCode = -1;
  std::string failureMessage;
  DWORD pid = 0;
  Handle process;
  Handle job;
  Handle output;
  // Set by endOutput() on the calling thread and polled by read() on the reader's, hence atomic.
  std::atomic<bool> finished{false};
};

Child::Child(const std::vector<std::string>& args, const std::string& workDir,
             const std::vector<std::string>& extraEnv)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  if (args.empty()) return;

  // CreatePipe applies this to both ends. The child needs to inherit the write end; the read end
  // is taken back out of inheritance below, so that only this process holds it.
  SECURITY_ATTRIBUTES inheritable{};
  inheritable.nLength = sizeof inheritable;
  inheritable.bInheritHandle = TRUE;
  Handle writeEnd, input;
  HANDLE readHandle = nullptr, writeHandle = nullptr;
  if (!CreatePipe(&readHandle, &writeHandle, &inheritable, 0)) return;
  s.output.reset(readHandle);
  writeEnd.reset(writeHandle);
  SetHandleInformation(s.output.get(), HANDLE_FLAG_INHERIT, 0);
  input.reset(CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                          OPEN_EXISTING, 0, nullptr));

  std::string line = commandLine(args);
  s.job.reset(CreateJobObjectA(nullptr, nullptr));
  if (s.job.valid()) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(s.job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }
  std::string environment = environmentBlock(extraEnv);

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input.get();
  startup.hStdOutput = writeEnd.get();
  startup.hStdError = writeEnd.get();
  // CreateProcess takes the command line as a writable, NUL-terminated buffer, so it gets a copy.
  std::vector<char> buffer(line.begin(), line.end());
  buffer.push_back('\0');
  PROCESS_INFORMATION info{};
  // With no application name given, CreateProcess takes the program from the first argument on the
  // line and searches for it. Handle inheritance must be on for the three standard handles to
  // reach the child.
  const BOOL created =
      CreateProcessA(nullptr, buffer.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW | CREATE_SUSPENDED,
                     environment.data(), workDir.empty() ? nullptr : workDir.c_str(), &startup, &info);
  // Read at once, because the handle closes that follow may overwrite it.
  const DWORD error = GetLastError();
  // Only the child may hold the write end: the pipe ends when the child does.
  input.reset();
  writeEnd.reset();
  if (!created) {
    s.output.reset();
    s.job.reset();
    s.failureCode = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? 127 : 126;
    s.failureMessage = "could not start " + args[0] + " (Windows error " + std::to_string(error) + ")";
    return;
  }

  s.process.reset(info.hProcess);
  if (s.job.valid()) AssignProcessToJobObject(s.job.get(), info.hProcess);
  ResumeThread(info.hThread);
  // The thread handle served only to resume the child; the process handle is kept for waiting and
  // the exit code.
  CloseHandle(info.hThread);
  s.pid = info.dwProcessId;
  s.started = true;
}

Child::~Child() {
  State& s = *state_;
  // A reaped child needs no ending here; anything it left in the job ends when the state closes
  // the job's handle.
  if (s.started && !s.reaped) {
    terminate(1);
    WaitForSingleObject(s.process.get(), INFINITE);
  }
}

bool Child::started() const { return state_->started; }
int Child::failureCode() const { return state_->failureCode; }
const std::string& Child::failureMessage() const { return state_->failureMessage; }
int Child::id() const { return static_cast<int>(state_->pid); }
bool Child::hasJob() const { return state_->started && state_->job.valid(); }

bool Child::wait(int timeoutSeconds) {
  State& s = *state_;
  if (!s.started || s.reaped) return true;
  DWORD milliseconds = INFINITE;
  if (timeoutSeconds > 0) {
    const std::int64_t wanted = static_cast<std::int64_t>(timeoutSeconds) * 1000;
    // The product is computed in 64 bits and kept below INFINITE, which would mean no limit: 5
    // seconds give 5000, while 4294968 seconds exceed the range and become INFINITE - 1. Zero or
    // less waits without limit.
    milliseconds = wanted < INFINITE ? static_cast<DWORD>(wanted) : INFINITE - 1;
  }
  // A failed wait counts as the end: the exit code is read as it is.
  return WaitForSingleObject(s.process.get(), milliseconds) != WAIT_TIMEOUT;
}

// The exit code goes to each process ended here; a child that had already ended keeps its own.
void Child::terminate(int exitCode) {
  State& s = *state_;
  if (!s.started) return;
  if (s.job.valid()) {
    TerminateJobObject(s.job.get(), static_cast<UINT>(exitCode));
  } else {
    TerminateProcess(s.process.get(), static_cast<UINT>(exitCode));
  }
}

void Child::endJob() {
  State& s = *state_;
  if (s.started && s.job.valid()) TerminateJobObject(s.job.get(), 1);
}

// Does not wait, so the child must have ended first: for a running process the system reports a
// placeholder code. Afterwards wait() returns true at once, and a second call returns 1.
int Child::reap() {
  State& s = *state_;
  if (!s.started || s.reaped) return 1;
  s.reaped = true;
  DWORD code = 1;
  GetExitCodeProcess(s.process.get(), &code);
  return static_cast<int>(code);
}

std::size_t Child::read(char* buffer, std::size_t size) {
  State& s = *state_;
  if (!s.started) return 0;
  for (;;) {
    DWORD waiting = 0;
    // Fails once every writer is gone and nothing is left.
    if (!PeekNamedPipe(s.output.get(), nullptr, 0, nullptr, &waiting, nullptr)) return 0;
    if (waiting == 0) {
      // Looked at only when the pipe is empty, so output written before endOutput() is still
      // delivered.
      if (s.finished.load()) return 0;
      Sleep(peekPause);
      continue;
    }
    DWORD got = 0;
    // The cap also makes the size fit a DWORD. For a buffer of 10000 bytes it asks for 4096, and
    // with 100 waiting it returns those 100 without filling the rest.
    const DWORD wanted = static_cast<DWORD>(size < readLimit ? size : readLimit);
    if (!ReadFile(s.output.get(), buffer, wanted, &got, nullptr) || got == 0) return 0;
    return got;
  }
}

void Child::endOutput() { state_->finished.exchange(true); }

}  // namespace platform
