// The toolchain stage's downloads with the real curl, tar and unzip against a
// file:// mirror (and a small HTTP server that cuts a transfer short), with a
// table of our own archives and pins.
#include <gtest/gtest.h>

#include <string>

#include "builder/pipeline.h"
#include "platform/digest.h"
#include "support.h"

namespace {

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

}  // namespace

#ifndef _WIN32

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "builder/internal.h"
#include "builder/pipeline.h"
#include "platform/digest.h"
#include "platform/platform.h"
#include "support.h"

namespace {

using testing_support::readTextFile;
using testing_support::TempDir;
using testing_support::writeTextFile;

int shell(const std::string& command) { return std::system(command.c_str()); }

bool haveTools() { return shell("command -v curl tar unzip zip >/dev/null") == 0; }

// A port directory, the toolchains folder beside it, and a "server" folder
// holding the downloads under their release paths.
struct Mirror {
  Mirror() {
    writeTextFile(port + "/games/ryn/game.toml", "");
    // A tar.gz holding tool-1/bin/tool, and a zip holding ninja (unpacked
    // into a subfolder), like the CMake and Ninja rows.
    writeTextFile(tmp / "stage/tool-1/bin/tool", "#!/bin/sh\n");
    writeTextFile(tmp / "stage/ninja", "ninja");
    writeTextFile(tmp / "stage/other", "other");
    EXPECT_EQ(shell("mkdir -p '" + server + "/v1' && cd '" + tmp.path() + "/stage' && tar -czf '" + server +
                    "/v1/tool-1.tar.gz' tool-1 && zip -q '" + server + "/v1/ninja.zip' ninja && zip -q '" +
                    server + "/v1/other.zip' other"),
              0);
  }

  builder::ToolRow row(const std::string& label, const std::string& file, const std::string& archive,
                       const std::string& into, const std::string& proof) const {
    return {label,
            "v1/" + file,
            "file://" + server,
            archive,
            into,
            proof,
            platform::fileSha256(server + "/v1/" + file)};
  }
  builder::ToolRow tarRow() const {
    return row("Tool", "tool-1.tar.gz", "tool-1.tar.gz", "", "tool-1/bin/tool");
  }
  builder::ToolRow zipRow() const {
    return row("Ninja", "ninja.zip", "ninja-1.zip", "ninja-1", "ninja-1/ninja");
  }

  // Runs the rows; the stage's messages land in `lines`, tool output apart.
  bool install(const std::vector<builder::ToolRow>& rows) {
    lines.clear();
    builder::Callbacks callbacks;
    callbacks.onLine = [this](const std::string& line) { lines.push_back(line); };
    callbacks.onToolLine = [](const std::string&) {};
    builder::Recipe recipe;
    builder::Build build(port, tmp / "disc.iso", recipe, callbacks);
    return builder::installTools(build, rows);
  }

  TempDir tmp;
  const std::string port = tmp / "src";
  const std::string toolchains = tmp / "toolchains";
  const std::string server = tmp / "server";
  std::vector<std::string> lines;
};

bool exists(const std::string& path) { return builder::somethingAt(path); }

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
  Mirror mirror;
  ShortServer server;
  ASSERT_NE(server.port(), 0);
  builder::ToolRow row = mirror.tarRow();
  row.host = "http://127.0.0.1:" + std::to_string(server.port());
  EXPECT_FALSE(mirror.install({row}));
  EXPECT_EQ(mirror.lines,
            (std::vector<std::string>{"fetching Tool, once",
                                      "could not download Tool - check the connection, then press B again"}));
  EXPECT_EQ(readTextFile(mirror.toolchains + "/tool-1.tar.gz.part"), "0123456789");
  EXPECT_FALSE(exists(mirror.toolchains + "/tool-1.tar.gz"));
}

}  // namespace

#endif
