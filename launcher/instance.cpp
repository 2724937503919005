/*
 * Finds out whether a launcher already serves a port folder, and writes and removes the two files
 * that announce one. runningLauncher takes a port number from the note but believes it only after
 * answers() has had an HTTP reply from that port. announce writes the note as "PORT PID" and a
 * newline, then the redirect page; withdraw reads the process id back to decide whether the files
 * are this process's to remove. Nothing is kept in memory between calls: the files in the build
 * folder are the only state.
 */
#include "launcher/instance.h"
// Boost 1.74's Asio uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <system_error>

#include "builder/files.h"
#include "builder/layout.h"
#include "platform/files.h"
#include "platform/process_id.h"
#include "platform/text.h"

namespace launcher {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Whether a vorl_launcher answers on the loopback at `port`: any answer with
// its Server header (a 401 too, since the probe has no secret).
bool answers(unsigned short port) {
  try {
    net::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(std::chrono::seconds(3));
    stream.connect(net::ip::tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port));
    http::request<http::empty_body> request(http::verb::get, "/api/state", 11);
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    beast::error_code ignored;
    stream.socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    return response[http::field::server] == "vorl_launcher";
  } catch (const std::exception&) {
    // A refused connection or a reply that is not HTTP throws and lands here, so a stale note's
    // port reads as "no launcher" instead of ending the start.
    return false;
  }
}

// Both uses put the text inside a double-quoted attribute, where a bare quote would end the value.
// One pass over the input means an inserted entity is not escaped again: "a&b" gives "a&amp;b".
std::string htmlEscaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '"')
      out += "&quot;";
    else if (c == '<')
      out += "&lt;";
    else
      out += c;
  }
  return out;
}

}  // namespace

std::string instanceNote(const std::string& portDir) {
  return builder::appendPath(builder::PortLayout(portDir).buildDir, ".vorl-launcher");
}

std::string openingPage(const std::string& portDir) {
  return builder::appendPath(builder::PortLayout(portDir).buildDir, "vorl_launcher.html");
}

std::optional<unsigned short> runningLauncher(const std::string& portDir) {
  const std::string text = builder::readFile(instanceNote(portDir));
  if (text.empty()) return std::nullopt;
  unsigned long port = 0;
  std::size_t i = 0;
  // Reads the leading digits only: "8080 412" stops at the space with 8080. The test on port ends
  // the loop as soon as the value passes 65535, so a long run of digits cannot overflow; "70000"
  // is refused below.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && port <= 65535; ++i)
    port = port * 10 + static_cast<unsigned long>(text[i] - '0');
  if (i == 0 || port == 0 || port > 65535) return std::nullopt;
  const auto value = static_cast<unsigned short>(port);
  if (!answers(value)) return std::nullopt;
  return value;
}

std::string announce(const std::string& portDir, unsigned short port, const std::string& address) {
  std::error_code ec;
  std::filesystem::create_directories(platform::toPath(builder::PortLayout(portDir).buildDir), ec);
  const std::string note = std::to_string(port) + " " + std::to_string(platform::currentProcessId()) + "\n";
  // This overwrites the code from create_directories, so success is decided by the two writes
  // alone. The page is written only when the note was.
  ec = platform::writePrivateFile(platform::toPath(instanceNote(portDir)), note);
  if (!ec) ec = platform::writePrivateFile(platform::toPath(openingPage(portDir)), redirectHtml(address));
  if (ec) return "cannot write in " + builder::PortLayout(portDir).buildDir + ": " + ec.message();
  return {};
}

void withdraw(const std::string& portDir) {
  const std::string text = builder::readFile(instanceNote(portDir));
  // The space before and the newline after make this match a whole process id: " 412" with its
  // newline is not found in "8080 1412". A missing note reads as empty text and leaves both files
  // alone.
  const std::string mine = " " + std::to_string(platform::currentProcessId()) + "\n";
  if (text.find(mine) == std::string::npos) return;
  std::error_code ec;
  std::filesystem::remove(platform::toPath(openingPage(portDir)), ec);
  std::filesystem::remove(platform::toPath(instanceNote(portDir)), ec);
}

std::string redirectHtml(const std::string& address) {
  const std::string escaped = htmlEscaped(address);
  return "<!doctype html>\n<html><head><meta charset=\"utf-8\">\n"
         "<meta http-equiv=\"refresh\" content=\"0;url=" +
         escaped +
         "\">\n<title>vorl launcher</title></head>\n"
         "<body><p>Opening the launcher&hellip; <a href=\"" +
         escaped + "\">Go on</a></p></body></html>\n";
}

}  // namespace launcher
