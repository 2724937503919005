// syncSource of an unchanged source tree against `rsync -a --checksum --delete`
// of the same trees, side by side in one run.
//
//   bench_sync [FOLDER] [FILES] [MEGABYTES]     (defaults: a temporary folder, 20000, 500)
//
// The trees live in FOLDER/vorl-sync-bench, which is deleted at the end. Both
// tools read the same source files: the folder handed to syncSource is made
// of hard links to the source tree, since syncSource deletes it when done.
// Page cache warm for both (the trees were just written); rounds alternate
// which tool goes first.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "bench/bench_util.h"
#include "builder/files.h"
#include "builder/launcher_support.h"
#include "platform/for_tests/starts.h"

namespace fs = std::filesystem;

namespace {

using bench::Clock;
using bench::median;
using bench::Noise;
using bench::secondsSince;

bool makeSource(const fs::path& source, int files, std::uint64_t megabytes, std::uint64_t& bytes) {
  Noise noise;
  const std::uint64_t average = megabytes * 1024 * 1024 / static_cast<std::uint64_t>(files);
  std::vector<char> data;
  bytes = 0;
  for (int i = 0; i < files; ++i) {
    // 100 files a folder, two levels deep, sizes spread around the average.
    const fs::path folder = source / ("group" + std::to_string(i / 1000)) / ("dir" + std::to_string(i / 100));
    std::error_code ec;
    fs::create_directories(folder, ec);
    data.resize(static_cast<std::size_t>(average / 2 + noise.next(average)) & ~std::size_t{7});
    noise.fill(data);
    std::ofstream out(folder / ("file" + std::to_string(i) + ".cpp"), std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) return false;
    bytes += data.size();
  }
  return true;
}

bool copyTree(const fs::path& from, const fs::path& to, bool link) {
  std::error_code ec;
  fs::copy(
      from, to,
      fs::copy_options::recursive | (link ? fs::copy_options::create_hard_links : fs::copy_options::none),
      ec);
  if (ec) std::fprintf(stderr, "copying %s: %s\n", from.string().c_str(), ec.message().c_str());
  return !ec;
}

int run(int argc, char** argv) {
  std::error_code ec;
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path(ec);
  const int files = argc > 2 ? std::atoi(argv[2]) : 20000;
  const std::uint64_t megabytes = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 500;
  if (files <= 0 || megabytes == 0) {
    std::fprintf(stderr, "usage: bench_sync [FOLDER] [FILES] [MEGABYTES]\n");
    return 2;
  }
  if (!platform::commandExists("rsync")) {
    std::fprintf(stderr,
                 "rsync is not installed, and it is what this benchmark compares with: apt-get install rsync "
                 "(bash bench/run.sh installs it)\n");
    return 2;
  }

  const fs::path root = base / "vorl-sync-bench";
  fs::remove_all(root, ec);
  const fs::path source = root / "source";
  const fs::path target = root / "target";
  const fs::path rsyncTarget = root / "rsync-target";
  const fs::path unpacked = root / "unpacked";

  const bench::ScopedFolder cleanup(root);

  std::uint64_t bytes = 0;
  auto start = Clock::now();
  if (!makeSource(source, files, megabytes, bytes)) {
    std::fprintf(stderr, "could not write the source tree\n");
    return 1;
  }
  std::uint64_t copied = 0, unchanged = 0, removed = 0;
  // The target starts as a first sync would leave it, list file included.
  if (!copyTree(source, unpacked, false) || !copyTree(source, rsyncTarget, false)) return 1;
  std::string why;
  if (!builder::syncSource(unpacked.string(), target.string(), copied, unchanged, removed, why)) {
    std::fprintf(stderr, "first sync: %s\n", why.c_str());
    return 1;
  }
  std::printf("tree: %d files, %.1f MB, in %zu folders (made in %.1f s)\n", files,
              static_cast<double>(bytes) / (1024.0 * 1024.0), static_cast<std::size_t>((files + 99) / 100),
              secondsSince(start));

  const int rounds = 5;
  std::vector<double> syncTimes, rsyncTimes;
  for (int round = 0; round < rounds; ++round) {
    if (!copyTree(source, unpacked, true)) return 1;
    const auto timeSync = [&] {
      const auto begin = Clock::now();
      const bool synced =
          builder::syncSource(unpacked.string(), target.string(), copied, unchanged, removed, why);
      syncTimes.push_back(secondsSince(begin));
      return synced && copied == 0 && removed == 0 && unchanged == static_cast<std::uint64_t>(files);
    };
    const auto timeRsync = [&] {
      const auto begin = Clock::now();
      const int status = platform::runAndWait(
          "rsync", {"-a", "--checksum", "--delete", source.string() + "/", rsyncTarget.string() + "/"});
      rsyncTimes.push_back(secondsSince(begin));
      return status == 0;
    };
    const bool ok = round % 2 == 0 ? timeSync() && timeRsync() : timeRsync() && timeSync();
    if (!ok) {
      std::fprintf(stderr, "round %d failed: \"%s\" copied %llu unchanged %llu removed %llu\n", round + 1,
                   why.c_str(), static_cast<unsigned long long>(copied),
                   static_cast<unsigned long long>(unchanged), static_cast<unsigned long long>(removed));
      return 1;
    }
    std::printf("round %d: syncSource %.3f s   rsync %.3f s\n", round + 1, syncTimes.back(),
                rsyncTimes.back());
  }

  // What syncSource spends on deleting its unpacked folder, which rsync never does.
  if (!copyTree(source, unpacked, true)) return 1;
  start = Clock::now();
  fs::remove_all(unpacked, ec);
  const double removal = secondsSince(start);

  std::printf("median: syncSource %.3f s   rsync -a --checksum --delete %.3f s   (ratio %.2f)\n",
              median(syncTimes), median(rsyncTimes), median(syncTimes) / median(rsyncTimes));
  std::printf("of which deleting the unpacked folder (%d links): %.3f s\n", files, removal);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::guarded("bench_sync", [&] { return run(argc, argv); });
}
