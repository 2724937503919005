// What a launcher asks of the library beside the operations: the discs on
// offer, bringing a port in step with a new source, the build's plan with its
// stage names and notes, and whether this system can build at all.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace builder {

// Disc images and drives to offer the user.
struct Source {
  std::string path;
  std::string label;
  bool flag = false;
};
std::vector<Source> findSources(const std::string& folder);

// Brings `target` in step with a freshly unpacked source; false with `why`,
// a sentence for the user, when it cannot.
bool syncSource(const std::string& unpacked, const std::string& target, std::uint64_t& copied,
                std::uint64_t& unchanged, std::uint64_t& removed, std::string& why);

// The stages in the order run enters them: 1, 0, 2, 3, 4, 5, 6, 7.
std::vector<int> plan(bool withPackage);
// Where a stage stands in plan(false): its place counted from 1 (0 when it
// is not in the plan).
int stagePlace(int stage);
// Name and note of stage 0 to 8; "" outside that range.
const char* stepName(int stage);
const char* stepNote(int stage);
// A rough estimate of a whole build: shorter when `folder` is already there.
int planMinutes(bool withPackage, const std::string& folder);
bool runningUnderWsl();
bool supported();
const char* unsupportedNote();

}  // namespace builder
