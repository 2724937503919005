// Text measured in a terminal's cells. Every character beyond ASCII counts
// as two: a line of wide characters then never wraps, and one of narrow
// characters at worst falls short of the margin.
#pragma once

#include <string>

namespace cli {

// Cells of one character, from its first byte.
int cellsOf(unsigned char first);

// Cuts to at most `columns` cells; tabs become blanks.
std::string cutToColumns(const std::string& text, int columns);

// The rows a line takes on a terminal `width` cells wide, or -1 where that is
// not certain: characters of unknown width, or a line that ends exactly at
// the margin (consoles differ in whether the line feed then adds a row).
int rowsOf(const std::string& text, int width);

}  // namespace cli
