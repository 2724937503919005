#include "launcher/server.h"

// Boost 1.74's Asio uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <optional>

namespace launcher {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// No script, style, frame or connection but this server's own; nothing inline.
const char* const contentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
// The page follows the job at most this often.
constexpr auto eventInterval = std::chrono::milliseconds(100);
// Sent anyway this often, so that a closed page is noticed and the games' states refresh.
constexpr auto eventHeartbeat = std::chrono::seconds(2);
// A connection that sends no whole request in this time is closed.
constexpr auto readTimeout = std::chrono::seconds(60);

// Every response built here passes through this before it is written: replies, redirects and the
// event stream. It is a template because their body types differ. With no-store the browser keeps
// no copy, so a later request for the page or the state reaches the launcher again; nosniff makes
// it keep to the content type that was sent.
template <class Message>
void secure(Message& message) {
  message.set(http::field::server, "vorl_launcher");
  message.set("Content-Security-Policy", contentSecurityPolicy);
  message.set(http::field::cache_control, "no-store");
  message.set("X-Content-Type-Options", "nosniff");
  message.set("X-Frame-Options", "DENY");
  message.set("Referrer-Policy", "no-referrer");
}

// One instance serves all sessions by reference, so it must outlive them while they handle
// requests. The job board belongs to the caller of the Server constructor and must live at least
// as long.
struct Shared {
  Guard guard;
  Api api;
  JobBoard& jobs;
};

// One connection, handled as a chain: read, onRead, write, then read again, or startEvents
// followed by sendEvent and waitForChange in turn. Each handler captures a shared_ptr to the
// session, which keeps it alive while an operation is pending; when a chain ends without starting
// another, the last pointer goes and the session is destroyed. shared_from_this needs an owning
// shared_ptr, so the first read is in start() and not in the constructor.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // The timer takes the stream's executor, which is the strand made in accept(), so timer and
  // socket handlers of one session do not run at the same time.
  Session(tcp::socket socket, Shared& shared)
      : stream_(std::move(socket)), shared_(shared), timer_(stream_.get_executor()) {}

  void start() { read(); }

 private:
  void read() {
    // A Beast parser handles a single message, so each request needs a new one. buffer_ is kept,
    // because it may already hold the first bytes of the next request.
    parser_.emplace();
    parser_->body_limit(bodyLimit);
    // A header above 8 KiB makes the read fail with an error other than body_limit, so onRead
    // closes the connection without an answer.
    parser_->header_limit(8 * 1024);
    stream_.expires_after(readTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    // Only an oversized body gets an answer among the read errors. Keep-alive is false here
    // because the rest of that body may still be in the socket, where the next read would take it
    // for a new request.
    if (ec == http::error::body_limit) {
      return reply(413, "application/json",
                   errorBody("the body is larger than " + std::to_string(bodyLimit) + " bytes"), false);
    }
    // This also covers the ordinary ends of a connection: the browser closing it, or readTimeout
    // running out.
    if (ec) return close();
    const http::request<http::string_body>& request = parser_->get();
    // The Guard gets plain copies of the fields it judges, so it does not depend on Beast's types.
    // A header that is absent arrives as an empty string.
    RequestFacts facts;
    facts.method = std::string(request.method_string());
    facts.target = std::string(request.target());
    facts.host = std::string(request[http::field::host]);
    facts.origin = std::string(request[http::field::origin]);
    facts.authorization = std::string(request[http::field::authorization]);
    facts.cookie = std::string(request[http::field::cookie]);
    facts.contentType = std::string(request[http::field::content_type]);
    // The check comes before any routing, so a refused request does not reach the Api or learn
    // whether a path exists. Status 0 means the request may go on; any other value is used as the
    // HTTP status of the refusal.
    const Verdict verdict = shared_.guard.check(facts);
    const bool keepAlive = request.keep_alive();
    if (verdict.status != 0)
      return reply(static_cast<unsigned>(verdict.status), "application/json", errorBody(verdict.reason),
                   keepAlive);
    if (verdict.keepAsCookie) return redirect(verdict.redirect.empty() ? "/" : verdict.redirect, keepAlive);
    const std::string path = pathOf(facts.target);
    // The event stream is matched ahead of the Api's own paths because it keeps the connection
    // instead of giving one reply.
    if (facts.method == "GET" && path == "/api/events") return startEvents();
    if (facts.method == "GET" && Api::isGetPath(path)) {
      // The Api is called directly in the handler, so the loop does nothing else on this thread
      // until it returns; slow work here would delay the other connections and their events.
      const Reply answer = shared_.api.get(path);
      return reply(answer.status, answer.type, answer.body, keepAlive);
    }
    if (facts.method == "POST" && Api::isPostPath(path)) {
      const Reply answer = shared_.api.post(path, request.body());
      return reply(answer.status, answer.type, answer.body, keepAlive);
    }
    // The path is known but the method does not fit, so the answer is 405; a path that neither
    // list knows falls through to 404.
    if (Api::isGetPath(path) || Api::isPostPath(path))
      return reply(405, "application/json", errorBody("not with this method"), keepAlive);
    reply(404, "application/json", errorBody("nothing here"), keepAlive);
  }

  void reply(unsigned status, const std::string& type, std::string body, bool keepAlive) {
    auto response =
        std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
    secure(*response);
    response->set(http::field::content_type, type);
    response->keep_alive(keepAlive);
    response->body() = std::move(body);
    // Sets Content-Length from the body, so it must come after the body is in place.
    response->prepare_payload();
    write(response);
  }

  void redirect(const std::string& to, bool keepAlive) {
    // 303 makes the browser fetch the new location with GET, and it stores the cookie from this
    // same response before it does.
    auto response = std::make_shared<http::response<http::string_body>>(http::status::see_other, 11);
    secure(*response);
    response->set(http::field::location, to);
    response->set(http::field::set_cookie, shared_.guard.cookieHeader());
    response->keep_alive(keepAlive);
    response->prepare_payload();
    write(response);
  }

  // async_write only refers to the message, so the handler captures the pointer to keep it alive
  // until the write is finished. need_eof() is true when keep-alive is off, and then closing the
  // connection is what completes the exchange.
  void write(const std::shared_ptr<http::response<http::string_body>>& response) {
    http::async_write(stream_, *response,
                      [self = shared_from_this(), response](beast::error_code ec, std::size_t) {
                        if (ec || response->need_eof()) return self->close();
                        self->read();
                      });
  }

  // Server-Sent Events: the header once, then each state as one chunk.
  void startEvents() {
    auto response = std::make_shared<http::response<http::empty_body>>(http::status::ok, 11);
    secure(*response);
    response->set(http::field::content_type, "text/event-stream");
    response->chunked(true);
    // The serializer refers to the response, so both are captured until the header is out. Only
    // the header is written here; the chunks follow from sendEvent.
    auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*response);
    // The deadline set in read() would otherwise still apply and cut the stream off after 60
    // seconds.
    stream_.expires_never();
    http::async_write_header(
        stream_, *serializer,
        [self = shared_from_this(), response, serializer](beast::error_code ec, std::size_t) {
          if (ec) return self->close();
          self->sendEvent();
        });
  }

  void sendEvent() {
    // The version is read before the state. If a job changes between the two calls, the newer
    // version differs from sentVersion_ and the state is sent once more; in the other order that
    // change could be missed.
    const std::uint64_t version = shared_.jobs.version();
    sentVersion_ = version;
    lastSent_ = std::chrono::steady_clock::now();
    // The JSON has to be a single line, since a line break ends a data field in Server-Sent
    // Events. The empty line at the end tells the browser that the event is complete.
    auto text = std::make_shared<std::string>("event: state\ndata: " + shared_.jobs.state().dump() + "\n\n");
    // make_chunk adds the chunk framing around the text without copying it, so the handler holds
    // text until the write ends.
    net::async_write(stream_, http::make_chunk(net::buffer(*text)),
                     [self = shared_from_this(), text](beast::error_code ec, std::size_t) {
                       if (ec) return self->close();
                       self->waitForChange();
                     });
  }

  void waitForChange() {
    timer_.expires_after(eventInterval);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->close();
      const bool changed = self->shared_.jobs.version() != self->sentVersion_;
      // Changes between two ticks are merged: three within 100 ms lead to one event with the
      // latest state. With no change, the first tick at or after 2 seconds sends the state again,
      // and a failed write then ends the session.
      if (changed || std::chrono::steady_clock::now() - self->lastSent_ >= eventHeartbeat)
        return self->sendEvent();
      self->waitForChange();
    });
  }

  void close() {
    // Errors are ignored because the other side may already have closed the connection.
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  Shared& shared_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  net::steady_timer timer_;
  std::uint64_t sentVersion_ = 0;
  std::chrono::steady_clock::time_point lastSent_;
};

}  // namespace

// The members depend on their order: io is declared first so that it is built before the acceptor
// that uses it and destroyed after it.
struct Server::State {
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  // Optional because the Guard needs the real port, which is known only after binding. accept()
  // dereferences it, so it must be filled before run() gets that far.
  std::optional<Shared> shared;
  std::string problem;
  unsigned short port = 0;

  void accept() {
    // Each connection gets its own strand as executor. A failed accept is skipped and the next one
    // started, while a closed acceptor ends the chain: close() completes the pending accept with
    // an error, and is_open() is then false.
    acceptor.async_accept(net::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
      if (!acceptor.is_open()) return;
      if (!ec) std::make_shared<Session>(std::move(socket), *shared)->start();
      accept();
    });
  }
};

Server::Server(unsigned short port, const std::string& secret, JobBoard& jobs)
    : state_(std::make_unique<State>()) {
  beast::error_code ec;
  const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), port);
  state_->acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if the one before succeeded, so ec keeps the first error for the message
  // below.
  if (!ec) state_->acceptor.bind(endpoint, ec);
  if (!ec) state_->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    state_->problem = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message();
    return;
  }
  // Read back from the socket, because with port 0 the system picks a free one and the argument
  // would not tell which.
  state_->port = state_->acceptor.local_endpoint(ec).port();
  // The Api's quit callback keeps this, so the Server must stay at the same address for as long as
  // the Api can call it.
  state_->shared.emplace(Shared{Guard(secret, state_->port), Api(jobs, [this] { stop(); }), jobs});
}

Server::~Server() = default;

const std::string& Server::problem() const { return state_->problem; }

unsigned short Server::port() const { return state_->port; }

// Blocks the calling thread until stop() ends the loop. The first accept is queued before
// io.run(), which would return at once if it had no work.
void Server::run() {
  if (!state_->problem.empty()) return;
  state_->accept();
  state_->io.run();
}

void Server::stop() {
  // Later than Quit's own answer, which is still being written.
  net::post(state_->io, [this] {
    beast::error_code ignored;
    state_->acceptor.close(ignored);
    // The handler holds the timer, since destroying it would cancel the wait. The 200 ms let
    // answers in progress go out; io.stop() is then needed because open event streams keep queuing
    // work and run() would not return by itself.
    auto timer = std::make_shared<net::steady_timer>(state_->io, std::chrono::milliseconds(200));
    timer->async_wait([this, timer](beast::error_code) { state_->io.stop(); });
  });
}

}  // namespace launcher
