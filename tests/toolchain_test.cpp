// The toolchain stage's downloads: with the real curl, tar and unzip against
// a file:// mirror and a small HTTP server of our own (tests/download_server.py)
// that cuts, stalls, refuses and ignores ranges, with a table of our own
// archives and pins; and, on every platform, the arguments curl gets and what
// each of its failures reads as, with the test helper in curl's place.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "builder/download.h"
#include "builder/files.h"
#include "builder/pipeline.h"
#include "builder/runner.h"
#include "builder/stop_token.h"
#include "fake_port.h"
#include "platform/digest.h"
#include "platform/executables.h"
#include "platform/links.h"
#include "platform/text.h"
#include "support.h"

namespace {

using testing_support::readTextFile;
using testing_support::TempDir;
using testing_support::writeTextFile;
using Lines = std::vector<std::string>;

TEST(Toolchain, hostTableIsPinned) {
  for (const builder::ToolRow& row : builder::hostTools()) {
    EXPECT_EQ(row.sha256.size(), 64u) << row.label;
    EXPECT_EQ(row.host.rfind("https://github.com/", 0), 0u) << row.label;
  }
  // The digest service itself, on a known text.
  testing_support::TempDir tmp;
  testing_support::writeTextFile(tmp / "abc", "abc");
  EXPECT_EQ(platform::fileSha256(tmp / "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(platform::fileSha256(tmp / "missing"), "");
}

bool exists(const std::string& path) { return builder::somethingAt(path); }

// Waits of a few tenths of a second where the program waits seconds.
builder::DownloadLimits quickLimits() {
  builder::DownloadLimits limits;
  limits.stallSeconds = 1;
  limits.firstPause = std::chrono::milliseconds(100);
  limits.longestPause = std::chrono::seconds(2);
  return limits;
}

// ---- curl's arguments and what its failures read as (every platform) --------

// The test helper stands in for curl on PATH: it records its arguments and
// working folder, writes what the script says and ends with its code.
struct FakeCurl : testing_support::FakePort {
  FakeCurl() : FakePort(withoutToolchains()) {
    callbacks.onLine = [this](const std::string& line) { lines.push_back(line); };
    callbacks.onToolLine = [this](const std::string& line) { toolLines.push_back(line); };
  }

  // `answer` is the script's end: what curl prints and how it exits.
  bool fetch(const std::string& answer, const std::string& host = "https://mirror.example", int tries = 2) {
    testing_support::installHelper(bin + "/curl", "args " + record + "\ncwd " + folder + "\n" + answer);
    const testing_support::ScopedEnv path("PATH", testing_support::pathStartingWith(bin).c_str());
    const testing_support::ScopedEnv mirror("VORL_TOOLCHAIN_MIRROR", nullptr);
    builder::Build& build = this->build();
    build.downloadLimits = quickLimits();
    build.downloadLimits.tries = tries;
    const builder::ToolRow row{"Tool", "v1/tool.tar", host, "tool.tar", "", "tool/proof", sha256, ""};
    std::string why;
    const bool fetched = builder::fetchArchive(build, row, build.layout.toolchains + "/tool.tar", why);
    if (!why.empty()) build.say(why);
    return fetched;
  }
  std::vector<std::vector<std::string>> runs() const { return testing_support::readArgRecords(record); }

  const std::string bin = tmp / "bin";
  const std::string record = testing_support::forScript(tmp / "args");
  const std::string folder = testing_support::forScript(tmp / "cwd");
  const std::string sha256 = "b6b4cdf4a8a4f1e8e5d6f4b9b6a4e86e1f8ad8a0e5a6e2f1f55c0dab6f4e5b9a";
  Lines toolLines;
};

TEST(ToolchainDownload, curlGetsTheResumeTimeAndStallOptionsAndFileNamesInTheToolchainsFolder) {
  FakeCurl curl;
  // What curl writes goes to the part file (named relative to its working
  // folder), its -w line closes its output.
  ASSERT_TRUE(curl.fetch("write tool.tar.part archive bytes\nline vorl-download-status 200 000\nexit 0\n"));
  ASSERT_EQ(curl.runs().size(), 1u);
  EXPECT_EQ(curl.runs()[0], (Lines{"-q",
                                   "-fL",
                                   "-sS",
                                   "-C",
                                   "-",
                                   "--connect-timeout",
                                   "30",
                                   "--speed-limit",
                                   "1024",
                                   "--speed-time",
                                   "1",
                                   "-D",
                                   "tool.tar.headers",
                                   "-o",
                                   "tool.tar.part",
                                   "-w",
                                   "\\nvorl-download-status %{http_code} %{http_connect}\\n",
                                   "--max-filesize",
                                   std::to_string(builder::defaultMostBytes),
                                   "--url",
                                   "https://mirror.example/v1/tool.tar"}));
  EXPECT_EQ(platform::resolvedPath(platform::toPath(readTextFile(curl.folder))),
            platform::resolvedPath(platform::toPath(curl.layout.toolchains)));
  EXPECT_EQ(readTextFile(curl.layout.toolchains + "/tool.tar"), "archive bytes");
  EXPECT_FALSE(exists(curl.layout.toolchains + "/tool.tar.part"));
  EXPECT_FALSE(exists(curl.layout.toolchains + "/tool.tar.headers"));
  EXPECT_EQ(curl.lines, Lines{"fetching Tool, once"});
  // The log gets the final size; never curl's -w line.
  EXPECT_EQ(curl.toolLines, Lines{"tool.tar: 13 bytes received"});
}

TEST(ToolchainDownload, eachFailureSaysWhyAndOnlyPassingOnesAreTriedAgain) {
  const std::string sentence = "could not download Tool - check the connection, then press B again: ";
  const std::string mirrorHint =
      "VORL_TOOLCHAIN_MIRROR can name a place that holds v1/tool.tar (a folder too, as file:///...)";
  const std::string proxyHint = "behind a proxy, name it in HTTPS_PROXY";
  const std::string busy = "downloading Tool: the server answered 503 for https://mirror.example/v1/tool.tar";
  struct Case {
    const char* name;
    std::string answer;  // the fake curl's output and exit
    std::size_t runs;
    Lines lines;  // after "fetching Tool, once"
    std::string host = "https://mirror.example";
    const char* proxy = nullptr;  // HTTPS_PROXY
  };
  const auto status = [](const char* http, const char* connect, int exit) {
    return std::string("line vorl-download-status ") + http + " " + connect + "\nexit " +
           std::to_string(exit) + "\n";
  };
  const std::vector<Case> cases{
      {"404, with a login in the address that no line shows",
       status("404", "000", 22),
       1,
       {sentence + "the server answered 404 for https://mirror.example/v1/tool.tar; " + mirrorHint},
       "https://player:secret@mirror.example"},
      {"a certificate that cannot be verified",
       status("000", "000", 60),
       1,
       {sentence + "the certificate of mirror.example could not be verified - a proxy may be replacing it; " +
        mirrorHint}},
      {"a proxy that wants a login for CONNECT",
       status("000", "407", 56),
       1,
       {sentence + "the proxy asked for a login; give it in HTTPS_PROXY, as http://user:password@host:port"}},
      {"a proxy that wants a login for a plain request",
       status("407", "000", 22),
       1,
       {sentence + "the proxy asked for a login; give it in HTTPS_PROXY, as http://user:password@host:port"}},
      {"a host that cannot be found",
       status("000", "000", 6),
       2,
       {"downloading Tool: the host mirror.example could not be found; trying again in 0.1 s (try 2 of 2)",
        sentence + "the host mirror.example could not be found (2 tries); " + proxyHint}},
      {"a connection that times out before any answer",
       status("000", "000", 28),
       2,
       {"downloading Tool: the connection to mirror.example was refused or timed out; trying again in 0.1 s "
        "(try 2 of 2)",
        sentence + "the connection to mirror.example was refused or timed out (2 tries); " + proxyHint}},
      {"a stall after the answer",
       status("200", "000", 28),
       2,
       {"downloading Tool: the transfer stalled, below 1.0 KB/s for 1 s; trying again in 0.1 s (try 2 of 2)",
        sentence + "the transfer stalled, below 1.0 KB/s for 1 s (2 tries)"}},
      {"503, honouring Retry-After in seconds",
       "write tool.tar.headers HTTP/1.1 503 Busy\\r\\nRetry-After: 1\\r\\n\\r\\n\n" +
           status("503", "000", 22),
       2,
       {busy + "; trying again in 1 s (try 2 of 2)",
        sentence + "the server answered 503 for https://mirror.example/v1/tool.tar (2 tries)"}},
      {"429, honouring a Retry-After date against the answer's own",
       "write tool.tar.headers HTTP/1.1 429 Slow down\\r\\nDate: Wed, 21 Oct 2015 07:28:00 GMT\\r\\n"
       "Retry-After: Wed, 21 Oct 2015 07:28:02 GMT\\r\\n\\r\\n\n" +
           status("429", "000", 22),
       2,
       {"downloading Tool: the server answered 429 for https://mirror.example/v1/tool.tar; trying again in 2 "
        "s "
        "(try 2 of 2)",
        sentence + "the server answered 429 for https://mirror.example/v1/tool.tar (2 tries)"}},
      {"a write that fails on a disk with room",
       status("200", "000", 23),
       1,
       {sentence +
        "the archive could not be written into the toolchains folder {toolchains}; let your account "
        "write to it"}},
      {"a proxy that refuses the connection",
       status("000", "000", 7),
       2,
       {"downloading Tool: the proxy http://127.0.0.1:1 refused the connection or did not answer; trying "
        "again "
        "in 0.1 s (try 2 of 2)",
        sentence +
            "the proxy http://127.0.0.1:1 refused the connection or did not answer (2 tries); check that "
            "it runs, or correct HTTPS_PROXY"},
       "https://mirror.example",
       "http://127.0.0.1:1"},
      {"a proxy that times out, its login not shown",
       status("000", "000", 28),
       2,
       {"downloading Tool: the proxy http://proxy.example:3128 refused the connection or did not answer; "
        "trying "
        "again in 0.1 s (try 2 of 2)",
        sentence +
            "the proxy http://proxy.example:3128 refused the connection or did not answer (2 tries); check "
            "that it runs, or correct HTTPS_PROXY"},
       "https://mirror.example",
       "http://player:secret@proxy.example:3128"},
      {"a redirect loop",
       "line curl: (47) Maximum (50) redirects followed\n" + status("302", "000", 47),
       1,
       {sentence + "the server mirror.example sends the download round in a circle of redirects; " +
        mirrorHint}},
      {"curl crashing", status("000", "000", 139), 1, {sentence + "curl crashed (signal 11)"}},
      {"an exit of curl's that has no words of ours: curl's own",
       "line curl: (61) Unrecognized content encoding type\n" + status("200", "000", 61),
       1,
       {sentence + "curl could not finish: Unrecognized content encoding type"}},
      {"more than the archive can be, known in advance",
       status("200", "000", 63),
       1,
       {sentence +
        "the server sent more than the 1.1 GB that tool.tar can be; the server, or a proxy or portal on "
        "the way, sends something else; " +
        mirrorHint}},
      {"a file:// mirror without the file",
       status("000", "000", 37),
       1,
       {sentence + "there is no file at file:///mirror/v1/tool.tar; " + mirrorHint},
       "file:///mirror"},
  };
  for (const Case& c : cases) {
    FakeCurl curl;
    const testing_support::ScopedEnv noProxies[] = {{"https_proxy", nullptr}, {"all_proxy", nullptr},
                                                    {"ALL_PROXY", nullptr},   {"no_proxy", nullptr},
                                                    {"NO_PROXY", nullptr},    {"HTTPS_PROXY", c.proxy}};
    EXPECT_FALSE(curl.fetch(c.answer, c.host)) << c.name;
    EXPECT_EQ(curl.runs().size(), c.runs) << c.name;
    Lines expected{"fetching Tool, once"};
    for (std::string line : c.lines) {
      if (const std::size_t at = line.find("{toolchains}"); at != std::string::npos)
        line.replace(at, 12, curl.layout.toolchains);
      expected.push_back(line);
    }
    EXPECT_EQ(curl.lines, expected) << c.name;
    for (const std::string& line : curl.lines) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    EXPECT_FALSE(exists(curl.layout.toolchains + "/tool.tar")) << c.name;
    EXPECT_FALSE(exists(curl.layout.toolchains + "/tool.tar.headers")) << c.name;
  }
}

}  // namespace

#ifndef _WIN32

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

namespace {

int shell(const std::string& command) { return std::system(command.c_str()); }

bool haveTools() { return shell("command -v curl tar unzip zip >/dev/null") == 0; }

// No proxy of the machine's may stand between curl and the test's server.
struct NoProxy {
  testing_support::ScopedEnv http{"http_proxy", nullptr}, https{"https_proxy", nullptr},
      httpsUpper{"HTTPS_PROXY", nullptr}, all{"ALL_PROXY", nullptr}, allLower{"all_proxy", nullptr};
};

// A port directory, the toolchains folder beside it, and a "server" folder
// holding the downloads under their release paths.
struct Mirror : testing_support::FakePort {
  Mirror() : FakePort(withoutToolchains()) {
    callbacks.onLine = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex);
      lines.push_back(line);
    };
    callbacks.onToolLine = [this](const std::string& line) { toolLines.push_back(line); };
    // A tar.gz holding tool-1/bin/tool, and a zip holding ninja (unpacked
    // into a subfolder), like the CMake and Ninja rows; a plain tar of the
    // same tool, which GNU tar makes exactly 10,240 bytes long.
    writeTextFile(tmp / "stage/tool-1/bin/tool", "#!/bin/sh\n");
    writeTextFile(tmp / "stage/ninja", "ninja");
    writeTextFile(tmp / "stage/other", "other");
    EXPECT_EQ(shell("mkdir -p '" + server + "/v1' && cd '" + tmp.path() + "/stage' && tar -czf '" + server +
                    "/v1/tool-1.tar.gz' tool-1 && tar -cf '" + server + "/v1/tool-1.tar' tool-1 && zip -q '" +
                    server + "/v1/ninja.zip' ninja && zip -q '" + server + "/v1/other.zip' other"),
              0);
    limits = quickLimits();
  }

  builder::ToolRow row(const std::string& label, const std::string& file, const std::string& archive,
                       const std::string& into, const std::string& proof) const {
    return {label,
            "v1/" + file,
            "file://" + server,
            archive,
            into,
            proof,
            platform::fileSha256(server + "/v1/" + file),
            ""};
  }
  builder::ToolRow tarRow() const {
    return row("Tool", "tool-1.tar.gz", "tool-1.tar.gz", "", "tool-1/bin/tool");
  }
  builder::ToolRow zipRow() const {
    return row("Ninja", "ninja.zip", "ninja-1.zip", "ninja-1", "ninja-1/ninja");
  }
  // The plain tar, from the given host.
  builder::ToolRow plainTarRow(const std::string& host) const {
    builder::ToolRow plain = row("Tool", "tool-1.tar", "tool-1.tar", "", "tool-1/bin/tool");
    plain.host = host;
    return plain;
  }

  // Runs the rows; the stage's messages land in `lines`, tool output in `toolLines`.
  bool install(const std::vector<builder::ToolRow>& rows, builder::StopToken* stop = nullptr) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      lines.clear();
    }
    toolLines.clear();
    callbacks.stopToken = stop;
    builder::Build& build = this->build();
    build.downloadLimits = limits;
    std::string why;
    const bool installed = builder::installTools(build, rows, why);
    if (!why.empty()) build.say(why);
    return installed;
  }
  Lines linesSoFar() {
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
  }

  const std::string& toolchains = layout.toolchains;
  const std::string server = tmp / "server";
  builder::DownloadLimits limits;
  std::mutex mutex;
  Lines toolLines;
};

TEST(Toolchain, downloadsChecksAndUnpacksEachRowOnce) {
  if (!haveTools()) GTEST_SKIP() << "needs curl, tar, unzip and zip";
  Mirror mirror;
  ASSERT_TRUE(mirror.install({mirror.tarRow(), mirror.zipRow()}));
  EXPECT_EQ(mirror.lines, (std::vector<std::string>{"fetching Tool, once", "unpacking Tool",
                                                    "fetching Ninja, once", "unpacking Ninja"}));
  EXPECT_EQ(readTextFile(mirror.toolchains + "/tool-1/bin/tool"), "#!/bin/sh\n");
  // GNU tar reads no zip: unzip took over.
  EXPECT_EQ(readTextFile(mirror.toolchains + "/ninja-1/ninja"), "ninja");
  EXPECT_TRUE(platform::fileIsExecutable(mirror.toolchains + "/ninja-1/ninja"));
  for (const char* left : {"tool-1.tar.gz", "tool-1.tar.gz.part", "ninja-1.zip", "ninja-1.zip.part"})
    EXPECT_FALSE(exists(mirror.toolchains + "/" + left)) << left;

  // Installed rows are not touched again.
  std::filesystem::remove_all(mirror.server);
  ASSERT_TRUE(mirror.install({mirror.tarRow(), mirror.zipRow()}));
  EXPECT_TRUE(mirror.lines.empty());
}

TEST(Toolchain, anArchiveLeftByAnEarlierBuildIsUnpackedWithoutADownload) {
  if (!haveTools()) GTEST_SKIP() << "needs curl, tar, unzip and zip";
  Mirror mirror;
  const builder::ToolRow row = mirror.tarRow();
  std::filesystem::create_directories(mirror.toolchains);
  std::filesystem::copy_file(mirror.server + "/v1/tool-1.tar.gz", mirror.toolchains + "/tool-1.tar.gz");
  std::filesystem::remove_all(mirror.server);
  ASSERT_TRUE(mirror.install({row}));
  EXPECT_EQ(mirror.lines, std::vector<std::string>{"unpacking Tool"});
  EXPECT_TRUE(exists(mirror.toolchains + "/tool-1/bin/tool"));
}

TEST(Toolchain, anArchiveThatIsNotThePinnedOneIsDeletedBeforeAnythingIsUnpacked) {
  if (!haveTools()) GTEST_SKIP() << "needs curl, tar, unzip and zip";
  Mirror mirror;
  const builder::ToolRow row = mirror.tarRow();
  // The same name, other bytes: on the mirror, or left in the toolchains folder.
  std::filesystem::copy_file(mirror.server + "/v1/other.zip", mirror.server + "/v1/tool-1.tar.gz",
                             std::filesystem::copy_options::overwrite_existing);
  const std::string found = platform::fileSha256(mirror.server + "/v1/other.zip");
  const std::string message = "the archive of Tool does not match its pinned SHA-256: expected " +
                              row.sha256 + ", found " + found +
                              ". It was deleted; the next build downloads it again.";
  EXPECT_FALSE(mirror.install({row, mirror.zipRow()}));
  EXPECT_EQ(mirror.lines, (std::vector<std::string>{"fetching Tool, once", message}));
  EXPECT_FALSE(exists(mirror.toolchains + "/tool-1.tar.gz"));
  EXPECT_FALSE(exists(mirror.toolchains + "/other"));
  EXPECT_FALSE(exists(mirror.toolchains + "/ninja-1"));

  std::filesystem::copy_file(mirror.server + "/v1/other.zip", mirror.toolchains + "/tool-1.tar.gz");
  EXPECT_FALSE(mirror.install({row}));
  EXPECT_EQ(mirror.lines, std::vector<std::string>{message});
  EXPECT_FALSE(exists(mirror.toolchains + "/tool-1.tar.gz"));
  EXPECT_FALSE(exists(mirror.toolchains + "/other"));
}

TEST(Toolchain, anArchiveWithoutTheProofFileFailsAndIsDeleted) {
  if (!haveTools()) GTEST_SKIP() << "needs curl, tar, unzip and zip";
  Mirror mirror;
  const builder::ToolRow row = mirror.row("Other", "other.zip", "other.zip", "o", "o/missing");
  EXPECT_FALSE(mirror.install({row}));
  EXPECT_EQ(mirror.lines,
            (std::vector<std::string>{"fetching Other, once", "unpacking Other",
                                      "unpacking Other failed. Everything it printed is in the log."}));
  EXPECT_FALSE(exists(mirror.toolchains + "/other.zip"));
}

// A row the build can go on without (the compiler cache) fails as any row
// does, its archive rules kept, and then says so in one more line; the rows
// after it are installed, and the build goes on.
TEST(Toolchain, aRowTheBuildCanGoWithoutNeverFailsIt) {
  if (!haveTools()) GTEST_SKIP() << "needs curl, tar, unzip and zip";
  const std::string without = "the build goes on without it";
  struct Case {
    const char* name;
    std::function<builder::ToolRow(Mirror&)> row;
    Lines said;  // the starts of the lines before the one that the build goes on
  };
  const Case cases[] = {
      {"unpacks without its program",
       [](Mirror& m) { return m.row("Other", "other.zip", "other.zip", "o", "o/missing"); },
       {"fetching Other, once", "unpacking Other",
        "unpacking Other failed. Everything it printed is in the log."}},
      {"its pin does not match",
       [](Mirror& m) {
         builder::ToolRow row = m.tarRow();
         std::filesystem::copy_file(m.server + "/v1/other.zip", m.toolchains + "/tool-1.tar.gz");
         row.label = "Other";
         return row;
       },
       {"the archive of Other does not match its pinned SHA-256"}},
      {"cannot be fetched",
       [](Mirror& m) {
         builder::ToolRow row = m.tarRow();
         row.host = "file://" + m.tmp / "nowhere";
         return row;
       },
       {"fetching Tool, once", "could not download Tool: there is no file at "}},
  };
  for (const Case& c : cases) {
    Mirror mirror;
    std::filesystem::create_directories(mirror.toolchains);
    builder::ToolRow optional = c.row(mirror);
    optional.withoutIt = without;
    EXPECT_TRUE(mirror.install({optional, mirror.zipRow()})) << c.name;
    Lines lines = mirror.lines;
    ASSERT_GE(lines.size(), 3U) << c.name;
    // The zip row's two lines come last, after the one that the build goes on.
    EXPECT_EQ(Lines(lines.end() - 3, lines.end()),
              (Lines{without, "fetching Ninja, once", "unpacking Ninja"}))
        << c.name;
    lines.resize(lines.size() - 3);
    ASSERT_EQ(lines.size(), c.said.size()) << c.name;
    for (std::size_t i = 0; i < lines.size(); ++i)
      EXPECT_EQ(lines[i].rfind(c.said[i], 0), 0U) << c.name << ": " << lines[i];
    EXPECT_FALSE(exists(mirror.toolchains + "/" + optional.archive)) << c.name;
    EXPECT_FALSE(exists(mirror.toolchains + "/" + optional.proof)) << c.name;
    EXPECT_TRUE(exists(mirror.toolchains + "/ninja-1/ninja")) << c.name;
  }
}

TEST(Toolchain, theMirrorSettingReplacesTheHost) {
  if (!haveTools()) GTEST_SKIP() << "needs curl, tar, unzip and zip";
  Mirror mirror;
  builder::ToolRow row = mirror.tarRow();
  row.host = "file:///nonexistent-host";
  ::setenv("VORL_TOOLCHAIN_MIRROR", ("file://" + mirror.server).c_str(), 1);
  const bool installed = mirror.install({row});
  ::unsetenv("VORL_TOOLCHAIN_MIRROR");
  EXPECT_TRUE(installed);
  EXPECT_TRUE(exists(mirror.toolchains + "/tool-1/bin/tool"));
}

// One answer that promises more bytes than it sends, then closes.
class ShortServer {
 public:
  ShortServer() {
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(socket_, 4) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      return;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      const int client = ::accept(socket_, nullptr, nullptr);
      if (client < 0) return;
      char request[4096];
      (void)::read(client, request, sizeof request);
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n0123456789";
      (void)::write(client, answer.data(), answer.size());
      ::close(client);
    });
  }
  ~ShortServer() {
    ::shutdown(socket_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(socket_);
  }
  ShortServer(const ShortServer&) = delete;
  ShortServer& operator=(const ShortServer&) = delete;
  int port() const { return port_; }

 private:
  int socket_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(Toolchain, aDownloadCutShortKeepsItsPartFileAndFails) {
  if (!haveTools()) GTEST_SKIP() << "needs curl, tar, unzip and zip";
  const NoProxy noProxy;
  Mirror mirror;
  ShortServer server;
  ASSERT_NE(server.port(), 0);
  builder::ToolRow row = mirror.tarRow();
  row.host = "http://127.0.0.1:" + std::to_string(server.port());
  mirror.limits.tries = 1;  // the server answers once
  EXPECT_FALSE(mirror.install({row}));
  EXPECT_EQ(mirror.lines, (std::vector<std::string>{"fetching Tool, once",
                                                    "could not download Tool - check the connection, then "
                                                    "press B again: the connection broke off"}));
  EXPECT_EQ(readTextFile(mirror.toolchains + "/tool-1.tar.gz.part"), "0123456789");
  EXPECT_FALSE(exists(mirror.toolchains + "/tool-1.tar.gz"));
}

// ---- Against a real HTTP server ---------------------------------------------

using testing_support::DownloadServer;
using testing_support::Request;

std::vector<std::string> answers(const std::vector<Request>& requests) {
  std::vector<std::string> out;
  for (const Request& request : requests) out.push_back(request.answer);
  return out;
}

std::string replaced(std::string text, const std::string& token, const std::string& value) {
  for (std::size_t at = 0; (at = text.find(token, at)) != std::string::npos; at += value.size())
    text.replace(at, token.size(), value);
  return text;
}

#define NEEDS_SERVER(server)                                          \
  if (!haveTools()) GTEST_SKIP() << "needs curl, tar, unzip and zip"; \
  if (!(server).running()) GTEST_SKIP() << "needs python3 for the test server"

TEST(ToolchainServer, eachBehaviourOfTheServerEndsInThePinnedArchiveOrSaysWhyNot) {
  const NoProxy noProxy;
  Mirror mirror;
  DownloadServer server(mirror.server);
  NEEDS_SERVER(server);
  // The plain tar is 10,240 bytes: 40 % is 4,096.
  const std::string whole = readTextFile(mirror.server + "/v1/tool-1.tar");
  ASSERT_EQ(whole.size(), 10240u);
  const std::string fetching = "fetching Tool, once";
  const std::string unpacking = "unpacking Tool";
  const std::string cutOff =
      "downloading Tool: the connection broke off; trying again in 0.1 s, going on from 4.1 KB (try 2 of 5)";
  struct Case {
    const char* behaviour;
    bool installed;
    std::vector<std::string> requests;  // "<status> <range>" each
    Lines lines;                        // $ADDRESS: the download's address
    std::string leftPart{};             // what an earlier build left in the part file
    const char* file = "tool-1.tar";    // what the server sends
  };
  const std::vector<Case> cases{
      {"whole", true, {"200 -"}, {fetching, unpacking}},
      {"cut", true, {"200 -", "206 bytes=4096-"}, {fetching, cutOff, unpacking}},
      {"ignore",
       true,
       {"200 -", "200 bytes=4096-", "200 -"},
       {fetching, cutOff,
        "downloading Tool: the server sends the whole file, not the rest of the 4.1 KB received; starting "
        "the "
        "file over (try 3 of 5)",
        unpacking}},
      {"refuse",
       true,
       {"416 bytes=4096-", "200 -"},
       {fetching, "going on from the 4.1 KB an earlier build received",
        "downloading Tool: the server cannot send the rest of the 4.1 KB received; starting the file over "
        "(try 2 "
        "of 5)",
        unpacking},
       whole.substr(0, 4096)},
      {"whole",
       true,
       {"206 bytes=4096-"},
       {fetching, "going on from the 4.1 KB an earlier build received", unpacking},
       whole.substr(0, 4096)},
      // All of it arrived before, but was never renamed.
      {"whole",
       true,
       {"416 bytes=10240-"},
       {fetching, "going on from the 10.2 KB an earlier build received", unpacking},
       whole},
      {"busy",
       true,
       {"503 -", "503 -", "200 -"},
       {fetching, "downloading Tool: the server answered 503 for $ADDRESS; trying again in 1 s (try 2 of 5)",
        "downloading Tool: the server answered 503 for $ADDRESS; trying again in 1 s (try 3 of 5)",
        unpacking}},
      {"stall",
       true,
       {"200 -", "206 bytes=4096-"},
       {fetching,
        "downloading Tool: the transfer stalled, below 1.0 KB/s for 1 s; trying again in 0.1 s, going on "
        "from "
        "4.1 KB (try 2 of 5)",
        unpacking}},
      {"missing",
       false,
       {"404 -"},
       {fetching,
        "could not download Tool - check the connection, then press B again: the server answered 404 for "
        "$ADDRESS; VORL_TOOLCHAIN_MIRROR can name a place that holds $PATH (a folder too, as file:///...)"}},
      {"whole",
       false,
       {"200 -"},
       {fetching,
        "the archive of Tool does not match its pinned SHA-256: expected $PIN, found $FOUND. It was "
        "deleted; the next build downloads it again."},
       "",
       "other.zip"},
  };
  int serial = 0;
  for (const Case& c : cases) {
    // A path of its own for each case: the server counts requests by path.
    const std::string served = "v1/" + std::to_string(++serial) + "/tool-1.tar";
    std::filesystem::create_directories(mirror.server + "/v1/" + std::to_string(serial));
    std::filesystem::copy_file(mirror.server + "/v1/" + c.file, mirror.server + "/" + served);
    std::filesystem::remove_all(mirror.toolchains);
    builder::ToolRow row = mirror.plainTarRow(server.address(c.behaviour));
    row.path = served;
    if (!c.leftPart.empty()) writeTextFile(mirror.toolchains + "/tool-1.tar.part", c.leftPart);
    const std::size_t before = server.requests().size();

    const std::string name = std::string(c.behaviour) + " " + std::to_string(serial);
    EXPECT_EQ(mirror.install({row}), c.installed) << name;
    Lines expected;
    for (const std::string& line : c.lines)
      expected.push_back(replaced(
          replaced(replaced(replaced(line, "$ADDRESS", row.host + "/" + row.path), "$PATH", row.path), "$PIN",
                   row.sha256),
          "$FOUND", platform::fileSha256(mirror.server + "/" + served)));
    EXPECT_EQ(mirror.lines, expected) << name;
    const std::vector<Request> all = server.requests(before + c.requests.size());
    const std::vector<Request> mine(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    EXPECT_EQ(answers(mine), c.requests) << name;
    EXPECT_EQ(exists(mirror.toolchains + "/tool-1/bin/tool"), c.installed) << name;
    for (const char* left : {"tool-1.tar", "tool-1.tar.part", "tool-1.tar.headers"})
      EXPECT_FALSE(exists(mirror.toolchains + "/" + left)) << name << ": " << left;
    if (std::string(c.behaviour) == "cut") {
      // Nothing was sent twice: the second answer held exactly the rest.
      ASSERT_EQ(mine.size(), 2u);
      EXPECT_EQ(mine[0].bytes + mine[1].bytes, whole.size());
    }
  }
}

TEST(ToolchainServer, aCutDownloadGoesOnInTheNextBuild) {
  const NoProxy noProxy;
  Mirror mirror;
  DownloadServer server(mirror.server);
  NEEDS_SERVER(server);
  const builder::ToolRow row = mirror.plainTarRow(server.address("cut"));
  mirror.limits.tries = 1;
  EXPECT_FALSE(mirror.install({row}));
  EXPECT_EQ(mirror.lines.back(),
            "could not download Tool - check the connection, then press B again: the connection broke off");
  EXPECT_EQ(std::filesystem::file_size(mirror.toolchains + "/tool-1.tar.part"), 4096u);

  ASSERT_TRUE(mirror.install({row}));
  EXPECT_EQ(mirror.lines, (Lines{"fetching Tool, once", "going on from the 4.1 KB an earlier build received",
                                 "unpacking Tool"}));
  EXPECT_EQ(answers(server.requests(2)), (std::vector<std::string>{"200 -", "206 bytes=4096-"}));
}

TEST(ToolchainServer, aRefusedConnectionAProxyLoginAndAnUnverifiedCertificateSayWhy) {
  const NoProxy noProxy;
  Mirror mirror;
  TempDir tls;
  const bool haveOpenssl =
      shell(
          "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
          "/CN=127.0.0.1 -keyout '" +
          tls.path() + "/key.pem' -out '" + tls.path() + "/cert.pem' >/dev/null 2>&1") == 0;
  DownloadServer server(mirror.server);
  DownloadServer secure(mirror.server, {tls / "cert.pem", tls / "key.pem"});
  NEEDS_SERVER(server);

  // A port that nothing listens on.
  int closedPort = 0;
  {
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), size);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
    closedPort = ntohs(address.sin_port);
    ::close(probe);
  }
  // curl would take "insecure" from a curlrc; the download reads none.
  TempDir home;
  writeTextFile(home / ".curlrc", "insecure\n");
  const testing_support::ScopedEnv curlHome("CURL_HOME", home.path().c_str());

  const std::string sentence = "could not download Tool - check the connection, then press B again: ";
  const std::string closed = "127.0.0.1:" + std::to_string(closedPort);
  const std::string refused = "the connection to " + closed + " was refused or timed out";
  struct Case {
    const char* name;
    std::string host;
    std::string proxy;  // HTTPS_PROXY
    Lines lines;
  };
  std::vector<Case> cases{
      {"refused",
       "http://" + closed,
       "",
       {"fetching Tool, once", "downloading Tool: " + refused + "; trying again in 0.1 s (try 2 of 5)",
        "downloading Tool: " + refused + "; trying again in 0.2 s (try 3 of 5)",
        "downloading Tool: " + refused + "; trying again in 0.4 s (try 4 of 5)",
        "downloading Tool: " + refused + "; trying again in 0.8 s (try 5 of 5)",
        sentence + refused + " (5 tries); behind a proxy, name it in HTTPS_PROXY"}},
      // A proxy that nothing listens on: the proxy is to blame, not the server.
      {"dead proxy",
       "https://downloads.invalid",
       "http://" + closed,
       {"fetching Tool, once",
        "downloading Tool: the proxy http://" + closed +
            " refused the connection or did not answer; trying again in 0.1 s (try 2 of 5)",
        "downloading Tool: the proxy http://" + closed +
            " refused the connection or did not answer; trying again in 0.2 s (try 3 of 5)",
        "downloading Tool: the proxy http://" + closed +
            " refused the connection or did not answer; trying again in 0.4 s (try 4 of 5)",
        "downloading Tool: the proxy http://" + closed +
            " refused the connection or did not answer; trying again in 0.8 s (try 5 of 5)",
        sentence + "the proxy http://" + closed +
            " refused the connection or did not answer (5 tries); check that it runs, or correct "
            "HTTPS_PROXY"}},
      // The proxy answers CONNECT with 407 whatever login it is given.
      {"proxy login",
       "https://downloads.invalid",
       "http://player:secret@127.0.0.1:" + std::to_string(server.port()),
       {"fetching Tool, once",
        sentence + "the proxy asked for a login; give it in HTTPS_PROXY, as http://user:password@host:port"}},
  };
  if (haveOpenssl && secure.running()) {
    const std::string host = "127.0.0.1:" + std::to_string(secure.port());
    cases.push_back(
        {"certificate",
         secure.address("whole", "https"),
         "",
         {"fetching Tool, once",
          sentence + "the certificate of " + host +
              " could not be verified - a proxy may be replacing it; VORL_TOOLCHAIN_MIRROR can name a "
              "place that holds v1/tool-1.tar (a folder too, as file:///...)"}});
  }
  for (const Case& c : cases) {
    const testing_support::ScopedEnv proxy("HTTPS_PROXY", c.proxy.empty() ? nullptr : c.proxy.c_str());
    EXPECT_FALSE(mirror.install({mirror.plainTarRow(c.host)})) << c.name;
    EXPECT_EQ(mirror.lines, c.lines) << c.name;
    for (const Lines* lines : {&mirror.lines, &mirror.toolLines})
      for (const std::string& line : *lines) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
  if (!haveOpenssl) GTEST_SKIP() << "the certificate case needs openssl";
}

// What the server or the toolchains folder does wrong ends the download with
// its reason, never a fuller disk: a body without end stops near the row's
// bound, a redirect loop and a folder that takes no file are named.
TEST(ToolchainServer, aServerWithoutEndARedirectLoopAndAnUnwritableFolderSayWhy) {
  const NoProxy noProxy;
  const std::string sentence = "could not download Tool - check the connection, then press B again: ";
  {
    Mirror mirror;
    DownloadServer server(mirror.server);
    NEEDS_SERVER(server);
    builder::ToolRow endless = mirror.plainTarRow(server.address("endless"));
    endless.mostBytes = 2 * 1000 * 1000;
    EXPECT_FALSE(mirror.install({endless}));
    EXPECT_EQ(mirror.lines.back(),
              sentence +
                  "the server sent more than the 2.0 MB that tool-1.tar can be; the server, "
                  "or a proxy or portal on the way, sends something else; "
                  "VORL_TOOLCHAIN_MIRROR can name a place that holds v1/tool-1.tar (a "
                  "folder too, as file:///...)");
    EXPECT_EQ(server.requests(1).size(), 1U) << "not tried again";
    EXPECT_FALSE(exists(mirror.toolchains + "/tool-1.tar.part"));

    EXPECT_FALSE(mirror.install({mirror.plainTarRow(server.address("loop"))}));
    EXPECT_EQ(mirror.lines.back(),
              sentence + "the server 127.0.0.1:" + std::to_string(server.port()) +
                  " sends the download round in a circle of redirects; VORL_TOOLCHAIN_MIRROR "
                  "can name a place that holds v1/tool-1.tar (a folder too, as file:///...)");
  }
  {
    // A folder where the part file goes is named, never taken for a full disk.
    Mirror mirror;
    std::filesystem::create_directories(mirror.toolchains + "/tool-1.tar.part/kept");
    EXPECT_FALSE(mirror.install({mirror.plainTarRow("file://" + mirror.server)}));
    EXPECT_EQ(mirror.lines.back(),
              sentence + mirror.toolchains +
                  "/tool-1.tar.part is a folder where the download goes; move it out of the "
                  "way, then build again");
    EXPECT_TRUE(exists(mirror.toolchains + "/tool-1.tar.part/kept"));
  }
  {
    // A toolchains folder on a disk that became read-only.
    testing_support::SmallDisk disk;
    if (!disk.mounted()) GTEST_SKIP() << "no file system of the test's own: " << disk.what();
    Mirror mirror;
    testing_support::FakePort::Shape shape = testing_support::FakePort::withoutToolchains();
    shape.at = disk.path() + "/game/src";
    testing_support::FakePort port(shape);
    std::filesystem::create_directories(port.layout.toolchains);
    ASSERT_TRUE(disk.makeReadOnly());
    builder::Build& build = port.build();
    build.downloadLimits = quickLimits();
    std::string why;
    EXPECT_FALSE(builder::installTools(build, {mirror.tarRow()}, why));
    build.say(why);
    ASSERT_FALSE(port.lines.empty());
    EXPECT_EQ(port.lines.back(),
              sentence + "the toolchains folder " + port.layout.toolchains +
                  " cannot be written (Read-only file system); let your account write to it, "
                  "or move the port to a folder it can write to");
  }
}

// A link in place of the part file goes itself: the download never lands in
// the file it names.
TEST(ToolchainServer, aLinkInPlaceOfThePartFileIsReplacedNotWrittenThrough) {
  const NoProxy noProxy;
  Mirror mirror;
  DownloadServer server(mirror.server);
  NEEDS_SERVER(server);
  const std::string notes = mirror.tmp / "notes.txt";
  writeTextFile(notes, "the player's own notes\n");
  std::filesystem::create_directories(mirror.toolchains);
  std::filesystem::create_symlink(notes, mirror.toolchains + "/tool-1.tar.part");
  std::filesystem::create_symlink(notes, mirror.toolchains + "/tool-1.tar.headers");
  EXPECT_TRUE(mirror.install({mirror.plainTarRow(server.address("whole"))}));
  EXPECT_EQ(readTextFile(notes), "the player's own notes\n");
  EXPECT_EQ(mirror.lines, (Lines{"fetching Tool, once", "unpacking Tool"}));
  EXPECT_TRUE(exists(mirror.toolchains + "/tool-1/bin/tool"));
}

// A login in the mirror's address reaches the server, and no command line
// that other users of the machine can read.
TEST(ToolchainServer, aLoginInTheAddressIsOnNoCommandLine) {
  const NoProxy noProxy;
  Mirror mirror;
  // Large enough at 2 MB/s that the command line can be read while it runs.
  writeTextFile(mirror.tmp / "stage/tool-1/data", std::string(3 * 1000 * 1000, 'd'));
  ASSERT_EQ(
      shell("cd '" + mirror.tmp.path() + "/stage' && tar -cf '" + mirror.server + "/v1/tool-1.tar' tool-1"),
      0);
  DownloadServer server(mirror.server);
  NEEDS_SERVER(server);
  std::string host = server.address("login");
  host.insert(host.find("://") + 3, "alice:S3cretPw@");
  std::atomic<bool> result{false};
  std::thread build([&] { result = mirror.install({mirror.plainTarRow(host)}); });
  std::string commandLine;
  testing_support::waitUntil(
      [&] {
        // A curl of this test's: a child of this process, as every user could list it.
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
          std::istringstream stat(readTextFile(entry.path() / "stat"));
          std::string pid, name, state;
          long parent = 0;
          if (!(stat >> pid >> name >> state >> parent) || parent != ::getpid() || name != "(curl)") continue;
          std::string args = readTextFile(entry.path() / "cmdline");
          std::replace(args.begin(), args.end(), '\0', ' ');
          commandLine = args;
          return true;
        }
        return false;
      },
      std::chrono::seconds(20));
  build.join();
  EXPECT_TRUE(result) << "the server took the login";
  ASSERT_FALSE(commandLine.empty()) << "curl was not seen running";
  EXPECT_EQ(commandLine.find("S3cretPw"), std::string::npos) << commandLine;
  EXPECT_EQ(commandLine.find("alice"), std::string::npos) << commandLine;
  EXPECT_EQ(answers(server.requests(1)), (std::vector<std::string>{"200 -"}));
  EXPECT_FALSE(exists(mirror.toolchains + "/tool-1.tar.curl"));
}

TEST(ToolchainServer, aStopEndsTheDownloadAtOnceWhileItRunsOrPauses) {
  const NoProxy noProxy;
  Mirror mirror;
  // Slow enough that the transfer is still running when the stop comes.
  writeTextFile(mirror.tmp / "stage/tool-1/data", std::string(4 * 1000 * 1000, 'd'));
  ASSERT_EQ(
      shell("cd '" + mirror.tmp.path() + "/stage' && tar -cf '" + mirror.server + "/v1/tool-1.tar' tool-1"),
      0);
  DownloadServer server(mirror.server);
  NEEDS_SERVER(server);
  // Long pauses: a stop that did not end them would let a second request through.
  mirror.limits.firstPause = std::chrono::seconds(30);
  mirror.limits.longestPause = std::chrono::seconds(30);
  const std::string part = mirror.toolchains + "/tool-1.tar.part";
  struct Case {
    const char* behaviour;
    std::function<bool()> stopWhen;
  };
  const std::vector<Case> cases{
      {"slow", [&] { return exists(part) && std::filesystem::file_size(part) > 0; }},
      {"busy",
       [&] {
         const Lines lines = mirror.linesSoFar();
         return !lines.empty() && lines.back().find("trying again in 30 s") != std::string::npos;
       }},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(mirror.toolchains);
    const std::size_t before = server.requests().size();
    builder::StopToken stop;
    std::atomic<bool> result{true};
    std::thread build(
        [&] { result = mirror.install({mirror.plainTarRow(server.address(c.behaviour))}, &stop); });
    const bool reached = testing_support::waitUntil(c.stopWhen, std::chrono::seconds(20));
    stop.stop();
    build.join();
    ASSERT_TRUE(reached) << c.behaviour;
    EXPECT_FALSE(result) << c.behaviour;
    EXPECT_EQ(mirror.lines.back(),
              "the download of Tool was stopped; the next build goes on from what it received")
        << c.behaviour;
    EXPECT_EQ(server.requests(before + 1).size(), before + 1) << c.behaviour;
    EXPECT_FALSE(exists(mirror.toolchains + "/tool-1.tar")) << c.behaviour;
    // What a stopped transfer received stays for the next build.
    if (std::string(c.behaviour) == "slow") {
      EXPECT_TRUE(exists(part));
    }
  }
}

}  // namespace

#endif
