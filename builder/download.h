// The Compiler stage's downloads: the pinned archives of this host, how a
// download is tried, and fetching, checking and unpacking them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace builder {

struct Build;

// How the Compiler stage tries a download: the program's own values, which
// only tests change, so that waiting for a stall or a pause costs them seconds.
struct DownloadLimits {
  int tries = 5;  // curl runs in all, each going on from what the one before received
  int connectSeconds = 30;
  // A transfer below stallBytesPerSecond for stallSeconds has stalled and is tried again.
  int stallSeconds = 60;
  int stallBytesPerSecond = 1024;
  // The pause before the second try, doubled before each later one; a
  // server's Retry-After can make it longer, up to longestPause.
  std::chrono::milliseconds firstPause{2000};
  std::chrono::milliseconds longestPause{60000};
};

// One archive of the Compiler stage. Every archive, fresh or left by an
// earlier build, must match its pinned SHA-256 before anything of it is unpacked.
struct ToolRow {
  std::string label;    // in messages
  std::string path;     // of the release download, after the host part
  std::string host;     // the project's public release page; VORL_TOOLCHAIN_MIRROR replaces it
  std::string archive;  // file name in the toolchains folder
  std::string into;     // subfolder to unpack into; empty = the toolchains folder
  std::string proof;    // relative to the toolchains folder: present = installed
  std::string sha256;   // lowercase hex
  // Empty when the build cannot go on without the row; else the line said
  // when it cannot be had, and the build goes on.
  std::string withoutIt;
  // The most a download of the archive may bring: its size with a wide
  // margin, so that a server that sends without end never fills the disk.
  // 0: defaultMostBytes.
  std::uint64_t mostBytes = 0;
};

constexpr std::uint64_t defaultMostBytes = 1024ULL * 1024 * 1024;

// This host's rows; the program has no other table.
const std::vector<ToolRow>& hostTools();

// Fetches the row's archive to `archive` from its release page or the
// mirror that VORL_TOOLCHAIN_MIRROR names. The bytes gather in archive +
// ".part", which stays between tries and between builds, so that each try
// asks only for the rest; the file is renamed to `archive` once whole. False
// with `why` filled in: what failed, or that the build was stopped.
bool fetchArchive(const Build& build, const ToolRow& row, const std::string& archive, std::string& why);

// Fetches, checks and unpacks the given rows (the Compiler stage's first
// half). Tests pass a table with their own pins; the stage passes hostTools().
// False with `why` filled in (nothing when a stop ended an unpacking). A row
// the build can go without that fails has its reason said, then its own
// line, and the next row follows.
bool installTools(Build& build, const std::vector<ToolRow>& rows, std::string& why);

}  // namespace builder
