// vorl_launcher's server as a stranger meets it: a running server on the
// loopback, asked by requests that lack the secret, name another host, come
// from another page's origin, or carry what a change must not.
#include <gtest/gtest.h>

// Boost 1.74's Asio uses std::exchange without including <utility>.
#include <utility>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "builder/files.h"
#include "builder/layout.h"
#include "builder/operations.h"
#include "builder/port_lock.h"
#include "fake_port.h"
#include "launcher/guard.h"
#include "launcher/instance.h"
#include "launcher/jobs.h"
#include "launcher/server.h"
#include "support.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using testing_support::TempDir;
using testing_support::writeTextFile;

// 64 hex digits, the length and alphabet that newSecret() gives. It is fixed so that ask() can
// send it and the tests can search answers for it.
const std::string secret = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The status stays 0 when no answer could be read. No expected status is 0, so a broken connection
// fails the comparison instead of passing for a refusal.
struct Answer {
  unsigned status = 0;
  std::string body;
  http::fields headers;
};

// Where a request carries the secret: nowhere, in the Authorization header (right or wrong), in
// the launcher's cookie, or as the `token` parameter of the address.
enum class Key { none, bearer, wrongBearer, cookie, query };

// One request, written in the tables below as a brace list in the order method, target, key, Host,
// Origin, content type, body. The constructor must stay non-explicit for that. An empty origin or
// content type sends no such header at all, which differs from sending an empty one.
struct Ask {
  Ask(std::string m = "GET", std::string t = "/api/state", Key k = Key::bearer, std::string h = "",
      std::string o = "", std::string type = "", std::string b = "")
      : method(std::move(m)),
        target(std::move(t)),
        key(k),
        host(std::move(h)),
        origin(std::move(o)),
        contentType(std::move(type)),
        body(std::move(b)) {}
  std::string method;
  std::string target;
  Key key;
  std::string host;  // "" for the server's own
  std::string origin;
  std::string contentType;
  std::string body;
};

// A launcher serving a port folder with one game, on a port the system picks.
class LauncherServer : public ::testing::Test {
 protected:
  // Each test gets a fresh folder, board and server. The game's files are written before the board
  // and the server exist. A failed ASSERT here leaves `serving` without a thread, and TearDown
  // still runs.
  void SetUp() override {
    writeTextFile(port / "games/ryn/game.toml",
                  "[game]\ntitle = \"Ryn and the Lantern Road\"\nboot_file = SLUS_900.11\n"
                  "boot_hash_xxh3_128 = 0123\n[recompiler]\nconfig = ryn.toml\n");
    writeTextFile(port / "games/ryn/ryn.toml", "x");
    // The server works on this very board, so a test can look at `jobs` directly to see what a
    // request did.
    jobs = std::make_unique<launcher::JobBoard>(port.path());
    server = std::make_unique<launcher::Server>(0, secret, *jobs);
    ASSERT_EQ(server->problem(), "");
    // run() occupies its thread until stop(), which leaves the test's own thread free to send
    // requests and wait for the answers.
    serving = std::thread([this] { server->run(); });
  }
  // stop() has to come before join(), or the join would wait for a run() that nobody ends. Both
  // checks are for a SetUp that gave up halfway. A thread still joinable when the fixture is
  // destroyed would end the whole test program.
  void TearDown() override {
    if (server) server->stop();
    if (serving.joinable()) serving.join();
  }

  std::string own() const { return "127.0.0.1:" + std::to_string(server->port()); }

  // Sends one request on a connection of its own and waits for the answer. A failed connect throws
  // and so fails the test; later errors land in `ec`, because a refusal may come together with a
  // broken connection.
  Answer ask(const Ask& a) const {
    net::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(net::ip::tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), server->port()));
    // "/" becomes "/?token=...", while a target that already has a query gets "&token=..." added.
    std::string target = a.target;
    if (a.key == Key::query)
      target += (target.find('?') == std::string::npos ? "?token=" : "&token=") + secret;
    // A method other than POST and PUT is sent as GET. The 11 is Beast's way to write HTTP/1.1.
    http::request<http::string_body> request(a.method == "POST"  ? http::verb::post
                                             : a.method == "PUT" ? http::verb::put
                                                                 : http::verb::get,
                                             target, 11);
    request.set(http::field::host, a.host.empty() ? own() : a.host);
    if (a.key == Key::bearer) request.set(http::field::authorization, "Bearer " + secret);
    // As long as the real secret, so its length alone does not give it away as wrong.
    if (a.key == Key::wrongBearer) request.set(http::field::authorization, "Bearer " + std::string(64, '0'));
    // The cookie's name contains the server's port. Another cookie stands before it, so the server
    // must find its own in a list rather than take the whole header.
    if (a.key == Key::cookie)
      request.set(http::field::cookie,
                  "other=1; vorl_launcher_" + std::to_string(server->port()) + "=" + secret);
    if (!a.origin.empty()) request.set(http::field::origin, a.origin);
    if (!a.contentType.empty()) request.set(http::field::content_type, a.contentType);
    request.body() = a.body;
    // Sets Content-Length from the body, so it must come after the body is in place.
    request.prepare_payload();
    beast::error_code ec;
    // This error is deliberately not looked at: a server may answer 413 before it has taken the
    // whole body, which can make the write fail. The read below reuses `ec` and still picks up
    // that answer.
    http::write(stream, request, ec);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Beast's own limit for a response is 8 MiB; a larger answer would end in an error instead of
    // a body.
    parser.body_limit(64 * 1024 * 1024);
    if (a.target == "/api/events") {
      // The stream never ends: its header and first event are enough.
      http::read_header(stream, buffer, parser, ec);
    } else {
      http::read(stream, buffer, parser, ec);
    }
    Answer answer;
    // An error after the header is complete still hands over the status and headers, which is what
    // most cases compare.
    if (ec && ec != http::error::end_of_stream && !parser.is_header_done()) return answer;
    answer.status = parser.get().result_int();
    answer.body = parser.get().body();
    answer.headers = parser.get().base();
    return answer;
  }

  // Members are destroyed in reverse order, so the server goes before the board it refers to, and
  // the folder goes last.
  TempDir port;
  std::unique_ptr<launcher::JobBoard> jobs;
  std::unique_ptr<launcher::Server> server;
  std::thread serving;
};

// A table of requests that are each wrong in one respect, so the status shows which check
// answered. The last entries are right in all respects and show that the refusals are not simply
// the answer to everything.
TEST_F(LauncherServer, refusesWhoeverLacksTheSecretOrTheRightToAct) {
  const std::string json = "application/json";
  // Blank text is no JSON either, so 413 rather than 400 shows that the size is judged before the
  // content.
  const std::string big(launcher::bodyLimit + 4096, ' ');
  struct Case {
    const char* what;
    Ask ask;
    unsigned status;
  };
  // What a browser names as the origin of the launcher's own page. With the cookie it gets a POST
  // past the 403: "Stop with nothing running" reaches the board and gives 409.
  const std::string ownOrigin = "http://" + own();
  const std::vector<Case> cases = {
      {"no secret", {"GET", "/api/state", Key::none}, 401},
      {"a wrong secret", {"GET", "/api/state", Key::wrongBearer}, 401},
      {"the page without the secret", {"GET", "/", Key::none}, 401},
      {"the event stream without the secret", {"GET", "/api/events", Key::none}, 401},
      {"a foreign Host, with the secret", {"GET", "/api/state", Key::bearer, "rebound.example:80"}, 403},
      {"the loopback at another port", {"GET", "/api/state", Key::bearer, "127.0.0.1:1"}, 403},
      {"the cookie and a foreign Origin",
       {"POST", "/api/stop", Key::cookie, "", "http://evil.example", json, "{}"},
       403},
      {"the cookie and no Origin", {"POST", "/api/stop", Key::cookie, "", "", json, "{}"}, 403},
      {"a bearer and a foreign Origin",
       {"POST", "/api/stop", Key::bearer, "", "http://evil.example", json, "{}"},
       403},
      {"a form's body",
       {"POST", "/api/stop", Key::bearer, "", "", "application/x-www-form-urlencoded", "a=b"},
       415},
      {"a text body", {"POST", "/api/stop", Key::cookie, "", ownOrigin, "text/plain", "{}"}, 415},
      {"JSON that does not parse", {"POST", "/api/prepare", Key::bearer, "", "", json, "{\"game\":"}, 400},
      {"a body that is no object", {"POST", "/api/play", Key::bearer, "", "", json, "[1]"}, 400},
      {"a body over the limit", {"POST", "/api/stop", Key::bearer, "", "", json, big}, 413},
      {"a state change as GET", {"GET", "/api/stop", Key::bearer}, 405},
      {"another method", {"PUT", "/api/state", Key::bearer, "", "", json, "{}"}, 405},
      {"a relative disc image",
       {"POST", "/api/prepare", Key::bearer, "", "", json, R"({"game":"ryn","image":"ryn.iso"})"},
       400},
      {"a game the port lacks",
       {"POST", "/api/prepare", Key::bearer, "", "", json, R"({"game":"../x","image":"/discs/ryn.iso"})"},
       400},
      {"arguments that are no list",
       {"POST", "/api/play", Key::bearer, "", "", json, R"({"args":"-x"})"},
       400},
      {"a folder listed without the secret",
       {"POST", "/api/browse", Key::none, "", "", json, R"({"path":"/"})"},
       401},
      {"a folder listed by another page",
       {"POST", "/api/browse", Key::cookie, "", "http://evil.example", json, R"({"path":"/"})"},
       403},
      {"a folder listed as GET", {"GET", "/api/browse", Key::bearer}, 405},
      {"a relative folder", {"POST", "/api/browse", Key::bearer, "", "", json, R"({"path":"../.."})"}, 400},
      {"a folder with a line feed",
       {"POST", "/api/browse", Key::bearer, "", "", json, R"({"path":"/tmp
x"})"},
       400},
      {"a file listed as a folder",
       {"POST", "/api/browse", Key::bearer, "", "", json, R"({"path":"/dev/null"})"},
       400},
      {"an update from a relative path",
       {"POST", "/api/update", Key::bearer, "", "", json, R"({"from":"port.zip"})"},
       400},
      {"Stop with nothing running", {"POST", "/api/stop", Key::cookie, "", ownOrigin, json, "{}"}, 409},
      {"the state with the secret", {"GET", "/api/state", Key::bearer}, 200},
      {"the page with the cookie", {"GET", "/", Key::cookie}, 200},
  };
  // All cases share one server, and none of them may start a job: the 409 for Stop depends on an
  // idle board.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer answer = ask(c.ask);
    EXPECT_EQ(answer.status, c.status);
    // No other page may ever read an answer.
    EXPECT_EQ(answer.headers.count(http::field::access_control_allow_origin), 0u);
    // A missing header reads as empty text here, so an answer without the policy fails as well.
    // This holds for refusals as much as for the page itself.
    EXPECT_NE(std::string(answer.headers["Content-Security-Policy"]).find("default-src 'none'"),
              std::string::npos);
    // Neither an error text nor the page may repeat the secret, even to someone who sent it.
    EXPECT_EQ(answer.body.find(secret), std::string::npos);
  }
}

// The first visit brings the key in the address. The 303 sends the browser on to a plain "/", so
// the key does not stay in the address bar, and the cookie takes over from there. HttpOnly keeps
// the cookie from scripts, SameSite=Strict from requests that other sites cause.
TEST_F(LauncherServer, theSecretInTheAddressBecomesACookieAndLeavesTheAddress) {
  const Answer answer = ask({"GET", "/", Key::query});
  EXPECT_EQ(answer.status, 303u);
  EXPECT_EQ(std::string(answer.headers[http::field::location]), "/");
  const std::string cookie(answer.headers[http::field::set_cookie]);
  EXPECT_NE(cookie.find("=" + secret), std::string::npos);
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
  // Another page's address with a wrong key gets nothing.
  Ask wrong{"GET", "/?token=" + std::string(64, 'f'), Key::none};
  EXPECT_EQ(ask(wrong).status, 401u);
}

// The folder lies outside the port's, since a disc image may be anywhere. The text file and the
// hidden folder must be missing from the listing, and "Ryn.ISO" shows that the extension counts in
// capitals too.
TEST_F(LauncherServer, theFolderBrowserListsFoldersAndDiscImagesOnly) {
  TempDir folder;
  writeTextFile(folder / "games/readme.txt", "x");
  writeTextFile(folder / "Ryn.ISO", "x");
  writeTextFile(folder / "notes.txt", "x");
  writeTextFile(folder / ".hidden/a.iso", "x");
  // dump() escapes the path, which matters for the backslashes of a Windows one.
  const nlohmann::json body = {{"path", folder.path()}};
  const Answer answer = ask({"POST", "/api/browse", Key::bearer, "", "", "application/json", body.dump()});
  ASSERT_EQ(answer.status, 200u) << answer.body;
  const nlohmann::json listing = nlohmann::json::parse(answer.body);
  EXPECT_EQ(listing["path"], folder.path());
  // Compared as a list, so the order counts as well: "Ryn.ISO" comes before "games", as capitals
  // do in byte order. The readme inside `games` does not appear, because the listing goes one
  // level deep.
  const nlohmann::json expected = {
      {{"name", "Ryn.ISO"},
       {"path", folder.path() + testing_support::separator + "Ryn.ISO"},
       {"kind", "image"}},
      {{"name", "games"}, {"path", folder.path() + testing_support::separator + "games"}, {"kind", "folder"}},
  };
  EXPECT_EQ(listing["entries"], expected);
  // The places start at home, then the port's folder.
  ASSERT_GE(listing["places"].size(), 1u);
  EXPECT_TRUE(std::any_of(listing["places"].begin(), listing["places"].end(),
                          [](const nlohmann::json& place) { return place["label"] == "The port's folder"; }));
}

// The title comes from the game.toml that SetUp wrote. With nothing but configuration in the
// folder the game is "not built", and `job` is null until a first job starts.
TEST_F(LauncherServer, answersTheStateAndTheGamesByTitle) {
  const Answer answer = ask({"GET", "/api/state", Key::bearer});
  ASSERT_EQ(answer.status, 200u);
  const nlohmann::json state = nlohmann::json::parse(answer.body);
  ASSERT_EQ(state["games"].size(), 1u);
  EXPECT_EQ(state["games"][0]["title"], "Ryn and the Lantern Road");
  EXPECT_EQ(state["games"][0]["state"], "not built");
  EXPECT_TRUE(state["job"].is_null());
}

// The refusal must come as the answer to the POST itself, not as a job that starts and then fails.
// `held` keeps the lock until the test ends.
TEST_F(LauncherServer, aPortHeldByAnotherRunRefusesEveryJobWithTheReason) {
  const builder::PortLock held(port.path());
  // Without the lock the requests below could start real jobs, so there is no point in going on.
  ASSERT_EQ(held.outcome(), builder::PortLock::Outcome::taken);
  for (const char* path : {"/api/optimize", "/api/play", "/api/package"}) {
    SCOPED_TRACE(path);
    const Answer answer = ask({"POST", path, Key::bearer, "", "", "application/json", "{}"});
    EXPECT_EQ(answer.status, 409u);
    EXPECT_FALSE(nlohmann::json::parse(answer.body)["error"].get<std::string>().empty());
  }
  EXPECT_TRUE(jobs->state()["job"].is_null());
}

// Read from the system's own table of sockets, not from what the server says.
TEST_F(LauncherServer, listensOnTheLoopbackOnly) {
  std::ifstream table("/proc/net/tcp");
  if (!table) GTEST_SKIP() << "no /proc/net/tcp on this system";
  char hexPort[8];
  // The table writes ports as four capital hex digits: 4321 would be 10E1.
  std::snprintf(hexPort, sizeof hexPort, "%04X", server->port());
  std::set<std::string> listening;
  std::string line;
  // Skips the line of column titles.
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    // 0A is the kernel's code for a listening socket. Connections in other states are passed over.
    if (state == "0A" && local.substr(local.find(':') + 1) == hexPort)
      listening.insert(local.substr(0, local.find(':')));
  }
  EXPECT_EQ(listening, std::set<std::string>{"0100007F"});
  // A system without IPv6 has no such table, and the loop then ends at once. The title line needs
  // no skipping, as its fourth word is not 0A.
  std::ifstream table6("/proc/net/tcp6");
  while (table6 && std::getline(table6, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    EXPECT_FALSE(state == "0A" && local.substr(local.find(':') + 1) == hexPort) << line;
  }
}

// A job as the page runs it: one at a time, stopped with everything it
// started, its stop told as its result, and the launcher ready for the next.
TEST(LauncherJobs, aStoppedJobEndsWithItsReasonAndTheNextOneMayStart) {
  TempDir pids;
  const std::string toolPid = pids / "tool.pid", grandchildPid = pids / "grandchild.pid";
  // The tool starts a grandchild, notes its own process number and then runs on, so a stop has two
  // generations to end.
  const testing_support::FakePort fake("spawn " + testing_support::forScript(grandchildPid) +
                                       " forever\npid " + testing_support::forScript(toolPid) +
                                       "\nforever\n");
  launcher::JobBoard jobs(fake.port);
  launcher::JobRequest build;
  build.game = "ryn";
  build.image = fake.image;
  // start() returns the reason for a refusal, or "" once the job is under way; it does not wait
  // for the job's end.
  ASSERT_EQ(jobs.start(build), "");
  // Both numbers must be on disk before the stop. Otherwise the stop could come before the
  // processes exist, and there would be nothing to check afterwards.
  ASSERT_TRUE(testing_support::waitForText(toolPid));
  ASSERT_TRUE(testing_support::waitForText(grandchildPid));
  // A second tab's request while it runs changes nothing.
  EXPECT_NE(jobs.start(build), "");
  const std::uint64_t id = jobs.state()["job"]["id"];
  // stop() tells whether there was a job to stop, and wait() returns when that job is over. That
  // is why the same call gives false right after it.
  EXPECT_TRUE(jobs.stop());
  jobs.wait();
  EXPECT_FALSE(jobs.stop());
  EXPECT_TRUE(
      testing_support::endsSoon(std::stol(testing_support::readTextFile(toolPid)), std::chrono::seconds(10)));
  EXPECT_TRUE(testing_support::endsSoon(std::stol(testing_support::readTextFile(grandchildPid)),
                                        std::chrono::seconds(10)));

  // The board keeps the last job after its end, under the same id, so the page can still show how
  // it went.
  const nlohmann::json job = jobs.state()["job"];
  EXPECT_EQ(job["id"], id);
  EXPECT_EQ(job["result"], "stopped");
  EXPECT_EQ(job["reason"], "the build was stopped: you pressed Stop in the launcher");
  EXPECT_FALSE(job["hint"].get<std::string>().empty());
  EXPECT_FALSE(job["running"].get<bool>());
  // The stage that was interrupted must say so, and none may be left as "running" for a job that
  // has ended.
  std::vector<std::string> states;
  for (const nlohmann::json& stage : job["stages"]) states.push_back(stage["state"]);
  EXPECT_NE(std::find(states.begin(), states.end(), "stopped"), states.end());
  EXPECT_EQ(std::find(states.begin(), states.end(), "running"), states.end());
  // The log is vorl_build's, and holds the stop.
  EXPECT_NE(builder::readFile(builder::PortLayout(fake.port).log).find("you pressed Stop in the launcher"),
            std::string::npos);

  ASSERT_EQ(jobs.start(build), "");
  EXPECT_NE(jobs.state()["job"]["id"], id);
  // This stop follows the start at once, with no wait for the tool. Such an early request must not
  // get lost either.
  jobs.stop();
  jobs.wait();
  EXPECT_EQ(jobs.state()["job"]["result"], "stopped");
}

// Play from the page: the game's output comes to the page line by line, its
// status is the job's, and Stop ends the game as it ends a build.
TEST(LauncherJobs, playShowsTheGamesLinesAndStopEndsTheGame) {
  TempDir tmp;
  const std::string port = tmp / "src", gamePid = tmp / "game.pid";
  // Puts a new game in place for each case. The zeros go after the helper's own content, so it
  // still runs.
  const auto installGame = [&port](const std::string& script) {
    const std::string runner = testing_support::installHelper(builder::builtRunner(port), script);
    // A built game is at least 1 MiB.
    std::ofstream(runner, std::ios::binary | std::ios::app) << std::string(1 << 20, '\0');
  };
  launcher::JobBoard jobs(port);
  launcher::JobRequest play;
  play.kind = launcher::JobKind::play;
  // One argument with spaces in it. The first case prints it back through $1, which would show
  // just "at" if it were split on the way.
  play.args = {"at the lantern"};
  // `result` tells how the job ended, `status` how the game did. A game that fails or crashes by
  // itself is still "done"; "stopped" is for the Stop button.
  struct Case {
    const char* what;
    std::string script;
    bool stop;
    const char* result;
    int status;
    const char* line;
  };
  // 134 is 128 + 6, the usual form for a death by signal 6, SIGABRT. The Stop case prints its line
  // before it writes its number, so the line is out by the time the test sees the file and stops
  // the game.
  const std::vector<Case> cases = {
      {"the game ends", "line the game says $1\nexit 7\n", false, "done", 7, "the game says at the lantern"},
#ifndef _WIN32
      // An abort: the sanitizers take a SIGSEGV for a report of their own.
      {"the game crashes", "line about to fall\nraise 6\n", false, "done", 134, "about to fall"},
#endif
      {"Stop", "line started\npid " + testing_support::forScript(gamePid) + "\nforever\n", true, "stopped", 0,
       "started"},
  };
  // One board plays all the cases in turn, so each also shows that the one before left it ready.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    installGame(c.script);
    ASSERT_EQ(jobs.start(play), "");
    if (c.stop) {
      ASSERT_TRUE(testing_support::waitForText(gamePid));
      EXPECT_TRUE(jobs.stop());
    }
    jobs.wait();
    const nlohmann::json job = jobs.state()["job"];
    EXPECT_EQ(job["result"], c.result);
    EXPECT_EQ(job["gameStatus"], c.status);
    // Only a crash is named as one; a stop or an exit of the game's own is not.
    EXPECT_EQ(job["crash"], c.status == 134 ? "an abort (SIGABRT)" : "");
    // The job's lines may hold more than the game's output, so the wanted one is searched for by
    // kind and text.
    bool seen = false;
    for (const nlohmann::json& line : job["lines"])
      seen = seen || (line["kind"] == "game" && line["text"] == c.line);
    EXPECT_TRUE(seen) << job["lines"].dump();
    if (c.stop) {
      EXPECT_TRUE(testing_support::endsSoon(std::stol(testing_support::readTextFile(gamePid)),
                                            std::chrono::seconds(10)));
    }
  }
}

// The last case changes one digit at the very end: a key ending in "a" gets "b", any other gets
// "a", so it differs whatever key was drawn. The cases of 63 and 65 digits catch a comparison that
// stops at the shorter text.
TEST(LauncherSecret, comparesWholeSecretsOnly) {
  const std::string key = launcher::newSecret();
  ASSERT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(launcher::newSecret(), key);
  struct Case {
    std::string given;
    bool same;
  };
  const std::vector<Case> cases = {{key, true},
                                   {"", false},
                                   {key.substr(0, 63), false},
                                   {key + "0", false},
                                   {std::string(64, '0'), false},
                                   {key.substr(0, 63) + (key.back() == 'a' ? "b" : "a"), false}};
  for (const Case& c : cases) EXPECT_EQ(launcher::sameSecret(c.given, key), c.same) << c.given;
  // Two empty texts are equal, yet must not count as a match, or a launcher without a secret would
  // let in a request without one.
  EXPECT_FALSE(launcher::sameSecret("", ""));
}

// The page a second start or the browser opens carries the key, so only this
// user may read it; and the address goes in escaped.
TEST(LauncherInstance, theOpeningPageIsPrivateAndRedirects) {
  TempDir port;
  // The address holds a quote, "<" and "&", which would break out of the page's markup if written
  // as they are. ">" does no harm there and stays, as the expected text shows.
  ASSERT_EQ(launcher::announce(port.path(), 4321, "http://127.0.0.1:4321/?token=ab\"<x>&c"), "");
  const std::string page = builder::readFile(launcher::openingPage(port.path()));
  EXPECT_NE(page.find("url=http://127.0.0.1:4321/?token=ab&quot;&lt;x>&amp;c"), std::string::npos);
  std::error_code ec;
  const auto permissions = std::filesystem::status(launcher::openingPage(port.path()), ec).permissions();
  // Windows keeps it private by an access list of its own, which these bits do not show.
  if (!testing_support::underWine()) {
    // No bit for the group or for others may be set; what the owner may do is left open.
    EXPECT_EQ(permissions & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);
  }
  // Nobody answers at that port: the note is not taken for a running launcher.
  EXPECT_FALSE(launcher::runningLauncher(port.path()).has_value());
  // Takes the page away again, so that no key stays on disk after the launcher has ended.
  launcher::withdraw(port.path());
  EXPECT_FALSE(std::filesystem::exists(launcher::openingPage(port.path()), ec));
}

}  // namespace
