// What the benchmark programs share: a clock, the median, and file contents
// that stay the same from run to run.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The middle value (the upper one of an even count); 0 for none.
inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A program this build made, at the path fixed when the benchmark was built;
// empty, after one line that says what to do, when it is not there.
inline std::string builtProgram(const char* path, const char* target) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(path, ec)) return path;
  std::fprintf(stderr, "%s is not built (no %s): build the target %s, or run bash bench/run.sh\n", target,
               path, target);
  return {};
}

// Runs a benchmark's body; a failure of the file system or any other
// exception becomes one line and status 1, never an abort.
template <typename Body>
int guarded(const char* name, Body body) {
  try {
    return body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name, e.what());
    return 1;
  }
}

// A file with its folders made; what a fake port's files are written with.
inline void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// tool_helper copied to where a program of a fake port goes, with the script
// it plays beside it (named like it, ".script" in place of any extension).
inline void installHelper(const std::filesystem::path& helper, const std::filesystem::path& program,
                          const std::string& script) {
  std::filesystem::create_directories(program.parent_path());
  std::filesystem::copy_file(helper, program, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::path control = program;
  control.replace_extension(".script");
  writeFile(control, script);
}

// The mean; 0 for none. Beside the median where a reading comes in coarse
// steps (CPU time in 10 ms ticks), so that many rounds resolve finer.
inline double mean(const std::vector<double>& values) {
  if (values.empty()) return 0;
  double sum = 0;
  for (const double value : values) sum += value;
  return sum / static_cast<double>(values.size());
}

// A folder removed with everything in it when the object goes, so that an
// early return leaves nothing behind.
class ScopedFolder {
 public:
  explicit ScopedFolder(std::filesystem::path root) : root_(std::move(root)) {}
  ~ScopedFolder() {
    std::error_code ignored;
    if (!kept_) std::filesystem::remove_all(root_, ignored);
  }
  ScopedFolder(const ScopedFolder&) = delete;
  ScopedFolder& operator=(const ScopedFolder&) = delete;

  // Left in place, for a profiler or a look by hand.
  void keep() { kept_ = true; }

 private:
  std::filesystem::path root_;
  bool kept_ = false;
};

// Deterministic contents that no file system compresses or deduplicates.
class Noise {
 public:
  void fill(std::vector<char>& bytes) {
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      step();
      std::memcpy(bytes.data() + i, &state_, 8);
    }
  }
  std::uint64_t next(std::uint64_t limit) {
    step();
    return state_ % limit;
  }

 private:
  void step() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
  }
  std::uint64_t state_ = 0x9e3779b97f4a7c15ull;
};

}  // namespace bench
