/*
 * Checks how builder::readRecipe finds a game's manifest below a port folder and turns its text
 * into a Recipe, or into an error sentence. The fixture writes manifests into a temporary port,
 * reads them back through the same entry point and compares fields and messages as exact text. A
 * manifest is accepted only with a boot file, a hash and a config that exists on disk, so the
 * fixture puts a config beside each one it writes. The last two tests cover the file helpers by
 * themselves and folders whose names are not plain ASCII.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "builder/files.h"
#include "builder/recipe.h"
#include "support.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::writeTextFile;

const std::string& sep = testing_support::separator;

// A port directory with games/<id>/game.toml manifests and a config file each.
class Manifest : public ::testing::Test {
 protected:
  // Expected paths are built with appendPath rather than a literal slash, because recipe paths and
  // error sentences are compared as text and must carry the same separator.
  std::string gamesDir() const { return builder::appendPath(port.path(), "games"); }
  std::string gameDir(const std::string& id) const { return builder::appendPath(gamesDir(), id); }
  std::string manifestPath(const std::string& id) const {
    return builder::appendPath(gameDir(id), "game.toml");
  }

  // Writes the config along with the manifest, since a recipe whose config is absent is refused.
  // Writing the same id again replaces the manifest, which lets the loops below reuse one game; a
  // second id makes the port hold two games, and read() then needs to be told which.
  void writeGame(const std::string& id, const std::string& text) {
    writeTextFile(port / ("games/" + id + "/game.toml"), text);
    writeTextFile(port / ("games/" + id + "/kop.toml"), "x");
  }
  builder::Recipe read(const std::string& id = "") { return builder::readRecipe(port.path(), id); }

  // The smallest manifest that is accepted. It ends inside [recompiler], so an extra text without
  // a header of its own adds keys to that section, as "function_map = absent.map" does further
  // down. Standing last, extra can also reopen [game] and override a value.
  static std::string valid(const std::string& extra = "") {
    return "[game]\nboot_file = \"SLUS_900.11\"\nboot_hash_xxh3_128 = \"0123abcd\"\n[recompiler]\nconfig = "
           "\"kop.toml\"\n" +
           extra;
  }

  TempDir port;
};

TEST_F(Manifest, readsEveryKey) {
  // The function map has to exist for the recipe to be accepted. The layout and the pad script are
  // not created here, and the recipe is still expected to be ok.
  writeTextFile(port / "games/ryn/maps/functions.map", "m");
  writeGame("ryn",
            "# a comment\n"
            "[game]\n"
            "title = \"Ryn and the Lantern Road\"\n"
            "boot_file = \"SLUS_900.11\"\n"
            "boot_hash_xxh3_128 = 00112233445566778899aabbccddeeff\n"
            "\n"
            "[recompiler]\n"
            "config = \"kop.toml\"\n"
            "function_map = maps/functions.map\n"
            "[vu1]\n"
            "learn_passes = 3\n"
            "learn_pad_script = pads/start.txt\n"
            "learn_frames = 1800\n"
            "layout = \"vu/layout.bin\"\n");
  const builder::Recipe r = read();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.title, "Ryn and the Lantern Road");
  EXPECT_EQ(r.bootFile, "SLUS_900.11");
  EXPECT_EQ(r.bootHash, "00112233445566778899aabbccddeeff");
  EXPECT_EQ(r.gameDir, gameDir("ryn"));
  EXPECT_EQ(r.config, gameDir("ryn") + sep + "kop.toml");
  // The game folder is joined on with the platform's separator, while the slash inside the
  // manifest's value stays as written.
  EXPECT_EQ(r.functionMap, gameDir("ryn") + sep + "maps/functions.map");
  EXPECT_EQ(r.learnPasses, 3);
  // Unlike the function map and the layout, the pad script is not joined to the game folder. The
  // frame count is likewise kept as text, not turned into a number.
  EXPECT_EQ(r.learnPadScript, "pads/start.txt");
  EXPECT_EQ(r.learnFrames, "1800");
  EXPECT_EQ(r.layout, gameDir("ryn") + sep + "vu/layout.bin");
}

// The games a launcher offers: only folders that hold a manifest, sorted.
TEST_F(Manifest, gameIdsAreTheFoldersWithAManifestInNameOrder) {
  writeGame("vel", valid());
  writeGame("kop", valid());
  writeGame("ryn", valid());
  writeTextFile(port / "games/notes/readme.txt", "no manifest here");
  EXPECT_EQ(builder::gameIds(port.path()), (std::vector<std::string>{"kop", "ryn", "vel"}));
  EXPECT_TRUE(builder::gameIds(builder::appendPath(port.path(), "missing")).empty());
}

TEST_F(Manifest, absentOptionalKeysStayEmpty) {
  writeGame("ryn", valid());
  const builder::Recipe r = read();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.functionMap, "");
  EXPECT_EQ(r.layout, "");
  // A missing key gives 2, whereas a key that is present but has no number gives 1 (see the
  // learn_passes cases below).
  EXPECT_EQ(r.learnPasses, 2);
}

TEST_F(Manifest, anAbsoluteFileNameStandsAsWritten) {
  TempDir elsewhere;
  // The path is put in native separators first because the recipe must return it character for
  // character, with no game folder in front.
  const std::string config = fs::path(elsewhere / "cfg.toml").make_preferred().string();
  writeTextFile(config, "x");
  writeGame("ryn", "[game]\nboot_file=a\nboot_hash_xxh3_128=b\n[recompiler]\nconfig=" + config + "\n");
  const builder::Recipe r = read();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.config, config);
}

// The line is split at its first "=", the value is trimmed, and then one surrounding pair of
// quotes comes off; the rest is taken raw, with no escapes and no trailing comments. So "x" "y"
// loses just its outer quotes, a lone quote has no partner and stays, and blanks inside the quotes
// survive because trimming happens before unquoting.
TEST_F(Manifest, valuesAreReadLiterally) {
  struct Case {
    const char* line;
    const char* expected;
  } cases[] = {
      {"learn_pad_script = \"\"", ""},
      {"learn_pad_script = \"", "\""},
      {"learn_pad_script = 'single'", "'single'"},
      {"learn_pad_script = \"a\\tb\"", "a\\tb"},
      {"learn_pad_script = a # not a comment", "a # not a comment"},
      {"learn_pad_script = a = b", "a = b"},
      {"\t learn_pad_script\t=\t\" padded \"  ", " padded "},
      {"learn_pad_script = \"x\" \"y\"", "x\" \"y"},
  };
  for (const Case& c : cases) {
    writeGame("ryn", valid(std::string("[vu1]\n") + c.line + "\n"));
    const builder::Recipe r = read();
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.learnPadScript, c.expected) << c.line;
  }
}

// Text after the number is dropped, so "4 passes" gives 4; a value without a number counts as 0
// and is raised to 1, as -3 is. Quotes are gone before the number is read, hence 6 for a quoted 6.
// A number too large for an int stops at 2147483647 instead of wrapping.
TEST_F(Manifest, learnPassesReadsTheLeadingNumberAndNeverGoesBelowOne) {
  struct Case {
    const char* value;
    int expected;
  } cases[] = {{"0", 1},  {"-3", 1},    {"none", 1},   {"4 passes", 4}, {"  7", 7},
               {"+5", 5}, {"\"6\"", 6}, {"12abc", 12}, {"", 1},         {"99999999999999999999", 2147483647}};
  for (const Case& c : cases) {
    writeGame("ryn", valid(std::string("[vu1]\nlearn_passes = ") + c.value + "\n"));
    const builder::Recipe r = read();
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.learnPasses, c.expected) << c.value;
  }
}

// A header with text after its bracket does not change the section. Both such lines here leave vu1
// in force, which is why the keys below them still land in the recipe.
TEST_F(Manifest, sectionsDecideWhichKeysCount) {
  writeGame("ryn", valid("[VU1]\nlearn_frames = upper\n"               // another section
                         "[ vu1 ]\nlearn_passes = 5\n"                 // blanks inside the brackets
                         "[game] # trailing text\nlearn_frames = 9\n"  // not a section line
                         "[vu1]x\nlearn_pad_script = p\n"));
  const builder::Recipe r = read();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.learnPasses, 5);
  EXPECT_EQ(r.learnFrames, "9");  // the section stayed vu1
  EXPECT_EQ(r.learnPadScript, "p");
}

// The value is cut at commas, the pieces are trimmed and empty ones dropped. The second list
// splits into a blank, MOVIES/INTRO.PSS, nothing and "a b", leaving two names; the blank inside "a
// b" belongs to the name. The same key under [vu1] has no effect.
TEST_F(Manifest, discFilesAreACommaSeparatedListOfThePackageSection) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"", {}},
      {"[package]\ndisc_files = \"DATA, SYSTEM.CNF\"\n", {"DATA", "SYSTEM.CNF"}},
      {"[package]\ndisc_files = \" , MOVIES/INTRO.PSS ,, a b \"\n", {"MOVIES/INTRO.PSS", "a b"}},
      {"[package]\ndisc_files = DATA\n", {"DATA"}},
      {"[vu1]\ndisc_files = \"DATA\"\n", {}},
  };
  for (const auto& [extra, files] : cases) {
    writeGame("ryn", valid(extra));
    const builder::Recipe r = read();
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.discFiles, files) << extra;
  }
}

TEST_F(Manifest, keysBeforeTheFirstSectionAreIgnored) {
  writeGame("ryn", "boot_file = X\n" + valid());
  EXPECT_EQ(read().bootFile, "SLUS_900.11");
  // Here the boot keys stand solely ahead of the first header, so no game file is named and the
  // read fails.
  writeGame("ryn", "boot_file = X\nboot_hash_xxh3_128 = Y\n[recompiler]\nconfig = kop.toml\n");
  EXPECT_FALSE(read().ok);
}

// A section may be opened twice; the second [game] adds to the first, and its boot_file replaces
// the earlier one.
TEST_F(Manifest, laterKeyWins) {
  writeGame("ryn", valid("[game]\nboot_file = LATER\n"));
  EXPECT_EQ(read().bootFile, "LATER");
}

TEST_F(Manifest, crlfReadsLikeLf) {
  std::string text = valid("[vu1]\nlearn_passes = 3\nlayout = l.bin\n");
  writeGame("ryn", text);
  const builder::Recipe lf = read();
  std::string crlf;
  // Turns each line feed into CR LF and copies other characters unchanged, so the two manifests
  // differ in nothing but their line ends.
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  writeGame("ryn", crlf);
  const builder::Recipe r = read();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.bootFile, lf.bootFile);
  EXPECT_EQ(r.config, lf.config);
  EXPECT_EQ(r.layout, lf.layout);
  EXPECT_EQ(r.learnPasses, 3);
}

// The hash is required, so losing the unfinished last line would make the whole recipe invalid
// rather than just leave a field empty.
TEST_F(Manifest, lastLineWithoutLineFeedCounts) {
  writeGame("ryn", "[game]\nboot_file=A\n[recompiler]\nconfig=kop.toml\n[game]\nboot_hash_xxh3_128=H");
  const builder::Recipe r = read();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.bootHash, "H");
}

// The search looks exactly one folder below games. An id is needed just when several games are
// there; with one game it is not even compared.
TEST_F(Manifest, findsTheGameToRead) {
  // No games folder at all, and manifests in the wrong places.
  const std::string none = "no game.toml under " + gamesDir() + " - is this the port's source?";
  EXPECT_EQ(read().error, none);
  // Three manifests at the wrong depth: in the port itself, directly in games, and one folder too
  // deep. None of them makes a game.
  writeTextFile(port / "game.toml", valid());
  writeTextFile(port / "games/game.toml", valid());
  writeTextFile(port / "games/ryn/sub/game.toml", valid());
  EXPECT_EQ(read().error, none);
  EXPECT_FALSE(read().ok);

  writeGame("ryn", valid());
  EXPECT_TRUE(read("kop").ok) << "a single game is read whatever the id";
  EXPECT_EQ(read("kop").gameDir, gameDir("ryn"));

  // From here on two games exist, so the id decides. The sentence ends with the id that was asked
  // for, and so with a blank when none was given.
  writeGame("kop", valid("[game]\nboot_file = SLUS_900.22\n"));
  EXPECT_EQ(read().error, "more than one game in " + gamesDir() + ", and none named ");
  EXPECT_EQ(read("xyz").error, "more than one game in " + gamesDir() + ", and none named xyz");
  EXPECT_EQ(read("kop").bootFile, "SLUS_900.22");
  EXPECT_EQ(read("ryn").bootFile, "SLUS_900.11");
}

// The boot file and hash are checked before the files on disk: the third case has no config
// either, yet gets the sentence about the boot file. A quoted empty value counts as absent. A
// config that is not named and one that is named but does not exist share one sentence.
TEST_F(Manifest, validationSentences) {
  const std::string noBoot = manifestPath("ryn") + " does not say which file on the disc is the game";
  const std::string missing = "the manifest's config or function map is missing from the source";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"[game]\nboot_file = A\n[recompiler]\nconfig = kop.toml\n", noBoot},
      {"[game]\nboot_hash_xxh3_128 = H\n[recompiler]\nconfig = kop.toml\n", noBoot},
      {"[game]\nboot_file = \"\"\nboot_hash_xxh3_128 = H\n", noBoot},
      {"[game]\nboot_file = A\nboot_hash_xxh3_128 = H\n", missing},
      {"[game]\nboot_file = A\nboot_hash_xxh3_128 = H\n[recompiler]\nconfig = absent.toml\n", missing},
      {valid("function_map = absent.map\n"), missing},
      {"", noBoot},
  };
  for (const Case& c : cases) {
    writeGame("ryn", c.text);
    const builder::Recipe r = read();
    EXPECT_FALSE(r.ok) << c.text;
    EXPECT_EQ(r.error, c.error) << c.text;
  }
}

TEST_F(Manifest, unreadableManifestFailsCleanly) {
  fs::create_directories(port / "games/ryn/game.toml");  // there, but a folder
  const builder::Recipe r = read();
  EXPECT_FALSE(r.ok);
  // The folder still counts as a game that was found, but its text reads as empty, so the
  // complaint is about the missing boot file and not about a missing game.toml.
  EXPECT_EQ(r.error, manifestPath("ryn") + " does not say which file on the disc is the game");
#ifndef _WIN32
  // A pipe in its place is not opened: that would wait for a writer for ever.
  fs::remove(port / "games/ryn/game.toml");
  ASSERT_EQ(mkfifo((port / "games/ryn/game.toml").c_str(), 0600), 0);
  const builder::Recipe piped = read();
  EXPECT_FALSE(piped.ok);
  EXPECT_EQ(piped.error, r.error);
  EXPECT_EQ(builder::readFile(port / "games/ryn/game.toml"), "");
#endif
}

TEST_F(Manifest, hostileBytesNeverCrashOrHang) {
  // A fixed seed, so a failing round can be repeated with the same standard library.
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> byte(0, 255);
  const char alphabet[] = {'\0', '\n', '\r', '[', ']', '=', '"', '#', ' ', '\t', 'a', '\xa0', '\xff'};
  // The alphabet is an array of single characters without a terminator, so size minus one is the
  // index of its last element and all 13 can be picked.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 1);
  for (int round = 0; round < 200; ++round) {
    std::string text;
    const std::size_t size = static_cast<std::size_t>(byte(random)) * 8;
    // Odd rounds take any byte; even rounds draw from characters that matter to the parser, which
    // yields many more headers, quotes and equals signs than chance would. The size runs from 0 to
    // 2040 bytes, so an empty manifest can come up too.
    for (std::size_t i = 0; i < size; ++i)
      text += round % 2 ? static_cast<char>(byte(random)) : alphabet[pick(random)];
    writeGame("ryn", text);
    const builder::Recipe r = read();
    // What random text contains is not known, so the one promise checked is that an accepted
    // recipe names a boot file.
    EXPECT_FALSE(r.ok && r.bootFile.empty());
  }
  // A manifest whose NUL bytes sit inside the values still reads them whole.
  writeGame(
      "ryn",
      std::string("[game]\nboot_file = A\0B\nboot_hash_xxh3_128 = H\n[recompiler]\nconfig=kop.toml\n", 68));
  // The length is spelled out because a string made from the literal alone would stop at the NUL
  // and be just "A".
  EXPECT_EQ(read().bootFile, std::string("A\0B", 3));
}

TEST_F(Manifest, severalMegabytesOnOneLine) {
  std::string huge(6 * 1024 * 1024, 'x');
  writeGame("ryn", valid("[vu1]\nlearn_frames = " + huge));
  const builder::Recipe r = read();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.learnFrames.size(), huge.size());
  // One long line without "=" holds no key, so the manifest counts as naming no game.
  writeGame("ryn", huge);
  EXPECT_FALSE(read().ok);
}

TEST(FileHelpers, trimJoinReadWrite) {
  EXPECT_EQ(builder::trim(" \t\r\n a b \r\n\t "), "a b");
  EXPECT_EQ(builder::trim(" \t\r\n"), "");
  // Just blank, tab, CR and LF are trimmed. The byte 0xA0 must stay because it can be the end of a
  // UTF-8 character: an a with a grave accent is 0xC3 0xA0, and cutting it would leave half a
  // character.
  EXPECT_EQ(builder::trim("\v\fx\v"), "\v\fx\v");
  EXPECT_EQ(builder::trim("\xa0x\xa0"), "\xa0x\xa0");
  // join puts a slash between its parts whatever they hold, doubling one that is there and keeping
  // it beside an empty part.
  EXPECT_EQ(builder::join("a/", "b"), "a//b");
  EXPECT_EQ(builder::join("", "b"), "/b");
  EXPECT_EQ(builder::join("a", ""), "a/");
  EXPECT_EQ(builder::join("C:\\x", "y"), "C:\\x/y");

  TempDir dir;
  // The 15 bytes include a CR LF, a lone LF and a NUL, so changed line ends or a stop at the NUL
  // would show in the comparison.
  const std::string bytes("one\r\ntwo\n\0three", 15);
  EXPECT_TRUE(builder::writeFile(dir / "f.bin", bytes));
  EXPECT_EQ(builder::readFile(dir / "f.bin"), bytes);
  // The shorter text must replace the longer one entirely, with no tail of the old bytes left
  // behind.
  EXPECT_TRUE(builder::writeFile(dir / "f.bin", "short"));
  EXPECT_EQ(builder::readFile(dir / "f.bin"), "short");
  // writeFile does not create the folder it is pointed at; the caller has to do that first.
  EXPECT_FALSE(builder::writeFile(dir / "missing/f.bin", "x"));
  EXPECT_FALSE(fs::exists(dir / "missing"));
  // A missing file and a folder both read as an empty string, so a caller cannot tell them from an
  // empty file by the result.
  EXPECT_EQ(builder::readFile(dir / "absent"), "");
  EXPECT_EQ(builder::readFile(dir.path()), "");
}

// A port, its games and the files a manifest names may lie in folders with
// any name a player's folders have; the file helpers read and write there too.
TEST(ManifestInPlayersFolders, findsThePortAndResolvesItsPaths) {
  TempDir dir;
  for (const std::string& name : testing_support::folderNames()) {
    SCOPED_TRACE(name);
    const std::string port = dir / name + "/src";
    const std::string game = port + "/games/" + name;
    writeTextFile(game + "/game.toml",
                  "[game]\nboot_file = SLUS_900.11\nboot_hash_xxh3_128 = 0123\n[recompiler]\n"
                  "config = \"" +
                      name + ".toml\"\nfunction_map = maps/" + name + ".map\n");
    // Config and map must both exist, or the recipe would be refused before its paths could be
    // checked.
    writeTextFile(game + "/" + name + ".toml", "config of " + name);
    writeTextFile(game + "/maps/" + name + ".map", "map of " + name);

    const builder::Recipe recipe = builder::readRecipe(port, name);
    ASSERT_TRUE(recipe.ok) << recipe.error;
    const std::string gameDir = builder::appendPath(builder::appendPath(port, "games"), name);
    EXPECT_EQ(recipe.gameDir, gameDir);
    EXPECT_EQ(recipe.config, builder::appendPath(gameDir, name + ".toml"));
    // Opening the files through the recipe's own paths shows that they work, not merely that they
    // look as expected.
    EXPECT_EQ(builder::readFile(recipe.config), "config of " + name);
    EXPECT_EQ(builder::readFile(recipe.functionMap), "map of " + name);

    EXPECT_TRUE(builder::writeFile(game + "/" + name + ".txt", name));
    EXPECT_EQ(testing_support::readTextFile(game + "/" + name + ".txt"), name);
  }
}

}  // namespace
