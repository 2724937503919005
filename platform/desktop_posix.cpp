// Desktop services on POSIX. Addresses go to the desktop's opener (xdg-open,
// macOS open); window raising, foreground rights and scaling awareness belong
// to the window system and are left to it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/descriptor_posix.h"
#include "platform/platform.h"

extern char** environ;

namespace platform {

namespace {

// The program's full path as execvp would find it on PATH, or "".
std::string onPath(const std::string& name) {
  const char* variable = std::getenv("PATH");
  const std::string path = variable != nullptr ? variable : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find(':', start);
    std::string folder = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (folder.empty()) folder = ".";
    const std::string candidate = folder + "/" + name;
    struct stat info {};
    if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (end == std::string::npos) return {};
    start = end + 1;
  }
}

// Only async-signal-safe calls: the parent may have other threads.
[[noreturn]] void execOpener(const char* program, char* const* argv, int devNull, int report) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, &byDefault, nullptr);
  setsid();
  dup2(devNull, 0);
  dup2(devNull, 1);
  dup2(devNull, 2);
  execve(program, argv, environ);
  const int error = errno;
  ssize_t ignored = write(report, &error, sizeof error);
  (void)ignored;
  _exit(127);
}

}  // namespace

bool openUrl(const std::string& url) {
  if (!isWebAddress(url)) return false;
#if defined(__APPLE__)
  std::string opener = "open";
#else
  std::string opener = "xdg-open";
#endif
  const std::string program = onPath(opener);
  if (program.empty()) return false;

  Fd devNull(open("/dev/null", O_RDWR | O_CLOEXEC));
  Fd reportRead, reportWrite;
  if (devNull.get() < 0 || !makePipe(reportRead, reportWrite)) return false;
  std::string address = url;
  std::vector<char*> argv{opener.data(), address.data(), nullptr};

  // The opener runs as a grandchild that init adopts: the browser it starts
  // may outlive this call by hours, and nobody here waits for it, so a direct
  // child would stay a zombie.
  const pid_t middle = fork();
  if (middle < 0) return false;
  if (middle == 0) {
    const pid_t openerPid = fork();
    if (openerPid != 0) _exit(openerPid < 0 ? 1 : 0);
    execOpener(program.c_str(), argv.data(), devNull.get(), reportWrite.get());
  }
  reportWrite.reset();
  int status = 0;
  while (waitpid(middle, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;

  // The report pipe closes on a successful exec; a failed one writes errno.
  int error = 0;
  ssize_t got = 0;
  do {
    got = read(reportRead.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  return got == 0;
}

bool bringToFront(const std::string&) { return false; }

void allowOthersToTakeFront() {}

void becomeDpiAware() {}

// WSL runs Linux inside Windows; from a POSIX system there is no WSL launcher
// to offer, and the Windows path "C:\Windows\System32\wsl.exe" would only name
// a file in the current folder here.
bool wslAvailable() { return false; }

}  // namespace platform
