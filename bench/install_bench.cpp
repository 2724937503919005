// installDirectory over an unchanged generated tree, as the install stage runs
// it (".h" into one folder, ".cpp" into another), next to reading both trees
// once with `cat` and to `rsync -rc` on the same trees; then the peak memory
// of one call as a single file grows.
//
//   install_bench [FOLDER] [FILES] [MEGABYTES]     (defaults: a temporary folder, 5000, 300)
//   install_bench --tree GENERATED [FOLDER]         (a real generated folder, copied; no memory part)
//
// The trees live in FOLDER/vorl-install-bench, which is deleted at the end.
// Page cache warm for every tool (the trees were just written, and one
// untimed round runs first); rounds alternate which tool goes first. Peak
// memory is the high-water mark of a fresh process (this program started
// again with --peak), so that no earlier work of the benchmark counts.
// Linux only (/proc/self/status); needs sh, cat and rsync on PATH.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "bench/bench_util.h"
#include "builder/files.h"
#include "platform/for_tests/starts.h"

namespace fs = std::filesystem;

namespace {

using bench::Clock;
using bench::median;
using bench::Noise;
using bench::secondsSince;

bool writeBytes(const fs::path& file, const std::vector<char>& data) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

// The generated folder, flat, half headers and half sources, and the two
// runtime folders already holding the same bytes.
bool makeTrees(const fs::path& root, int files, std::uint64_t megabytes, std::uint64_t& bytes) {
  Noise noise;
  const std::uint64_t average = megabytes * 1024 * 1024 / static_cast<std::uint64_t>(files);
  std::error_code ec;
  for (const char* folder : {"generated", "include", "runner"}) fs::create_directories(root / folder, ec);
  std::vector<char> data;
  bytes = 0;
  for (int i = 0; i < files; ++i) {
    data.resize(static_cast<std::size_t>(average / 2 + noise.next(average)) & ~std::size_t{7});
    noise.fill(data);
    const bool header = i % 2 == 0;
    const std::string name = "func_" + std::to_string(i) + (header ? ".h" : ".cpp");
    if (!writeBytes(root / "generated" / name, data) ||
        !writeBytes(root / (header ? "include" : "runner") / name, data))
      return false;
    bytes += data.size();
  }
  return true;
}

// The trees from a real generated folder: its headers and sources, each also
// in its runtime folder, as a build leaves them.
bool copyTrees(const fs::path& root, const fs::path& source, int& files, std::uint64_t& bytes) {
  std::error_code ec;
  for (const char* folder : {"generated", "include", "runner"}) fs::create_directories(root / folder, ec);
  for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& from = it->path();
    const bool header = from.extension() == ".h";
    if (!it->is_regular_file() || (!header && from.extension() != ".cpp")) continue;
    for (const char* folder : {"generated", header ? "include" : "runner"})
      if (!fs::copy_file(from, root / folder / from.filename(), ec)) return false;
    bytes += fs::file_size(from, ec);
    ++files;
  }
  return !ec && files > 0;
}

bool install(const fs::path& root, int files) {
  std::uint64_t copied = 0, left = 0;
  const std::string generated = (root / "generated").string();
  builder::installDirectory(generated, (root / "include").string(), ".h", copied, left);
  builder::installDirectory(generated, (root / "runner").string(), ".cpp", copied, left);
  if (copied == 0 && left == static_cast<std::uint64_t>(files)) return true;
  std::fprintf(stderr, "install copied %llu, left %llu\n", static_cast<unsigned long long>(copied),
               static_cast<unsigned long long>(left));
  return false;
}

bool catBoth(const fs::path& root) {
  return platform::runAndWait("/bin/sh", {"-c", "cat -- \"$1\"/* \"$2\"/* \"$3\"/* >/dev/null", "sh",
                                          (root / "generated").string(), (root / "include").string(),
                                          (root / "runner").string()}) == 0;
}

// The floor: every file of the three folders read once, in this process,
// through one buffer; what cat does without starting a program or paying for
// its per-file buffer.
bool readBoth(const fs::path& root) {
  std::vector<char> buffer(256 * 1024);
  std::error_code ec;
  for (const char* folder : {"generated", "include", "runner"}) {
    for (fs::directory_iterator it(root / folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::ifstream in(it->path(), std::ios::binary);
      while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
      }
      if (in.bad()) return false;
    }
  }
  return !ec;
}

bool rsyncBoth(const fs::path& root) {
  const std::string generated = (root / "generated").string() + "/";
  return platform::runAndWait("rsync", {"-rc", "--include=*.h", "--exclude=*", generated,
                                        (root / "include").string() + "/"}) == 0 &&
         platform::runAndWait("rsync", {"-rc", "--include=*.cpp", "--exclude=*", generated,
                                        (root / "runner").string() + "/"}) == 0;
}

// The high-water mark of this process image alone: getrusage's figure would
// carry the parent's over, since posix_spawn shares its memory until exec.
long peakKilobytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// The child's side of a peak measurement: one comparison of FROM/x.h with
// TO/x.h, by installDirectory or, for contrast, by reading both files whole.
int measurePeak(const std::string& how, const std::string& from, const std::string& to,
                const std::string& result) {
  bool same = false;
  if (how == "blocks") {
    std::uint64_t copied = 0, left = 0;
    builder::installDirectory(from, to, ".h", copied, left);
    same = left == 1 && copied == 0;
  } else {
    same = builder::readFile(to + "/x.h") == builder::readFile(from + "/x.h");
  }
  std::ofstream(result) << (same ? peakKilobytes() : -1L);
  return 0;
}

long peakOf(const std::string& self, const std::string& how, const fs::path& root) {
  const fs::path result = root / "peak.txt";
  std::error_code ec;
  fs::remove(result, ec);
  if (platform::runAndWait(
          self, {"--peak", how, (root / "from").string(), (root / "to").string(), result.string()}) != 0)
    return -1;
  long kilobytes = -1;
  std::ifstream(result) >> kilobytes;
  return kilobytes;
}

int run(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--peak") return measurePeak(argv[2], argv[3], argv[4], argv[5]);

  std::error_code ec;
  const bool real = argc > 2 && std::string(argv[1]) == "--tree";
  const fs::path tree = real ? fs::absolute(argv[2]) : fs::path();
  if (real) argv += 2, argc -= 2;
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path(ec);
  int files = argc > 2 && !real ? std::atoi(argv[2]) : 5000;
  const std::uint64_t megabytes = argc > 3 && !real ? std::strtoull(argv[3], nullptr, 10) : 300;
  if (files <= 0 || megabytes == 0) {
    std::fprintf(
        stderr,
        "usage: install_bench [FOLDER] [FILES] [MEGABYTES] | install_bench --tree GENERATED [FOLDER]\n");
    return 2;
  }
  if (!platform::commandExists("rsync")) {
    std::fprintf(stderr,
                 "rsync is not installed, and it is what this benchmark compares with: apt-get install rsync "
                 "(bash bench/run.sh installs it)\n");
    return 2;
  }
  const std::string self = fs::read_symlink("/proc/self/exe", ec).string();

  const fs::path root = fs::absolute(base) / "vorl-install-bench";
  fs::remove_all(root, ec);
  const bench::ScopedFolder cleanup(root);

  std::uint64_t bytes = 0;
  auto start = Clock::now();
  if (real) files = 0;
  if (real ? !copyTrees(root, tree, files, bytes) : !makeTrees(root, files, megabytes, bytes)) {
    std::fprintf(stderr, "could not write the trees%s\n", real ? (" from " + tree.string()).c_str() : "");
    return 1;
  }
  std::printf("trees: %d generated files, %.1f MB, each also in its runtime folder (made in %.1f s)\n", files,
              static_cast<double>(bytes) / (1024.0 * 1024.0), secondsSince(start));

  // One untimed round, so that every tool meets the same warm cache.
  if (!install(root, files) || !catBoth(root) || !readBoth(root) || !rsyncBoth(root)) return 1;

  const int rounds = 7;
  std::vector<double> installTimes, catTimes, readTimes, rsyncTimes;
  const auto timed = [](std::vector<double>& times, auto&& run) {
    const auto begin = Clock::now();
    const bool ok = run();
    times.push_back(secondsSince(begin));
    return ok;
  };
  for (int round = 0; round < rounds; ++round) {
    const auto runInstall = [&] { return timed(installTimes, [&] { return install(root, files); }); };
    const auto runCat = [&] { return timed(catTimes, [&] { return catBoth(root); }); };
    const auto runRead = [&] { return timed(readTimes, [&] { return readBoth(root); }); };
    const auto runRsync = [&] { return timed(rsyncTimes, [&] { return rsyncBoth(root); }); };
    const bool ok = round % 2 == 0 ? runInstall() && runCat() && runRead() && runRsync()
                                   : runRsync() && runRead() && runCat() && runInstall();
    if (!ok) {
      std::fprintf(stderr, "round %d failed\n", round + 1);
      return 1;
    }
    const auto index = static_cast<std::size_t>(round);
    std::printf("round %d: installDirectory %.3f s   cat %.3f s   read %.3f s   rsync -rc %.3f s\n",
                round + 1, installTimes[index], catTimes[index], readTimes[index], rsyncTimes[index]);
  }
  const double installMedian = median(installTimes);
  std::printf("median: installDirectory %.3f s   cat %.3f s   read %.3f s   rsync -rc %.3f s\n",
              installMedian, median(catTimes), median(readTimes), median(rsyncTimes));
  std::printf("installDirectory / cat %.2f   / read %.2f   / rsync -rc %.2f\n",
              installMedian / median(catTimes), installMedian / median(readTimes),
              installMedian / median(rsyncTimes));

  if (real) return 0;

  // One identical file growing from 1 MB to 200 MB.
  fs::remove_all(root / "generated", ec);
  fs::remove_all(root / "include", ec);
  fs::remove_all(root / "runner", ec);
  fs::create_directories(root / "from", ec);
  fs::create_directories(root / "to", ec);
  std::printf("peak memory of one call comparing one unchanged file:\n");
  for (const std::uint64_t size : {1ULL, 10ULL, 50ULL, 100ULL, 200ULL}) {
    Noise noise;
    std::vector<char> data(static_cast<std::size_t>(size * 1024 * 1024));
    noise.fill(data);
    if (!writeBytes(root / "from/x.h", data) || !writeBytes(root / "to/x.h", data)) return 1;
    data.clear();
    data.shrink_to_fit();
    const long blocks = peakOf(self, "blocks", root);
    const long whole = peakOf(self, "whole", root);
    if (blocks < 0 || whole < 0) {
      std::fprintf(stderr, "peak measurement failed at %llu MB\n", static_cast<unsigned long long>(size));
      return 1;
    }
    std::printf("  %3llu MB file: installDirectory %6.1f MB   reading both whole %6.1f MB\n",
                static_cast<unsigned long long>(size), static_cast<double>(blocks) / 1024.0,
                static_cast<double>(whole) / 1024.0);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::guarded("install_bench", [&] { return run(argc, argv); });
}
