// File helpers that the files of the build library share (a launcher reads
// and joins with the first few too). Failures that do no harm (a file already
// gone, a folder already there) are ignored; a status that cannot be read
// counts as missing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/folders.h"

namespace builder {

// Whole-file I/O in binary mode. readFile gives "" for a file that cannot be
// read (or that waitsWhenRead); writeFile creates no folders.
std::string readFile(const std::string& path);
bool writeFile(const std::string& path, const std::string& text);
// first + "/" + second, nothing normalised: a first part that already ends in
// a slash gives two in a row, as the layout expects.
std::string join(const std::string& first, const std::string& second);
// Appends by the platform's path rules (an absolute second part wins), as an
// 8-bit string; what the manifest reader resolves file names with.
std::string appendPath(const std::string& folder, const std::string& name);

// Strips space, tab, CR and LF from both ends (nothing else counts as blank).
std::string trim(const std::string& text);
bool startsWith(const std::string& text, const std::string& prefix);
// The text's lines without their line feeds; a last line without one counts.
std::vector<std::string> splitLines(const std::string& text);
bool endsWith(const std::string& text, const std::string& suffix);
// A count as a person reads it: 1480 as "1,480".
std::string grouped(std::size_t number);
// A..Z as a..z, every other byte as it is: names and endings compared
// without regard to case, the way Windows compares file names.
std::string lowerAscii(std::string text);
// The environment variable's value; "" when it is not set.
std::string environmentText(const char* name);

// Something exists at the path; a status that cannot be read counts as missing.
bool somethingAt(const std::filesystem::path& path);
bool somethingAt(const std::string& path);
bool isFolder(const std::string& path);
// A regular file or a folder, links followed: not a pipe, a device or a socket.
bool isFileOrFolder(const std::string& path);
// A pipe, a terminal or a socket, links followed: opening or reading it may
// wait for ever. A drive is a block device and is read like a file.
bool waitsWhenRead(const std::string& path);

// What writeFile does, with the reason when it fails: a new file beside the
// path, flushed to the disk, renamed over it, the folder flushed, so that a
// crash or a power cut leaves the old text or the new one, never a torn one.
std::error_code writeDurably(const std::string& path, const std::string& text);

void removeFile(const std::string& path);
// Removes the file and makes the removal last through a power cut before
// whatever it guards is touched.
void removeDurably(const std::string& path);
void makeFolders(const std::string& path);
// Removes the path and, for a folder, everything below it, ignoring failures.
// A link goes itself, never what it leads to.
void removeTree(const std::filesystem::path& path);
void removeTree(const std::string& path);
// Removes the folder with everything in it and makes it again, empty.
void emptyFolder(const std::string& folder);

// The file names of a folder's entries that `keep` accepts, in listing order;
// names that cannot be given exactly as UTF-8 are left out.
using EntryFilter = std::function<bool(const platform::FolderEntry&)>;
std::vector<std::string> folderEntries(const std::string& folder, const EntryFilter& keep);
// A regular file, or a link that leads to one.
bool isRegularFile(const platform::FolderEntry& entry);

// `relative` ("/" between its elements) below `folder`, in the platform's
// own spelling.
std::filesystem::path pathBelow(const std::string& folder, const std::string& relative);

// The path with every link on the way resolved as far as something exists,
// the rest as written, "." and ".." folded; empty where nothing on the way
// resolves. For comparing only, as platform::comparablePath.
std::filesystem::path resolvedWeakly(const std::filesystem::path& path);

// The path lies at or below the folder, element by element; empty elements
// (a trailing separator) match anything.
bool atOrInside(const std::filesystem::path& item, const std::filesystem::path& folder);

// Compares two files a block at a time and stops at the first difference, so
// that memory stays the same whatever the size of the files. One pair of
// buffers serves every comparison of its owner; they are left uninitialised,
// so that comparing small files touches no more of them than it reads into.
class FileComparer {
 public:
  FileComparer();
  // Equal bytes to the end of both. A file that cannot be opened or read
  // counts as different: better one needless copy than a stale file kept.
  bool same(const std::filesystem::path& first, const std::filesystem::path& second);
  // The first `size` bytes of each, which the caller found to be the size of
  // both: no read is spent to find the end.
  bool same(platform::ReadOnlyFile first, platform::ReadOnlyFile second, std::uint64_t size);
  // What an install, a package and a sync leave alone: both sizes can be
  // read and are equal, and so are the bytes. A size difference decides
  // without reading either file; two empty files are the same unopened.
  bool unchanged(const std::filesystem::path& first, const std::filesystem::path& second);
  // The same for the entry `name` of two open folders.
  bool unchanged(const platform::Folder& first, const platform::Folder& second, const std::string& name);

 private:
  std::unique_ptr<char[]> first_;
  std::unique_ptr<char[]> second_;
};

// The first copy of an install that failed.
struct CopyFailure {
  std::string path;  // where the copy was to go
  std::error_code error;
};

// Copies the files of `from` (one level) with exactly this extension into
// `to`, leaving alone those whose bytes are already there. Counts into both.
// A copy that fails leaves what was at its place (never half a file) and the
// rest goes on; the first such failure goes to `failure` when given.
void installDirectory(const std::string& from, const std::string& to, const char* extension,
                      std::uint64_t& copied, std::uint64_t& left, CopyFailure* failure = nullptr);
// Copies a file onto another through a new file renamed over it, so that a
// copy cut short (a full disk) leaves the old one whole.
std::error_code copyOver(const std::filesystem::path& from, const std::filesystem::path& to);
// Mirrors a folder tree into another, always overwriting, deleting nothing;
// failures as installDirectory's.
void copyTree(const std::string& from, const std::string& to, CopyFailure* failure = nullptr);

}  // namespace builder
