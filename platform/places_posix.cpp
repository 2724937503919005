// Places on POSIX: $HOME (else the password database), and the folders that
// desktop systems and people mount removable media at.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/places.h"

namespace fs = std::filesystem;

namespace platform {

namespace {

// Builds the start list of a folder browser from what exists at the time of the call. browsePlaces
// puts the home folder first, if one is found, then collects folders from the mount parents
// through foldersIn, with userName filling in the per-user ones.
std::string userName() {
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_name != nullptr)
    return entry->pw_name;
  const char* name = std::getenv("USER");
  return name ? name : "";
}

// The folders directly inside `parent`, in name order.
std::vector<std::string> foldersIn(const std::string& parent) {
  std::vector<std::string> found;
  std::error_code ec;
  // A missing or unreadable parent sets ec instead of throwing, so the loop ends and the result is
  // just what was found until then, often nothing.
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    if (it->is_directory(typeError)) found.push_back(it->path().string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

std::string homeFolder() {
  // An empty or relative HOME is passed over for the password database.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr)
    return entry->pw_dir;
  return {};
}

std::vector<Place> browsePlaces() {
  std::vector<Place> places;
  if (const std::string home = homeFolder(); !home.empty()) places.push_back({"Home", home});
  const std::string user = userName();
  std::vector<std::string> media;
  if (!user.empty())
    for (const std::string& parent : {"/media/" + user, "/run/media/" + user})
      for (const std::string& folder : foldersIn(parent)) media.push_back(folder);
  for (const std::string& folder : foldersIn("/mnt")) media.push_back(folder);
  // The label is the last path element: /media/ann/DISC1 shows as "DISC1 (media)".
  for (const std::string& folder : media)
    places.push_back({fs::path(folder).filename().string() + " (media)", folder});
  return places;
}

}  // namespace platform
