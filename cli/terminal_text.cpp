#include "cli/terminal_text.h"

#include <cstddef>

namespace cli {

namespace {

// The length of the valid UTF-8 sequence that starts at text[at]; 0 when
// none does (a stray continuation byte, a bad or cut-off sequence).
std::size_t utf8Length(std::string_view text, std::size_t at) {
  const auto byte = [&text](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  // The second byte's range shuts out overlong forms, surrogates and code
  // points beyond U+10FFFF.
  unsigned char low = 0x80, high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (text.size() - at < length || byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k)
    if (byte(at + k) < 0x80 || byte(at + k) > 0xbf) return 0;
  return length;
}

// The C1 control at text[at] (0x80 to 0x9f), raw or encoded in UTF-8, with
// the bytes it takes; 0 when there is none. A raw one is a byte that is no
// part of a valid sequence: a terminal that takes 8-bit controls obeys it as
// it obeys ESC and the byte 0x40 lower.
unsigned char c1Control(std::string_view text, std::size_t at, std::size_t& bytes) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c >= 0x80 && c <= 0x9f) {
    bytes = 1;
    return c;
  }
  if (c == 0xc2 && utf8Length(text, at) == 2 && static_cast<unsigned char>(text[at + 1]) <= 0x9f) {
    bytes = 2;
    return static_cast<unsigned char>(text[at + 1]);
  }
  return 0;
}

// Skips the rest of an escape sequence whose introducer (the byte after ESC,
// or a C1 control less 0x40) is done with and `i` points just past it;
// leaves `i` on the sequence's last byte.
void skipSequence(std::string_view line, unsigned char introducer, std::size_t& i) {
  if (introducer == '[') {  // CSI: parameters, then a final byte
    while (i < line.size() && !(line[i] >= 0x40 && line[i] <= 0x7e)) ++i;
  } else if (introducer == ']') {  // OSC: up to BEL, ESC backslash or ST
    for (; i < line.size(); ++i) {
      std::size_t bytes = 0;
      if (line[i] == '\a' || c1Control(line, i, bytes) == 0x9c) {
        i += bytes > 0 ? bytes - 1 : 0;
        break;
      }
      if (line[i] == 0x1b) {
        ++i;
        break;
      }
      const std::size_t length = utf8Length(line, i);
      if (length > 1) i += length - 1;
    }
  } else {
    --i;  // a two-byte sequence, or a lone C1 control
  }
}

}  // namespace

std::string terminalSafe(std::string_view line) {
  const std::size_t cr = line.rfind('\r');
  if (cr != std::string_view::npos) line.remove_prefix(cr + 1);
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    std::size_t bytes = 0;
    if (c == 0x1b) {
      if (i + 1 == line.size()) break;
      i += 2;
      skipSequence(line, static_cast<unsigned char>(line[i - 1]), i);
    } else if (const unsigned char control = c1Control(line, i, bytes)) {
      i += bytes;
      skipSequence(line, static_cast<unsigned char>(control - 0x40), i);
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      continue;
    } else if (const std::size_t length = utf8Length(line, i); length > 1) {
      out.append(line, i, length);
      i += length - 1;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace cli
