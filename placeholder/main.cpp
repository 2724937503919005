// Stands where the game will be until it is built, and says how to build it.
#include <cstdio>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

int main() {
  static const char message[] =
      "The game has not been built yet.\n"
      "\n"
      "In Vanterra, run the setup step for this game. By hand:\n"
      "    vorl_build --prepare --game <your disc image> --id ryn\n"
      "\n"
      "It reads your own copy of the disc; nothing derived from it is shipped.\n";
#ifdef _WIN32
  // The same bytes as everywhere else: no CR before each line feed.
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  std::fwrite(message, 1, sizeof message - 1, stderr);
  return 1;
}
