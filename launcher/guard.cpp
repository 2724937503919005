/*
 * Decides from a request's headers and target whether it may go on. Guard::check() runs its tests
 * in a fixed order (Host, secret, origin, method, content type) and returns at the first that
 * settles the matter; a request that passes gets the Verdict as it was constructed. The secret may
 * come as a bearer header, as this port's cookie or as a token in the address, which is exchanged
 * for the cookie.
 */
#include "launcher/guard.h"

#include <array>
#include <cctype>

#include "platform/random.h"

namespace launcher {

namespace {

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// application/json, with parameters such as a charset or not, in any case.
bool isJson(std::string_view type) {
  const std::string_view media = trimmed(type.substr(0, type.find(';')));
  // 16 is the length of "application/json", which turns the prefix test into a full match:
  // "application/jsonp" is refused.
  return media.size() == 16 && startsWithNoCase(media, "application/json");
}

}  // namespace

// Goes through the whole secret without stopping at a difference, so the time taken does not tell
// how much of a guess was right. A length difference is noted at the start, as padding alone would
// not catch a longer text.
bool sameSecret(std::string_view given, std::string_view secret) {
  unsigned char differ = given.size() == secret.size() ? 0 : 1;
  for (std::size_t i = 0; i < secret.size(); ++i) {
    const char other = i < given.size() ? given[i] : '\0';
    differ |= static_cast<unsigned char>(other ^ secret[i]);
  }
  // An empty secret matches nothing, not even an empty guess; that is what newSecret() yields when
  // the system gives no random bytes.
  return !secret.empty() && differ == 0;
}

std::string newSecret() {
  std::array<unsigned char, 32> bytes{};
  if (!platform::secureRandom(bytes.data(), bytes.size())) return {};
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char b : bytes) {
    // Two digits a byte, high half first: 0xA7 becomes "a7", and 32 bytes give 64 characters that
    // need no escaping in a cookie or an address.
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

std::string pathOf(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

std::string queryValue(std::string_view target, std::string_view name) {
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return {};
  std::string_view query = target.substr(question + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t equals = pair.find('=');
    // The first pair with the name wins and its value is not percent-decoded. "token" without "="
    // is skipped; "token=" gives the same empty result as no token.
    if (pair.substr(0, equals) == name && equals != std::string_view::npos)
      return std::string(pair.substr(equals + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

Guard::Guard(std::string secret, unsigned short port) : secret_(std::move(secret)), port_(port) {}

bool Guard::hasSecret(std::string_view given) const { return sameSecret(given, secret_); }

// Browsers share cookies between the ports of a host, so without the port two launchers would
// overwrite each other's.
std::string Guard::cookieName() const { return "vorl_launcher_" + std::to_string(port_); }

std::string Guard::cookieHeader() const {
  // SameSite ignores ports as well: a page from another local server counts as the same site, so
  // check() still has to look at the origin.
  return cookieName() + "=" + secret_ + "; HttpOnly; SameSite=Strict; Path=/";
}

std::string Guard::ownOrigin() const { return "http://127.0.0.1:" + std::to_string(port_); }

Verdict Guard::check(const RequestFacts& facts) const {
  Verdict verdict;
  const std::string port = std::to_string(port_);
  // A page of a rebound DNS name reaches this address with its own name as Host.
  if (facts.host != "127.0.0.1:" + port && facts.host != "localhost:" + port) {
    verdict.status = 403;
    verdict.reason = "this server answers only to its own address, http://127.0.0.1:" + port;
    return verdict;
  }
  bool byCookie = false;
  bool known = false;
  if (startsWithNoCase(facts.authorization, "Bearer ")) {
    // byCookie stays false here, which spares such clients the origin demanded of the page at the
    // end.
    known = hasSecret(trimmed(std::string_view(facts.authorization).substr(7)));
  }
  if (!known && !facts.cookie.empty()) {
    std::string_view cookies = facts.cookie;
    const std::string wanted = cookieName();
    // Goes on past a cookie of the right name with a wrong value, in case another one matches.
    while (!cookies.empty() && !known) {
      const std::size_t semicolon = cookies.find(';');
      const std::string_view item = trimmed(cookies.substr(0, semicolon));
      const std::size_t equals = item.find('=');
      if (equals != std::string_view::npos && item.substr(0, equals) == wanted)
        known = byCookie = hasSecret(item.substr(equals + 1));
      if (semicolon == std::string_view::npos) break;
      cookies.remove_prefix(semicolon + 1);
    }
  }
  // The address the browser opened carries the secret: it becomes the cookie
  // and leaves the address bar, also when an earlier visit left the cookie.
  if (facts.method == "GET") {
    const std::string given = queryValue(facts.target, "token");
    // A wrong token is not refused here: a valid cookie or bearer header still lets the request
    // in. The redirect keeps the path alone, so the rest of the query is lost with the token.
    if (!given.empty() && hasSecret(given)) {
      verdict.keepAsCookie = true;
      verdict.redirect = pathOf(facts.target);
      return verdict;
    }
  }
  if (!known) {
    verdict.status = 401;
    verdict.reason = "open the launcher from the address it printed or opened";
    return verdict;
  }
  // A browser names the page a request comes from; no other page may act here.
  if (!facts.origin.empty() && facts.origin != ownOrigin() && facts.origin != "http://localhost:" + port) {
    verdict.status = 403;
    verdict.reason = "requests from other pages are refused";
    return verdict;
  }
  if (facts.method == "GET") return verdict;
  if (facts.method != "POST") {
    verdict.status = 405;
    verdict.reason = "only GET and POST are answered";
    return verdict;
  }
  // A form of another site can POST with the cookie; it cannot send JSON
  // without a preflight that nothing here answers.
  if (!isJson(facts.contentType)) {
    verdict.status = 415;
    verdict.reason = "a change is a POST with a JSON body (Content-Type: application/json)";
    return verdict;
  }
  // A browser attaches the cookie by itself, whereas a bearer header must be set on purpose; only
  // the cookie therefore needs an origin beside it.
  if (byCookie && facts.origin.empty()) {
    verdict.status = 403;
    verdict.reason = "a change from the page must name its origin";
    return verdict;
  }
  return verdict;
}

}  // namespace launcher
