#include "builder/compile_farm.h"

#include <sstream>

#include "builder/compiler_cache.h"
#include "builder/files.h"
#include "builder/layout.h"
#include "builder/runner.h"
#include "builder/stop_token.h"
#include "platform/process.h"
#include "platform/text.h"

namespace builder {

const char* const distccSystemHosts = "/etc/distcc/hosts";

namespace {

// The words of a host list; a file's "#" starts a comment to the line's end.
std::string hostWords(const std::string& text, bool comments) {
  std::string hosts;
  for (const std::string& line : splitLines(text)) {
    std::istringstream words(comments ? line.substr(0, line.find('#')) : line);
    for (std::string word; words >> word;) hosts += (hosts.empty() ? "" : " ") + word;
  }
  return hosts;
}

// distcc stops at the first list it finds, even one that names no host.
void readHostList(CompileFarm& farm, const std::string& systemHosts) {
  if (const auto variable = platform::environmentVariable("DISTCC_HOSTS")) {
    farm.hosts = hostWords(*variable, false);
    if (!farm.hosts.empty()) return;
    // distcc would take the blank list and distribute nothing: it goes, so that the files count.
    farm.environment.emplace_back("DISTCC_HOSTS");
  }
  std::string own = platform::environmentVariable("DISTCC_DIR").value_or("");
  if (own.empty()) {
    const std::string home = platform::environmentVariable("HOME").value_or("");
    if (!home.empty()) own = join(home, ".distcc");
  }
  for (const std::string& file : {own.empty() ? std::string() : join(own, "hosts"), systemHosts}) {
    if (file.empty() || !somethingAt(file)) continue;
    farm.hosts = hostWords(readFile(file), true);
    if (!farm.hosts.empty()) farm.hostsFile = file;
    return;
  }
}

// A list that names only this machine, on distcc's own port, is no farm:
// its compiles would run here anyway, with fewer jobs than without it.
// Debian's distcc ships such a list ("127.0.0.1") in its system-wide file.
bool onlyThisMachine(const std::string& hosts) {
  std::istringstream words(hosts);
  for (std::string word; words >> word;) {
    if (startsWith(word, "--")) continue;  // an option of the whole list
    const std::string host = word.substr(0, word.find_first_of("/,"));
    if (host != "localhost" && host != "127.0.0.1" && host != "localhost:3632" && host != "127.0.0.1:3632")
      return false;
  }
  return true;
}

}  // namespace

bool compileFarmWanted() { return !switchedOff("VORL_COMPILE_FARM"); }

std::string farmSlots(const std::string& printed) {
  std::string slots;
  for (const std::string& raw : splitLines(printed)) {
    const std::string line = trim(raw);
    // Its warnings share the stream: the count is a line of digits alone.
    if (line.empty() || line.size() > 5 || line.find_first_not_of("0123456789") != std::string::npos)
      continue;
    if (std::stoi(line) > 0) slots = std::to_string(std::stoi(line));
  }
  return slots;
}

CompileFarm findCompileFarm(bool cacheInUse, std::atomic<int>& childPid, StopToken* stopToken,
                            const std::string& systemHosts) {
  CompileFarm none;
  none.jobs = jobCount();
  if (windowsHost() || !cacheInUse || !compileFarmWanted()) return none;
  CompileFarm farm = none;
  readHostList(farm, systemHosts);
  const std::string distcc = onlyThisMachine(farm.hosts) ? std::string() : platform::findProgram("distcc");
  if (distcc.empty()) return none;
  farm.program = distcc;
  // ccache splits its prefix at blanks; the bare name finds the same program on PATH.
  farm.environment.push_back("CCACHE_PREFIX=" +
                             (distcc.find_first_of(" \t") == std::string::npos ? distcc : "distcc"));

  std::string printed;
  const LineFunction keep = [&printed](const std::string& line) { printed += line + "\n"; };
  // A time limit: a host list that asks the network (zeroconf) must not hold the build.
  if (runTool({distcc, "-j"}, "", farm.environment, keep, childPid, 30, stopToken) == 0) {
    if (const std::string slots = farmSlots(printed); !slots.empty()) {
      farm.jobs = slots;
      farm.slotsCounted = true;
    }
  }
  return farm;
}

std::string compileFarmLine(const CompileFarm& farm) {
  if (farm.program.empty()) return {};
  const std::string from = farm.hostsFile.empty() ? "distcc" : "distcc, hosts from " + farm.hostsFile;
  if (farm.slotsCounted)
    return "compile farm: " + farm.hosts + " with " + farm.jobs + " slots (" + from + ")";
  return "compile farm: " + farm.hosts + " (" + from + "); distcc -j gave no slot count, so " + farm.jobs +
         " jobs as without it";
}

}  // namespace builder
