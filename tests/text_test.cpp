#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/executables.h"
#include "platform/text.h"
#include "support.h"

namespace {

TEST(Text, namesSurviveTheRoundTripAndNameTheSameFileOnDisc) {
  testing_support::TempDir dir;
  for (const std::string& name : testing_support::folderNames()) {
    SCOPED_TRACE(name);
    const std::string utf8 = dir / name;
    EXPECT_EQ(platform::toUtf8(platform::toPath(utf8)), utf8);

    std::error_code ec;
    // create_directory gives false without an error for a folder that already exists, so the names
    // must differ on disc too.
    ASSERT_TRUE(std::filesystem::create_directory(platform::toPath(utf8), ec)) << ec.message();
    // Folders from earlier rounds stay in dir, so the listing is searched for the name.
    bool listed = false;
    for (const auto& entry : std::filesystem::directory_iterator(platform::toPath(dir.path()))) {
      std::string back;
      ASSERT_TRUE(platform::toUtf8Exact(entry.path().filename(), back));
      listed = listed || back == name;
    }
    EXPECT_TRUE(listed) << "the listing gives the name back as it was written";
  }
}

TEST(Text, windowsPathsAreUtf16OfTheText) {
  if (std::string(platform::executableSuffix()) != ".exe") GTEST_SKIP() << "POSIX paths are the bytes";
  // The last four bytes are U+1F3AE, past 0xFFFF: less 0x10000 it is 0xF3AE, which splits into
  // 0xD800 + 0x3C and 0xDC00 + 0x3AE.
  const std::filesystem::path path = platform::toPath("Jos\xC3\xA9/\xF0\x9F\x8E\xAE");
  const std::wstring expected = {L'J',
                                 L'o',
                                 L's',
                                 static_cast<wchar_t>(0xE9),
                                 L'/',
                                 static_cast<wchar_t>(0xD83C),
                                 static_cast<wchar_t>(0xDFAE)};
  EXPECT_EQ(path.wstring(), expected);
}

TEST(Text, bytesThatAreNotUtf8StayBytesOnPosix) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows names are UTF-16";
#else
  // 0xE9 opens a three-byte UTF-8 sequence, but nothing follows it here.
  const std::string name = "caf\xE9";
  EXPECT_EQ(platform::toPath(name), std::filesystem::path(name));
  std::string out;
  EXPECT_TRUE(platform::toUtf8Exact(platform::toPath(name), out));
  EXPECT_EQ(out, name);
#endif
}

}  // namespace
