#include "cli/build_log.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "builder/layout.h"
#include "platform/files.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace cli {

namespace {

constexpr std::size_t bufferSize = 1 << 16;
constexpr std::chrono::seconds flushInterval{1};

}  // namespace

BuildLog::BuildLog(std::chrono::steady_clock::time_point start) : start_(start), lastFlush_(start) {}

BuildLog::~BuildLog() {
  if (out_) out_->flush();
}

bool BuildLog::open(const std::string& portDir, Start start) {
  if (out_) return true;
  const builder::PortLayout layout(portDir);
  const fs::path buildDir = platform::toPath(layout.buildDir);
  const fs::path log = platform::toPath(layout.log);
  path_ = layout.log;
  std::error_code ec;
  if (!fs::is_directory(platform::toPath(portDir), ec)) return false;
  std::ios::openmode mode = std::ios::binary | std::ios::app;
  // Both logs are written in place: never through a link, never into a FIFO.
  if (platform::clearForOwnFile(log) || platform::clearForOwnFile(platform::toPath(layout.previousLog)))
    return false;
  if (start == Start::fresh) {
    fs::create_directory(buildDir, ec);
    const fs::path previous = platform::toPath(layout.previousLog);
    if (fs::is_regular_file(log, ec)) {
      // The previous log is the one a person may be about to read: when it
      // can be neither moved nor copied aside, the new build goes after it.
      fs::rename(log, previous, ec);
      if (ec) fs::copy_file(log, previous, fs::copy_options::overwrite_existing, ec);
      if (!ec) mode = std::ios::binary | std::ios::trunc;
    } else {
      mode = std::ios::binary | std::ios::trunc;
    }
  } else if (!fs::is_directory(buildDir, ec)) {
    return false;
  }
  buffer_ = std::make_unique<char[]>(bufferSize);
  auto out = std::make_unique<std::ofstream>();
  out->rdbuf()->pubsetbuf(buffer_.get(), static_cast<std::streamsize>(bufferSize));
  out->open(log, mode);
  if (!out->is_open()) return false;
  out_ = std::move(out);
  return true;
}

void BuildLog::write(std::string_view line) {
  if (!out_) return;
  const auto now = std::chrono::steady_clock::now();
  const long long millis = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count();
  if (millis != stampMillis_) {
    char text[40];
    std::snprintf(text, sizeof text, "[%8.3f] ", static_cast<double>(millis) / 1000.0);
    stamp_ = text;
    stampMillis_ = millis;
  }
  out_->write(stamp_.data(), static_cast<std::streamsize>(stamp_.size()));
  out_->write(line.data(), static_cast<std::streamsize>(line.size()));
  out_->put('\n');
  if (now - lastFlush_ >= flushInterval) {
    lastFlush_ = now;
    out_->flush();
  }
  if (!*out_) failed();
}

void BuildLog::flush() {
  if (!out_) return;
  lastFlush_ = std::chrono::steady_clock::now();
  out_->flush();
  if (!*out_) failed();
}

void BuildLog::failed() {
  // A full disc or a vanished folder costs the log, never the build.
  out_.reset();
}

}  // namespace cli
