// The Compiler stage's downloads. Each try is one curl run driven from here,
// not by curl's own --retry, which throws away what it received: the ".part"
// file stays and the next try asks for the rest. A stall or a cut connection
// is tried again after a pause, a person sees the bytes arrive, and a failure
// says why in plain words.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "builder/disk.h"
#include "builder/files.h"
#include "builder/layout.h"
#include "builder/pipeline.h"
#include "builder/runner.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace builder {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The line curl writes last (-w): the statuses it got, taken here and kept out of the log.
const std::string statusMark = "vorl-download-status";

// How often the part file is looked at while curl fills it, and over how
// long the rate is averaged.
constexpr milliseconds watchInterval{250};
constexpr std::chrono::seconds rateWindow{5};

std::uint64_t sizeOf(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(platform::toPath(path), ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

std::string oneDecimal(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// In the decimal units the labels use, to a tenth ("150.0 MB"); disk.h's
// sizeText rounds to whole units for the full-disk lines.
std::string tenthsSize(std::uint64_t bytes) {
  const double value = static_cast<double>(bytes);
  if (bytes < 1000) return std::to_string(bytes) + " B";
  if (bytes < 1000000) return oneDecimal(value / 1e3) + " KB";
  if (bytes < 1000000000) return oneDecimal(value / 1e6) + " MB";
  return oneDecimal(value / 1e9) + " GB";
}

std::string durationText(milliseconds span) {
  if (span < std::chrono::seconds(1)) return oneDecimal(static_cast<double>(span.count()) / 1000.0) + " s";
  const long long seconds = (span.count() + 999) / 1000;
  if (seconds < 60) return std::to_string(seconds) + " s";
  if (seconds < 3600) return std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " s";
  return std::to_string(seconds / 3600) + " h " + std::to_string(seconds / 60 % 60) + " min";
}

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The address without the login it may carry ("https://user:password@host/"),
// which no message and no log may show.
std::string shownAddress(const std::string& address) {
  const std::size_t scheme = address.find("://");
  if (scheme == std::string::npos) return address;
  const std::size_t start = scheme + 3;
  const std::size_t end = address.find_first_of("/?#", start);
  const std::size_t at = address.rfind('@', end);
  if (at == std::string::npos || at < start) return address;
  return address.substr(0, start) + address.substr(at + 1);
}

std::string hostOf(const std::string& shown) {
  const std::size_t scheme = shown.find("://");
  const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  return shown.substr(start, shown.find_first_of("/?#", start) - start);
}

// The proxy curl takes for an address, as curl reads its environment: for
// https https_proxy or HTTPS_PROXY, for http only http_proxy, then all_proxy
// or ALL_PROXY, unless no_proxy names the host. Empty without one.
struct Proxy {
  std::string variable;  // where it is named
  std::string shown;     // its address without a login
};

bool proxyExempt(const std::string& host) {
  std::string list = environmentText("no_proxy");
  if (list.empty()) list = environmentText("NO_PROXY");
  const std::string name =
      lowerAscii(host.substr(0, host.rfind(':') == std::string::npos ? host.size() : host.rfind(':')));
  std::size_t at = 0;
  while (at <= list.size()) {
    const std::size_t end = std::min(list.find(',', at), list.size());
    std::string entry = lowerAscii(trim(list.substr(at, end - at)));
    at = end + 1;
    if (entry == "*") return true;
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (!entry.empty() && (name == entry || endsWith(name, "." + entry))) return true;
  }
  return false;
}

Proxy proxyFor(const std::string& address) {
  const std::string scheme = lowerAscii(address.substr(0, address.find("://")));
  std::vector<const char*> names;
  if (scheme == "https")
    names = {"https_proxy", "HTTPS_PROXY"};
  else if (scheme == "http")
    names = {"http_proxy"};
  else
    return {};
  names.insert(names.end(), {"all_proxy", "ALL_PROXY"});
  if (proxyExempt(hostOf(shownAddress(address)))) return {};
  for (const char* name : names)
    if (const std::string value = environmentText(name); !value.empty()) {
      // Windows reads the environment in any case: the upper-case name is the one players see.
      std::string variable = name;
      if (windowsHost())
        for (char& c : variable) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
      return {variable, shownAddress(value)};
    }
  return {};
}

// ---- The answer's headers, as curl's -D file holds them --------------------

// The last answer's headers: after a redirect or a proxy's CONNECT, each
// answer follows the one before in the file.
std::string lastAnswer(const std::string& headers) {
  const std::size_t at = headers.rfind("\nHTTP/");
  return at == std::string::npos ? headers : headers.substr(at + 1);
}

// The status of an "HTTP/1.1 206 Partial Content" first line; 0 without one
// (a file:// address gets headers but no status).
int answerStatus(const std::string& answer) {
  if (!startsWith(answer, "HTTP/")) return 0;
  const std::size_t space = answer.find(' ');
  if (space == std::string::npos) return 0;
  const std::optional<std::uint64_t> status = number(std::string_view(answer).substr(space + 1, 3));
  return status ? static_cast<int>(*status) : 0;
}

std::optional<std::string> headerValue(const std::string& answer, const std::string& lowerName) {
  for (const std::string& line : splitLines(answer)) {
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos && lowerAscii(trim(line.substr(0, colon))) == lowerName)
      return trim(line.substr(colon + 1));
  }
  return std::nullopt;
}

// The whole file's size as the last answer gives it; 0 when it gives none.
std::uint64_t totalSize(const std::string& answer) {
  const int status = answerStatus(answer);
  if (status == 206) {
    const std::optional<std::string> range = headerValue(answer, "content-range");
    const std::size_t slash = range ? range->rfind('/') : std::string::npos;
    return slash == std::string::npos ? 0 : number(std::string_view(*range).substr(slash + 1)).value_or(0);
  }
  if (status != 200 && status != 0) return 0;
  const std::optional<std::string> length = headerValue(answer, "content-length");
  return length ? number(*length).value_or(0) : 0;
}

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), the form servers send.
std::optional<std::chrono::sys_seconds> httpDate(const std::string& text) {
  char weekday[4] = {}, monthName[4] = {};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (std::sscanf(text.c_str(), "%3s, %d %3s %d %d:%d:%d GMT", weekday, &day, monthName, &year, &hour,
                  &minute, &second) != 7)
    return std::nullopt;
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto month = std::find_if(std::begin(months), std::end(months),
                                  [&monthName](const char* name) { return std::string(name) == monthName; });
  if (month == std::end(months) || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 60)
    return std::nullopt;
  const std::chrono::year_month_day date{
      std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month - std::begin(months) + 1)},
      std::chrono::day{static_cast<unsigned>(day)}};
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days{date} + std::chrono::hours{hour} + std::chrono::minutes{minute} +
         std::chrono::seconds{second};
}

// How long the server asked us to wait (Retry-After: seconds, or a date
// measured against the answer's own Date so that our clock does not matter).
std::optional<milliseconds> retryAfter(const std::string& answer) {
  const std::optional<std::string> value = headerValue(answer, "retry-after");
  if (!value) return std::nullopt;
  if (const std::optional<std::uint64_t> seconds = number(*value))
    return milliseconds(std::min<std::uint64_t>(*seconds, 24 * 3600) * 1000);
  const std::optional<std::chrono::sys_seconds> until = httpDate(*value);
  if (!until) return std::nullopt;
  const std::optional<std::string> dated = headerValue(answer, "date");
  std::optional<std::chrono::sys_seconds> now = dated ? httpDate(*dated) : std::nullopt;
  if (!now) now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  return *until > *now ? milliseconds(*until - *now) : milliseconds(0);
}

// ---- Progress --------------------------------------------------------------

// What the tries of one download share: the file's size once an answer gave
// it, and how far the log has followed.
struct Progress {
  std::string name;  // the archive's file name
  std::uint64_t total = 0;
  std::uint64_t tenthsLogged = 0;
};

// Follows the part file while curl fills it: a status for a person watching,
// and a log line each time another tenth of the file has arrived. Lines go
// out under `lines`, which curl's own output takes too, so that the caller
// never gets two at once.
class ProgressWatch {
 public:
  ProgressWatch(const Build& build, Progress& progress, std::string part, std::string headers,
                std::mutex& lines, std::uint64_t mostBytes, std::atomic<bool>& tooMuch)
      : build_(build),
        progress_(progress),
        part_(std::move(part)),
        headers_(std::move(headers)),
        lines_(lines),
        mostBytes_(mostBytes),
        tooMuch_(tooMuch) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // Without the thread the download still works; it only shows less.
    }
  }
  ~ProgressWatch() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  ProgressWatch(const ProgressWatch&) = delete;
  ProgressWatch& operator=(const ProgressWatch&) = delete;

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, watchInterval, [this] { return done_; })) {
      lock.unlock();
      look();
      lock.lock();
    }
  }

  void look() {
    const Clock::time_point now = Clock::now();
    const std::uint64_t size = sizeOf(part_);
    if (size > mostBytes_ && !tooMuch_.exchange(true)) {
      // Only curl ends: the build goes on to say why.
      stop(build_.tools.childPid);
      return;
    }
    if (progress_.total == 0) progress_.total = totalSize(lastAnswer(readFile(headers_)));
    const std::uint64_t total = progress_.total;

    if (!samples_.empty() && size < samples_.back().second) samples_.clear();  // the file started over
    samples_.emplace_back(now, size);
    while (samples_.size() > 2 && now - samples_[1].first >= rateWindow) samples_.pop_front();
    const double seconds = std::chrono::duration<double>(now - samples_.front().first).count();

    std::string text = progress_.name + ": " + tenthsSize(size);
    if (total > 0) text += " of " + tenthsSize(total);
    if (seconds >= 1) {
      const double rate = static_cast<double>(size - samples_.front().second) / seconds;
      text += ", " + tenthsSize(static_cast<std::uint64_t>(rate)) + "/s";
      if (total > size && rate >= 1) {
        // Whole seconds, rounded up: "0.3 s left" claims more than a rate can tell.
        const auto left =
            std::chrono::seconds(static_cast<long long>(static_cast<double>(total - size) / rate) + 1);
        text += ", " + durationText(left) + " left";
      }
    }

    if (total > 0 && size < total) {
      const std::uint64_t tenths = size * 10 / total;
      if (tenths > progress_.tenthsLogged) {
        progress_.tenthsLogged = tenths;
        std::lock_guard<std::mutex> lock(lines_);
        if (const LineFunction out = build_.tools.output())
          out(progress_.name + ": " + std::to_string(tenths * 10) + " % (" + tenthsSize(size) + " of " +
              tenthsSize(total) + ")");
      }
    }
    // After the log line, so that the status line shows the status.
    build_.showStatus(text);
  }

  const Build& build_;
  Progress& progress_;
  const std::string part_, headers_;
  std::mutex& lines_;
  const std::uint64_t mostBytes_;
  std::atomic<bool>& tooMuch_;
  std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

// ---- One try ---------------------------------------------------------------

struct TryResult {
  int exitCode = -1;
  int httpCode = 0;      // the last answer's status; 0 when none came
  int connectCode = 0;   // a proxy's answer to CONNECT; 0 when there was none
  std::string answer;    // the last answer's headers
  std::string said;      // curl's own error message ("curl: (47) ..."), without the prefix
  bool tooMuch = false;  // ended for bringing more than the row's bound
};

// Removes a file when it goes out of scope.
struct TemporaryFile {
  std::string path;
  ~TemporaryFile() {
    if (!path.empty()) removeFile(path);
  }
};

// A value of curl's config file: in double quotes, with the backslash escapes curl reads there.
std::string curlQuoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\t')
      out += "\\t";
    else
      out += c;
  }
  return out + "\"";
}

TryResult runCurl(const Build& build, const std::string& address, const std::string& archiveName,
                  Progress& progress, std::uint64_t mostBytes) {
  const DownloadLimits& limits = build.downloadLimits;
  const std::string folder = build.layout.toolchains;
  makeFolders(folder);
  const std::string partName = archiveName + ".part";
  const TemporaryFile headers{join(folder, archiveName + ".headers")};
  removeFile(headers.path);
  // A login in the address goes to curl in a file only this user can read,
  // never on its command line, which every user of the machine can see.
  const bool login = shownAddress(address) != address;
  const TemporaryFile config{login ? join(folder, archiveName + ".curl") : std::string()};
  // curl runs in the toolchains folder and is given the file names alone:
  // no path of the user's folders has to cross its command line.
  // -q first: no curlrc can switch off the certificate check or change the
  // transfer. --url: an address is never read as an option.
  const std::vector<std::string> curlArgs{"curl",
                                          "-q",
                                          "-fL",
                                          "-sS",
                                          "-C",
                                          "-",
                                          "--connect-timeout",
                                          std::to_string(limits.connectSeconds),
                                          "--speed-limit",
                                          std::to_string(limits.stallBytesPerSecond),
                                          "--speed-time",
                                          std::to_string(limits.stallSeconds),
                                          "-D",
                                          archiveName + ".headers",
                                          "-o",
                                          partName,
                                          "-w",
                                          "\\n" + statusMark + " %{http_code} %{http_connect}\\n",
                                          "--max-filesize",
                                          std::to_string(mostBytes)};
  std::vector<std::string> args = curlArgs;
  if (login) {
    if (platform::writePrivateFile(platform::toPath(config.path), "url = " + curlQuoted(address) + "\n")) {
      TryResult unwritable;
      unwritable.exitCode = 23;
      return unwritable;
    }
    args.insert(args.end(), {"-K", archiveName + ".curl"});
  } else {
    args.insert(args.end(), {"--url", address});
  }
  TryResult result;
  std::mutex lines;
  const LineFunction out = build.tools.output();
  const LineFunction onLine = [&result, &lines, &out](const std::string& line) {
    if (startsWith(line, "curl: (")) {
      const std::size_t close = line.find(") ");
      if (close != std::string::npos) result.said = trim(line.substr(close + 2));
    }
    if (startsWith(line, statusMark + " ")) {
      int* const codes[] = {&result.httpCode, &result.connectCode};
      std::size_t at = statusMark.size() + 1;
      for (int* code : codes) {
        const std::size_t end = std::min(line.find(' ', at), line.size());
        *code = static_cast<int>(number(std::string_view(line).substr(at, end - at)).value_or(0));
        at = end + 1;
      }
      return;
    }
    std::lock_guard<std::mutex> lock(lines);
    if (out) out(line);
  };
  std::atomic<bool> tooMuch{false};
  {
    const ProgressWatch watch(build, progress, join(folder, partName), headers.path, lines, mostBytes,
                              tooMuch);
    result.exitCode = runTool(args, folder, {}, onLine, build.tools.childPid, 0, build.callbacks.stopToken);
  }
  result.tooMuch = tooMuch || sizeOf(join(folder, partName)) > mostBytes;
  result.answer = lastAnswer(readFile(headers.path));
  return result;
}

// ---- What a failed try means ----------------------------------------------

struct Failure {
  bool tryAgain = false;
  std::string reason;  // plain words, for the failure line and the pause's message
  std::string hint;    // what the player can do about it; may be empty
};

Failure judge(const TryResult& result, bool received, const std::string& shown, const ToolRow& row,
              bool mirrored, const DownloadLimits& limits, const std::string& folder) {
  const std::string host = hostOf(shown);
  const Proxy proxy = proxyFor(shown);
  const std::string proxyHint = "behind a proxy, name it in HTTPS_PROXY";
  const std::string mirrorHint = mirrored ? "VORL_TOOLCHAIN_MIRROR must name a place that holds " + row.path
                                          : "VORL_TOOLCHAIN_MIRROR can name a place that holds " + row.path +
                                                " (a folder too, as file:///...)";
  // With a proxy in between, a connection that fails is the proxy's.
  const Failure unreachable =
      proxy.variable.empty()
          ? Failure{true, "the connection to " + host + " was refused or timed out", proxyHint}
          : Failure{true, "the proxy " + proxy.shown + " refused the connection or did not answer",
                    "check that it runs, or correct " + proxy.variable};
  if (result.tooMuch || result.exitCode == 63)
    return {false,
            "the server sent more than the " + tenthsSize(row.mostBytes) + " that " + row.archive +
                " can be; the server, or a proxy or portal on the way, sends something else",
            mirrorHint};
  if (result.connectCode == 407 || result.httpCode == 407)
    return {false, "the proxy asked for a login",
            "give it in " + (proxy.variable.empty() ? std::string("HTTPS_PROXY") : proxy.variable) +
                ", as http://user:password@host:port"};
  if (result.httpCode >= 400) {
    const int code = result.httpCode;
    const std::string said = "the server answered " + std::to_string(code) + " for " + shown;
    if (code == 408 || code == 429 || code >= 500) return {true, said, ""};
    return {false, said, mirrorHint};
  }
  switch (result.exitCode) {
    case 5:
      return {true,
              "the proxy " + (proxy.shown.empty() ? std::string() : proxy.shown + " ") + "could not be found",
              "check " + (proxy.variable.empty() ? std::string("HTTPS_PROXY") : proxy.variable)};
    case 6:
      return {true, "the host " + host + " could not be found", proxy.variable.empty() ? proxyHint : ""};
    case 7:
      return unreachable;
    case 28:
      if (!received) return unreachable;
      return {true,
              "the transfer stalled, below " +
                  tenthsSize(static_cast<std::uint64_t>(limits.stallBytesPerSecond)) + "/s for " +
                  std::to_string(limits.stallSeconds) + " s",
              ""};
    case 8:
    case 16:
    case 18:
    case 52:
    case 55:
    case 56:
    case 92:
      return {true, "the connection broke off", ""};
    case 35:
      return {true, "the secure connection to " + host + " could not be set up - a proxy may be in the way",
              mirrorHint};
    case 47:
      return {false, "the server " + host + " sends the download round in a circle of redirects", mirrorHint};
    case 51:
    case 58:
    case 60:
    case 77:
    case 83:
    case 90:
    case 91:
      return {false, "the certificate of " + host + " could not be verified - a proxy may be replacing it",
              mirrorHint};
    case 23: {
      const std::optional<std::uintmax_t> free = platform::freeSpace(platform::toPath(folder));
      if (free && *free < 1024 * 1024)
        return {false, "the disk holding the toolchains folder " + folder + " is full",
                "free some space on it"};
      return {false, "the archive could not be written into the toolchains folder " + folder,
              "let your account write to it"};
    }
    case 37:
      return {false, "there is no file at " + shown, mirrorHint};
    case 1:
    case 3:
      return {false, "curl cannot use the address " + shown, mirrorHint};
    case 127:
      return {false, "curl is not installed, or not on PATH", ""};
    case 126:
    case -1:
      return {false, "curl could not be run", ""};
    default:
      if (result.exitCode > 128)
        return {false, "curl crashed (signal " + std::to_string(result.exitCode - 128) + ")", ""};
      if (!result.said.empty()) return {false, "curl could not finish: " + result.said, ""};
      return {false, "curl ended with exit " + std::to_string(result.exitCode), ""};
  }
}

// Waits, asking every few milliseconds whether the build goes on; false as
// soon as it does not.
bool pauseFor(const Build& build, milliseconds span) {
  const Clock::time_point end = Clock::now() + span;
  while (build.keepGoing()) {
    const Clock::time_point now = Clock::now();
    if (now >= end) return true;
    std::this_thread::sleep_for(std::min<Clock::duration>(end - now, milliseconds(50)));
  }
  return false;
}

// Whether the download can go into the toolchains folder; false with `why`
// filled in when not. curl writes the part and the headers in place, so a link there goes first
// (never what it leads to), and the folder must take a new file: curl itself
// says no more than a write error, or fails worse.
bool placeTakesDownload(const std::string& folder, const std::string& part, const std::string& headers,
                        std::string& why) {
  makeFolders(folder);
  for (const std::string& place : {part, headers}) {
    const std::error_code cleared = platform::clearForOwnFile(platform::toPath(place));
    if (cleared == std::errc::is_a_directory) {
      why = place + " is a folder where the download goes; move it out of the way, then build again";
      return false;
    }
    if (cleared) {
      why = place + " cannot be replaced (" + cleared.message() + ")";
      return false;
    }
  }
  const std::string probe = join(folder, ".vorl-write-check");
  const std::error_code written = platform::writePrivateFile(platform::toPath(probe), "");
  removeFile(probe);
  if (!written) return true;
  if (platform::meansDiskFull(written))
    why = "the disk holding the toolchains folder " + folder + " is full";
  else
    why = "the toolchains folder " + folder + " cannot be written (" + written.message() +
          "); let your account write to it, or move the port to a folder it can write to";
  return false;
}

void takePart(const std::string& part, const std::string& archive) {
  std::error_code ec;
  // A transfer of nothing leaves no file: an empty archive then meets its pin and is refused there.
  if (!somethingAt(part)) writeFile(part, "");
  fs::rename(platform::toPath(part), platform::toPath(archive), ec);
}

}  // namespace

bool fetchArchive(const Build& build, const ToolRow& row, const std::string& archive, std::string& why) {
  const DownloadLimits& limits = build.downloadLimits;
  const std::string mirror = environmentText("VORL_TOOLCHAIN_MIRROR");
  const std::string address = (mirror.empty() ? row.host : mirror) + "/" + row.path;
  const std::string shown = shownAddress(address);
  const std::string part = archive + ".part";
  const std::string archiveName = platform::toUtf8(platform::toPath(archive).filename());
  Progress progress{archiveName};
  const std::uint64_t mostBytes = row.mostBytes > 0 ? row.mostBytes : defaultMostBytes;

  build.say("fetching " + row.label + ", once");
  // A row the build goes on without asks the player for nothing.
  const std::string failed = "could not download " + row.label +
                             (row.withoutIt.empty() ? " - check the connection, then press B again: " : ": ");
  if (std::string place; !placeTakesDownload(build.layout.toolchains, part, archive + ".headers", place)) {
    why = failed + place;
    return false;
  }
  if (const std::uint64_t kept = sizeOf(part); kept > 0)
    build.say("going on from the " + tenthsSize(kept) + " an earlier build received");
  const std::string stopped =
      "the download of " + row.label + " was stopped; the next build goes on from what it received";
  milliseconds pause = limits.firstPause;
  for (int tries = 1;; ++tries) {
    const std::uint64_t before = sizeOf(part);
    const TryResult result = runCurl(build, address, archiveName, progress, mostBytes);
    if (!build.keepGoing()) {
      why = stopped;
      return false;
    }
    const std::uint64_t after = sizeOf(part);
    const bool last = tries >= limits.tries;

    // No rest to serve (416, or 36 from a file shorter than the part): the
    // part may be the whole file already, received by a try that ended before
    // it was renamed.
    const bool noRest = !result.tooMuch && (result.httpCode == 416 || result.exitCode == 36);
    if (!result.tooMuch &&
        ((result.exitCode == 0 && !noRest) || (noRest && platform::fileSha256(part) == row.sha256))) {
      takePart(part, archive);
      if (const LineFunction out = build.tools.output())
        out(archiveName + ": " + std::to_string(sizeOf(archive)) + " bytes received");
      return true;
    }
    // What was kept cannot be gone on from: never is a whole file appended to it.
    std::string overAgain;
    if (noRest) {
      overAgain = "the server cannot send the rest of the " + tenthsSize(before) + " received";
    } else if (result.exitCode == 33 && !result.tooMuch) {
      overAgain = "the server sends the whole file, not the rest of the " + tenthsSize(before) + " received";
    }
    if (!overAgain.empty()) {
      removeFile(part);
      progress.tenthsLogged = 0;
      if (last) {
        why = failed + overAgain + " (" + std::to_string(tries) + " tries)";
        return false;
      }
      build.say("downloading " + row.label + ": " + overAgain + "; starting the file over (try " +
                std::to_string(tries + 1) + " of " + std::to_string(limits.tries) + ")");
      continue;
    }

    if (result.tooMuch) removeFile(part);  // the server's fault: nothing of it is gone on from
    ToolRow bounded = row;
    bounded.mostBytes = mostBytes;
    const Failure failure = judge(result, after > before || result.httpCode != 0, shown, bounded,
                                  !mirror.empty(), limits, build.layout.toolchains);
    if (!failure.tryAgain || last) {
      std::string line = failed + failure.reason;
      if (tries > 1) line += " (" + std::to_string(tries) + " tries)";
      if (!failure.hint.empty()) line += "; " + failure.hint;
      why = line;
      return false;
    }
    milliseconds wait = pause;
    if (const std::optional<milliseconds> asked = retryAfter(result.answer)) wait = std::max(wait, *asked);
    wait = std::min(wait, limits.longestPause);
    pause *= 2;
    std::string next =
        "downloading " + row.label + ": " + failure.reason + "; trying again in " + durationText(wait);
    if (after > 0) next += ", going on from " + tenthsSize(after);
    build.say(next + " (try " + std::to_string(tries + 1) + " of " + std::to_string(limits.tries) + ")");
    if (!pauseFor(build, wait)) {
      why = stopped;
      return false;
    }
  }
}

}  // namespace builder
