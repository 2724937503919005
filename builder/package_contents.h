// What the package of a built game holds, inside the library: each file
// with its place in the package. The packer writes them into a folder or an
// archive (package_writer.cpp).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "builder/layout.h"
#include "builder/tool_context.h"

namespace builder {

// One file of the package: where it comes from, and its place in the package
// ("/" between folders).
struct PackageItem {
  std::filesystem::path from;
  std::string to;
};

// Everything the built game needs to start on another computer of this
// system, and nothing that stays with the port: what the port's install rules
// install (into `work`), the runner, what the install stage put beside it,
// the compiler's runtime DLLs it loads, the disc files it reads, portable.txt
// and a note on how to start it (both written in `work`). Two places that
// Windows would take for one count as one. False with `why` filled in when
// the package cannot be gathered, or nothing filled in when a stop ended it.
bool gatherPackage(const PortLayout& layout, const ToolContext& tools, const std::string& work,
                   std::vector<PackageItem>& items, std::string& why);

}  // namespace builder
