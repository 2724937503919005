// The recompiler configuration of one build: the port's own configuration
// with its three paths pointed at this build's files.
#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "builder/files.h"
#include "builder/pipeline.h"

namespace builder {

namespace {

struct Replacement {
  const char* key;
  std::string value;
  bool done = false;
};

// The configuration is TOML: forward slashes need no escaping there, backslashes would.
std::string forwardSlashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// Whether a trimmed line assigns exactly this key. Only blanks may stand between key and equals
// sign, so "output_dir = x" fails for "output": the text between them is "_dir". A commented-out
// assignment fails too, as it starts with "#".
bool matches(const std::string& keyText, const char* key) {
  const std::size_t length = std::strlen(key);
  if (keyText.compare(0, length, key) != 0) return false;
  const std::size_t equals = keyText.find('=');
  if (equals == std::string::npos) return false;
  return trim(keyText.substr(length, equals - length)).empty();
}

}  // namespace

// Copies the text line by line and swaps each key's first assignment for a whole new line, so a
// comment behind the old value goes with it. A key the text lacks is not added.
std::string rewriteConfig(const std::string& text, const std::string& input, const std::string& output,
                          const std::string& ghidraOutput) {
  std::array<Replacement, 3> table{Replacement{"input", forwardSlashes(input)},
                                   Replacement{"output", forwardSlashes(output) + "/"},
                                   Replacement{"ghidra_output", forwardSlashes(ghidraOutput)}};
  std::string result;
  result.reserve(text.size() + 256);
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t feed = text.find('\n', start);
    const std::size_t end = feed == std::string::npos ? text.size() : feed;
    const std::string_view line(text.data() + start, end - start);
    const std::string keyText = trim(std::string(line));
    bool replaced = false;
    for (Replacement& entry : table) {
      // An entry is used once: a later line with the same key, perhaps in another table, is copied
      // unchanged.
      if (entry.done || !matches(keyText, entry.key)) continue;
      result += entry.key;
      result += " = \"";
      result += entry.value;
      result += "\"\n";
      entry.done = true;
      replaced = true;
      break;
    }
    if (!replaced) {
      // A last line without a line feed gains one here.
      result += line;
      result += '\n';
    }
    start = end + 1;
  }
  return result;
}

}  // namespace builder
