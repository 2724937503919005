// Stages 2 and 3: prove that the user's disc is the pressing the port was
// made for, then pull its files off once per image.
#include "builder/internal.h"

namespace builder {

namespace {

// The C library's classes in its "C" locale, spelled out so that no locale
// the process may be given changes what a digest is.
bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isWhiteSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::string parseHash(const std::string& output) {
  const std::string label = "boot hash:";
  const std::size_t found = output.find(label);
  if (found != std::string::npos) {
    std::size_t start = found + label.size();
    while (start < output.size() && isWhiteSpace(output[start])) ++start;
    std::size_t end = start;
    while (end < output.size() && isHexDigit(output[end])) ++end;
    return output.substr(start, end - start);
  }
  const std::string word = output.substr(0, output.find_first_of(" \t\n\r"));
  if (word.size() != 32) return {};
  for (char c : word)
    if (!isHexDigit(c)) return {};
  return word;
}

}  // namespace builder
