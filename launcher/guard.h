// Who may talk to the launcher. A server on 127.0.0.1 is reachable by every
// program and every web page of the machine, so each request must carry the
// run's secret (a cookie, a bearer token, or once in the address), name the
// server's own loopback address as its Host (a rebound DNS name does not),
// and, when it changes something, be a JSON POST from the server's own origin.
#pragma once

#include <string>
#include <string_view>

namespace launcher {

// What decides whether a request may go on; header values as sent, "" when absent.
struct RequestFacts {
  std::string method;
  std::string target;  // path and query
  std::string host;
  std::string origin;
  std::string authorization;
  std::string cookie;
  std::string contentType;
};

struct Verdict {
  int status = 0;  // 0: go on; else the refusal's HTTP status
  std::string reason;
  // The secret came in the address: answer with the cookie and a redirect to
  // `redirect`, the same path without it, so that it leaves the address bar.
  bool keepAsCookie = false;
  std::string redirect;
};

class Guard {
 public:
  Guard(std::string secret, unsigned short port);

  Verdict check(const RequestFacts& facts) const;
  // The Set-Cookie value that keeps the secret in the browser: HttpOnly,
  // SameSite=Strict, for this server's port only (cookies ignore ports, so
  // the name carries it).
  std::string cookieHeader() const;
  std::string ownOrigin() const;
  unsigned short port() const { return port_; }

 private:
  bool hasSecret(std::string_view given) const;
  std::string cookieName() const;

  std::string secret_;
  unsigned short port_;
};

// Equal in time that depends on the lengths only, not on where they differ.
bool sameSecret(std::string_view given, std::string_view secret);
// 256 bits from the system's secure source as 64 hex digits; "" when the
// system gives none (the launcher then refuses to start).
std::string newSecret();
// The path of a target without its query.
std::string pathOf(std::string_view target);
// The value of one query parameter, not decoded (the secret is hex); "" when absent.
std::string queryValue(std::string_view target, std::string_view name);

}  // namespace launcher
