// The parts of starting a child that read the same on every system, so that
// the tests check them everywhere.
#include <cctype>

#include "platform/child.h"

namespace platform {

std::string quoteArgument(const std::string& argument) {
  // Backslashes alone need no quoting, since the parser takes them literally unless a double quote
  // follows: C:\dir\x passes unchanged. An empty argument does need its pair of quotes, or it
  // would vanish from the line.
  if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) return argument;
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // A run of backslashes is held back until the next character shows its meaning. Two held
    // before a quote come out as five, the fifth escaping the quote; two before an x stay two.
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
    // The cast keeps bytes above 127 from reaching tolower as negative values, which it does not
    // accept.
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
    for (const std::string& extraName : extraNames)
      replaced = replaced || sameName(name, extraName, ignoreCase);
    // With ignoreCase, inherited A=1, B=2 and extra a=3 give B=2, a=3; without it, A=1 stays as
    // well.
    if (!replaced) merged.push_back(entry);
  }
  merged.insert(merged.end(), extra.begin(), extra.end());
  return merged;
}

}  // namespace platform
