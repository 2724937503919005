/*
 * Measures and cuts UTF-8 text from each character's first byte alone, so no width table or locale
 * is consulted.
 */
#include "cli/cell_widths.h"

#include <cstddef>

namespace cli {

int cellsOf(unsigned char first) { return first < 0x80 ? 1 : 2; }

std::string cutToColumns(const std::string& text, int columns) {
  std::string out;
  int used = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    if (c >= 0xf0) {
      length = 4;
    } else if (c >= 0xe0) {
      length = 3;
    } else if (c >= 0xc0) {
      length = 2;
    }
    const int cells = cellsOf(c);
    // Checked before appending, so no character is split: with 5 columns, two wide characters use
    // 4 cells and a third is dropped.
    if (used + cells > columns) break;
    if (c == '\t') {
      out.push_back(' ');
    } else {
      out.append(text, i, length);
    }
    used += cells;
    i += length;
  }
  return out;
}

int rowsOf(const std::string& text, int width) {
  if (width <= 0) return -1;
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80 || c == '\t') return -1;
  const int length = static_cast<int>(text.size());
  if (length == 0) return 1;
  // At width 80, 79 bytes give 1 row, 81 give 2, and 80 give -1.
  if (length % width == 0) return -1;
  return length / width + 1;
}

}  // namespace cli
