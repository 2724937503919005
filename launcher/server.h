// The launcher's HTTP server: 127.0.0.1 only, one thread for every
// connection (Boost.Beast over Asio), each request through the guard before
// the API sees it, and the event stream that follows the job.
#pragma once

#include <memory>
#include <string>

#include "launcher/api.h"
#include "launcher/guard.h"

namespace launcher {

// The largest body a request may carry: the API's are a few short strings.
constexpr std::size_t bodyLimit = 16 * 1024;

class Server {
 public:
  // Listens on 127.0.0.1:port; port 0 lets the system pick one.
  Server(unsigned short port, const std::string& secret, JobBoard& jobs);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "" when listening; else why not.
  const std::string& problem() const;
  unsigned short port() const;
  // Serves until stop(). Call once.
  void run();
  // From any thread, Quit's handler among them.
  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace launcher
