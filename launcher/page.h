// The launcher's page, embedded in the program: plain HTML, CSS and
// JavaScript, no build step, nothing fetched from elsewhere.
#pragma once

#include <string>

namespace launcher {

const std::string& pageHtml();
const std::string& pageScript();
const std::string& pageStyle();

}  // namespace launcher
