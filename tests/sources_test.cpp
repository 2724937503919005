/*
 * Checks which disc sources the builder offers for a folder, in what order and under which labels.
 * Each test fills a temporary folder and passes findSources a probe that returns made-up drives,
 * so the machine's real drives play no part. rowsOf reduces the result to path and label, and
 * expectRows compares the rows one by one, so a change of order fails as well.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "builder/discs.h"
#include "builder/launcher_support.h"
#include "support.h"

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::writeTextFile;

namespace {

const std::string& sep = testing_support::separator;

struct Row {
  std::string path;
  std::string label;
};

std::vector<Row> rowsOf(const std::vector<builder::Source>& sources) {
  std::vector<Row> rows;
  for (const builder::Source& s : sources) rows.push_back({s.path, s.label});
  return rows;
}

void expectRows(const std::vector<Row>& actual, const std::vector<Row>& expected) {
  // The assertion leaves this helper on a different count, which keeps the loop from indexing past
  // the shorter list.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_EQ(actual[i].path, expected[i].path) << "row " << i;
    EXPECT_EQ(actual[i].label, expected[i].label) << "row " << i;
  }
}

TEST(FindSources, drivesThenDiscsFolderThenFolderEachSorted) {
  TempDir dir;
  // Left out of the expected rows are the image in a subfolder, names that are nothing but .iso,
  // other last extensions (game.img, game.iso.part), a name without one, and what lies in a folder
  // called x.iso.
  for (const char* name :
       {"discs/b.iso", "discs/A.ISO", "discs/sub/d.iso", "discs/.iso", "c.chd", "Z.CUE", "e.Bin", "game.img",
        "game.iso.part", ".iso", "x.iso/inside.txt", "noext", "two.bin.iso"})
    writeTextFile(dir / name, "image");

  const auto probe = [] { return std::vector<std::string>{"E:", "G:"}; };
  const std::string discs = dir.path() + sep + "discs" + sep;
  const std::string top = dir.path() + sep;
  // Capitals sort before small letters, as their character codes do: Z.CUE stands ahead of c.chd.
  expectRows(rowsOf(builder::findSources(dir.path(), probe)), {
                                                                  {"E:", "E:  (disc drive)"},
                                                                  {"G:", "G:  (disc drive)"},
                                                                  {discs + "A.ISO", "A.ISO"},
                                                                  {discs + "b.iso", "b.iso"},
                                                                  {top + "Z.CUE", "Z.CUE"},
                                                                  {top + "c.chd", "c.chd"},
                                                                  {top + "e.Bin", "e.Bin"},
                                                                  {top + "two.bin.iso", "two.bin.iso"},
                                                              });
}

TEST(FindSources, emptyAndDriveOnlyCases) {
  TempDir dir;
  const auto none = [] { return std::vector<std::string>{}; };
  EXPECT_TRUE(builder::findSources(dir / "missing", none).empty());
  EXPECT_TRUE(builder::findSources(dir.path(), none).empty());

  const auto oneDrive = [] { return std::vector<std::string>{"E:"}; };
  expectRows(rowsOf(builder::findSources(dir / "missing", oneDrive)), {{"E:", "E:  (disc drive)"}});

  // A file where the discs folder would be is no folder to search.
  writeTextFile(dir / "discs", "not a folder");
  writeTextFile(dir / "a.iso", "image");
  expectRows(rowsOf(builder::findSources(dir.path(), none)), {{dir.path() + sep + "a.iso", "a.iso"}});
}

}  // namespace
