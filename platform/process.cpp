// What reads the same on every system: the quoting and the environment merge
// (checked by the tests everywhere), and the services that are nothing but a
// particular start of a Process.
#include "platform/process.h"

#include <cctype>
#include <filesystem>
#include <system_error>

#include "platform/folders.h"
#include "platform/for_tests/starts.h"
#include "platform/text.h"

namespace platform {

std::string quoteArgument(const std::string& argument) {
  if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) return argument;
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // The closing quote must not read as an escaped one.
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

std::string commandLine(const std::vector<std::string>& args) {
  std::string line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line += ' ';
    line += quoteArgument(args[i]);
  }
  return line;
}

namespace {

std::string nameOf(const std::string& entry) {
  const std::size_t equals = entry.find('=', 1);
  return equals == std::string::npos ? entry : entry.substr(0, equals);
}

bool sameName(const std::string& a, const std::string& b, bool ignoreCase) {
  if (!ignoreCase) return a == b;
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> mergeEnvironment(const std::vector<std::string>& inherited,
                                          const std::vector<std::string>& extra, bool ignoreCase) {
  std::vector<std::string> extraNames;
  for (const std::string& entry : extra) extraNames.push_back(nameOf(entry));
  std::vector<std::string> merged;
  for (const std::string& entry : inherited) {
    const std::string name = nameOf(entry);
    bool replaced = false;
    for (const std::string& extraName : extraNames) {
      const bool prefix =
          extraName.size() > 1 && extraName.back() == '*' && extraName.find('=') == std::string::npos;
      replaced = replaced || (prefix ? sameName(name.substr(0, extraName.size() - 1),
                                                extraName.substr(0, extraName.size() - 1), ignoreCase)
                                     : sameName(name, extraName, ignoreCase));
    }
    if (!replaced) merged.push_back(entry);
  }
  for (const std::string& entry : extra)
    if (entry.find('=', 1) != std::string::npos) merged.push_back(entry);
  return merged;
}

int runAndWait(const std::string& program, const std::vector<std::string>& arguments) {
  int status = -1;
  return runAndWait(program, arguments, status) ? status : -1;
}

bool runAndWait(const std::string& program, const std::vector<std::string>& arguments, int& status) {
  if (program.empty()) return false;
  StartOptions options;
  // The child starts in the program's own folder, made absolute here since
  // the program itself is found from this program's current folder.
  const std::filesystem::path folder = toPath(program).parent_path();
  if (!folder.empty()) options.workDir = absolutePath(toUtf8(folder));
  std::vector<std::string> args{program};
  args.insert(args.end(), arguments.begin(), arguments.end());
  Process child(args, options);
  if (!child.started()) return false;
  child.wait(0);
  status = child.reap();
  return true;
}

// Started directly, never through a command interpreter, so that no name can
// run anything but the program it names.
bool commandExists(const std::string& name) {
  if (name.empty()) return false;
  StartOptions options;
  options.streams = Streams::nullDevice;
  Process child({name, "--version"}, options);
  if (!child.started()) return false;
  child.wait(0);
  return child.reap() == 0;
}

}  // namespace platform
