#include "cli/command_line.h"

#include <gtest/gtest.h>

namespace {

TEST(CommandLine, placeholder) { EXPECT_EQ(cli::parseCommandLine({}).discImage, ""); }

}  // namespace
