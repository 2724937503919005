// A zip archive made in memory: files stored as they are (no compression),
// their names UTF-8. Small archives of text only, such as the support file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace builder {

class ZipWriter {
 public:
  // A name with forward slashes, relative ("logs/vorl_build.log"). Adding
  // stops counting once the archive would pass the 4 GiB a plain zip holds.
  void add(const std::string& name, const std::string& bytes);
  // The whole archive.
  std::string finish() const;

 private:
  std::vector<std::string> names_;
  std::vector<std::uint32_t> crcs_, sizes_, offsets_;
  std::string body_;
};

}  // namespace builder
