// The recompiler configuration copy and the disc tool's digest.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "builder/pipeline.h"

namespace {

// One row for rewriteConfig: the configuration text going in and the exact text that must come
// out. The paths are the same for every row, so IN, OUT and MAP in the expected text are simply
// the three arguments.
struct RewriteCase {
  const char* name;
  const char* text;
  const char* expected;
};

// A line counts as a key's when, after optional blanks, it holds exactly that key, optional blanks
// and an equals sign. The whole line is then written anew, so indentation, old value, trailing
// comment and CR all go: "\toutput   =  \"x\" # mine" becomes "output = \"OUT/\"".
const RewriteCase rewriteCases[] = {
    {"all three keys", "input = \"a.elf\"\noutput = \"out/\"\nghidra_output = \"map.csv\"\n",
     "input = \"IN\"\noutput = \"OUT/\"\nghidra_output = \"MAP\"\n"},
    {"blanks, indentation, comment after the value",
     "  input=old\n\toutput   =  \"x\" # mine\nghidra_output\t= y\n",
     "input = \"IN\"\noutput = \"OUT/\"\nghidra_output = \"MAP\"\n"},
    {"keys that only begin like one, comments, no equals sign",
     "inputs = 1\ninput_dir = 2\n# input = 3\ninput\noutputs=4\n",
     "inputs = 1\ninput_dir = 2\n# input = 3\ninput\noutputs=4\n"},
    {"only the first line of each key", "input = a\ninput = b\noutput = c\noutput = d\n",
     "input = \"IN\"\ninput = b\noutput = \"OUT/\"\noutput = d\n"},
    {"a missing key is not added", "[general]\ninput = a\nname = \"x\"\n",
     "[general]\ninput = \"IN\"\nname = \"x\"\n"},
    {"sections are not looked at", "[a]\n[b]\n  ghidra_output = z\n", "[a]\n[b]\nghidra_output = \"MAP\"\n"},
    {"CR-LF: copied lines keep their CR, replaced ones lose it", "name = x\r\ninput = a\r\n\r\n",
     "name = x\r\ninput = \"IN\"\n\r\n"},
    {"a last line without a line feed gains one", "# c\n\ninput = a", "# c\n\ninput = \"IN\"\n"},
    {"an equals sign in the value", "input = a = b\n", "input = \"IN\"\n"},
    {"text of blank lines only", "\n\n", "\n\n"},
    {"empty", "", ""},
};

TEST(RewriteConfig, replacesTheFirstLineOfEachKeyAndCopiesTheRest) {
  for (const RewriteCase& c : rewriteCases)
    EXPECT_EQ(builder::rewriteConfig(c.text, "IN", "OUT", "MAP"), c.expected) << c.name;
}

// Backslashes turn into slashes, while quotes and non-ASCII bytes go through as they are, with no
// escaping. "C:\b\generated\" therefore ends in two slashes: one converted, one appended.
TEST(RewriteConfig, writesPathsWithForwardSlashesAndNothingElseChanged) {
  const std::string text = "input = 1\noutput = 2\nghidra_output = 3\n";
  EXPECT_EQ(builder::rewriteConfig(text, "C:\\port\\build\\disc/SLUS_900.11", "C:\\b\\generated\\",
                                   "D:\\maps\\\"quoted\" é.csv"),
            "input = \"C:/port/build/disc/SLUS_900.11\"\noutput = \"C:/b/generated//\"\n"
            "ghidra_output = \"D:/maps/\"quoted\" é.csv\"\n");
  // The output path gains its slash even when it already ends in one.
  EXPECT_EQ(builder::rewriteConfig("output=x", "", "gen/", ""), "output = \"gen//\"\n");
}

// A line feed ends a line rather than starting another, so "a\n" and "a" both give one line, while
// "\n\n" gives two empty ones. A CR stays part of its line.
std::vector<std::string> splitAtLineFeeds(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    // Without a further line feed, find gives npos; min cuts that to the text's size, and start
    // then moves past the end and stops the loop.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Random bytes, with the keys and their punctuation mixed in so that lines
// match now and then: each line of the text gives exactly one line back,
// either itself byte for byte or one key's replacement, each key at most once.
TEST(RewriteConfig, randomBytesAreRewrittenLineForLine) {
  // The seed is fixed and mt19937's sequence is set by the standard, so a failing round comes back
  // the same on the next run.
  std::mt19937 random(20261215);
  const std::string pieces[] = {"input", "output", "ghidra_output", "=", " ", "\t", "\r", "\n", "#", "\""};
  // In the order of the counters in uses below, which are indexed by position here.
  const std::string replacements[] = {"input = \"in/put\"", "output = \"out/\"", "ghidra_output = \"map\""};
  int replacedInAll = 0;
  for (int round = 0; round < 50; ++round) {
    std::string text;
    for (int i = 0; i < 20000; ++i) {
      // About one step in six adds a whole piece. Line feeds come up roughly once in 50 steps,
      // giving some 400 lines a round.
      if (random() % 6 == 0)
        text += pieces[random() % std::size(pieces)];
      else
        text += static_cast<char>(random() % 256);
    }
    const std::string result = builder::rewriteConfig(text, "in\\put", "out", "map");
    // Must stop the test here, as back() on an empty string is undefined.
    ASSERT_FALSE(result.empty());
    // Checked apart from the lines, because splitAtLineFeeds gives the same result with or without
    // a final line feed.
    EXPECT_EQ(result.back(), '\n');
    const std::vector<std::string> before = splitAtLineFeeds(text), after = splitAtLineFeeds(result);
    // The loop below reads after at before's indexes, so unequal sizes have to end the test.
    ASSERT_EQ(after.size(), before.size()) << "round " << round;
    int uses[3] = {0, 0, 0};
    for (std::size_t i = 0; i < before.size(); ++i) {
      if (after[i] == before[i]) continue;
      const auto which = std::find(std::begin(replacements), std::end(replacements), after[i]);
      // An unknown line would give index 3, past the end of uses.
      ASSERT_NE(which, std::end(replacements)) << "round " << round << ", line " << i;
      ++uses[which - std::begin(replacements)];
      ++replacedInAll;
    }
    for (int use : uses) EXPECT_LE(use, 1) << "round " << round;
  }
  EXPECT_GT(replacedInAll, 0) << "no line ever matched: the input does not exercise the rewrite";
}

struct HashCase {
  const char* name;
  const char* output;
  const char* digest;
};

// After the label, blanks and line feeds are skipped and hex digits are taken up to the first
// other character, whatever their number: "abcdefg" gives "abcdef". Without the label, the first
// word must be exactly 32 hex digits, so 31 or 33 give an empty digest. Letter case is kept.
const HashCase hashCases[] = {
    {"labelled, any length", "reading disc\nboot hash: 0123abcd\n", "0123abcd"},
    {"labelled, digits on the next line", "boot hash:\n  \t0123456789abcdefABCDEF0123456789 rest\n",
     "0123456789abcdefABCDEF0123456789"},
    {"labelled, digits end at the first other character", "boot hash: abcdefg\n", "abcdef"},
    {"labelled, no digits", "boot hash: none\n0123456789abcdef0123456789abcdef\n", ""},
    {"the first label counts", "boot hash: 11\nboot hash: 22\n", "11"},
    {"the label is case-sensitive", "Boot hash: 11\n", ""},
    {"a bare digest", "0123456789abcdef0123456789ABCDEF\n", "0123456789abcdef0123456789ABCDEF"},
    {"a bare digest and more words", "0123456789abcdef0123456789abcdef\tSLUS_900.11\n",
     "0123456789abcdef0123456789abcdef"},
    {"a bare digest without a line feed", "0123456789abcdef0123456789abcdef",
     "0123456789abcdef0123456789abcdef"},
    {"a first word one digit short", "0123456789abcdef0123456789abcde\n", ""},
    {"a first word one digit long", "0123456789abcdef0123456789abcdef0\n", ""},
    {"a first word with a non-digit", "0123456789abcdef0123456789abcdeg\n", ""},
    {"a first word that is not a digest", "error: cannot open image\n", ""},
    {"nothing", "", ""},
};

TEST(ParseHash, readsTheDigestByEitherForm) {
  for (const HashCase& c : hashCases) EXPECT_EQ(builder::parseHash(c.output), c.digest) << c.name;
}

}  // namespace
