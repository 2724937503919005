// The launcher's JSON interface under /api/, and the page itself: what each
// path answers once the guard has let the request through.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "launcher/discs.h"
#include "launcher/jobs.h"

namespace launcher {

struct Reply {
  unsigned status = 200;
  std::string type = "application/json";
  std::string body;
};

class Api {
 public:
  // `quit` is called once a Quit was asked for and answered.
  Api(JobBoard& jobs, std::function<void()> quit);

  // GET and POST of `path` (no query). POST bodies are JSON; a body that is
  // not, or that lacks what the action needs, gets 400 with the reason.
  Reply get(const std::string& path) const;
  Reply post(const std::string& path, const std::string& body);
  // Whether `path` is answered at all, and with which method.
  static bool isGetPath(const std::string& path);
  static bool isPostPath(const std::string& path);

 private:
  Reply browse(const std::string& folder);

  JobBoard& jobs_;
  std::function<void()> quit_;
  std::unique_ptr<DiscWatch> discs_;
};

// 400's and 409's body: {"error": reason}.
std::string errorBody(const std::string& reason);

}  // namespace launcher
