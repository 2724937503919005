// The stop token's own side: stopping ends every tool registered under it.
// The runner registers and refuses tools (StopTokenEntry in runner.cpp).
#include "builder/stop_token.h"

#include <mutex>
#include <utility>

#include "platform/process.h"

namespace builder {

void StopToken::stop(StopCause cause) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (std::exchange(stopped_, true)) return;
  cause_ = cause;
  for (platform::Process* child : running_) child->terminate(1);
}

bool StopToken::stopped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopped_;
}

StopCause StopToken::cause() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cause_;
}

}  // namespace builder
