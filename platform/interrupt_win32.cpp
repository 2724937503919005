// Console control events arrive on a thread that the system starts for the
// handler, so the handler may take locks and wait.
#include <windows.h>

#include <atomic>
#include <mutex>

#include "platform/interrupt.h"

namespace platform {

struct InterruptWatch::State {
  std::function<void()> onInterrupt;
  std::atomic<bool> interrupted{false};
};

namespace {

std::mutex watchMutex;
InterruptWatch::State* activeWatch = nullptr;

BOOL WINAPI onConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  std::lock_guard<std::mutex> lock(watchMutex);
  if (activeWatch == nullptr) return FALSE;
  if (!activeWatch->interrupted.exchange(true) && activeWatch->onInterrupt) activeWatch->onInterrupt();
  // Closing the console ends the program when the handler returns; the job
  // objects' kill-on-close then ends every tool.
  return TRUE;
}

}  // namespace

InterruptWatch::InterruptWatch(std::function<void()> onInterrupt) : state_(std::make_unique<State>()) {
  state_->onInterrupt = std::move(onInterrupt);
  std::lock_guard<std::mutex> lock(watchMutex);
  activeWatch = state_.get();
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

InterruptWatch::~InterruptWatch() {
  SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  std::lock_guard<std::mutex> lock(watchMutex);
  if (activeWatch == state_.get()) activeWatch = nullptr;
}

bool InterruptWatch::interrupted() const { return state_->interrupted.load(); }

}  // namespace platform
