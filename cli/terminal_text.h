// Text that is safe to give a terminal: what it would show of a tool's line,
// with nothing in it that the terminal would obey.
#pragma once

#include <string>
#include <string_view>

namespace cli {

// What the terminal would show of a line, with nothing that could move the
// cursor, change colours or be taken for a command: the part after the last
// carriage return (a progress meter's latest state), without escape
// sequences and control characters (C1 ones too, in UTF-8 or as raw bytes
// outside it). Tabs, valid UTF-8 and other bytes stay.
std::string terminalSafe(std::string_view line);

}  // namespace cli
