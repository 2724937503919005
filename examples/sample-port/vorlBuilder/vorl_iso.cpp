// vorl_iso: reads ISO 9660 disc images.
//
//   vorl_iso check IMAGE --boot FILE   prints "boot hash: " + the XXH3-128 digest of FILE on the disc
//   vorl_iso hashfile FILE             prints "boot hash: " + the digest of FILE
//   vorl_iso extract IMAGE FOLDER      writes every file of the disc under FOLDER
//
// The digest is written as `xxhsum -H2` writes it (the canonical big-endian
// form). Exit status 0 on success, 1 when the disc or file cannot be read,
// 2 for a wrong command line.
#include <archive.h>
#include <archive_entry.h>
#include <xxhash.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct Failure {
  std::string message;
};

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct StateFree {
  void operator()(XXH3_state_t* s) const { XXH3_freeState(s); }
};
using Reader = std::unique_ptr<archive, ArchiveCloser>;
using Hasher = std::unique_ptr<XXH3_state_t, StateFree>;

constexpr std::size_t kChunk = 1 << 20;

Hasher newHasher() {
  Hasher h(XXH3_createState());
  if (!h || XXH3_128bits_reset(h.get()) != XXH_OK) throw Failure{"out of memory"};
  return h;
}

std::string digestText(XXH3_state_t* state) {
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(state));
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : canonical.digest) {
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 15]);
  }
  return out;
}

// A truncated image usually still opens: its directory sits at the start. The
// primary volume descriptor says how long the disc is, so a short file is
// caught here with a sentence instead of as a read error halfway through.
void checkLength(const std::string& image) {
  std::error_code ec;
  if (!fs::is_regular_file(image, ec)) return;
  const std::uintmax_t actual = fs::file_size(image, ec);
  if (ec) return;
  std::ifstream in(image, std::ios::binary);
  unsigned char pvd[2048];
  if (!in.seekg(16 * 2048) || !in.read(reinterpret_cast<char*>(pvd), sizeof pvd))
    return;  // libarchive says more
  if (pvd[0] != 1 || std::memcmp(pvd + 1, "CD001", 5) != 0) return;
  const std::uint64_t blocks = pvd[80] | pvd[81] << 8 | pvd[82] << 16 | std::uint64_t(pvd[83]) << 24;
  const std::uint64_t blockSize = pvd[128] | pvd[129] << 8;
  const std::uint64_t expected = blocks * blockSize;
  if (actual < expected)
    throw Failure{image + " is cut short: the disc is " + std::to_string(expected) +
                  " bytes, the image only " + std::to_string(actual) +
                  ". Make the image again from the disc."};
}

Reader openImage(const std::string& image) {
  std::error_code ec;
  if (fs::is_directory(image, ec)) throw Failure{image + " is a folder, not a disc image"};
  if (!fs::exists(image, ec)) throw Failure{"there is no disc image at " + image};
  checkLength(image);
  Reader a(archive_read_new());
  if (!a) throw Failure{"out of memory"};
  archive_read_support_format_iso9660(a.get());
  if (archive_read_open_filename(a.get(), image.c_str(), 64 * 1024) != ARCHIVE_OK) {
    const char* why = archive_error_string(a.get());
    throw Failure{image + " is not an ISO 9660 disc image that can be read (" +
                  (why ? why : "unknown error") + ")"};
  }
  return a;
}

[[noreturn]] void readFailed(archive* a, const std::string& image) {
  const char* why = archive_error_string(a);
  throw Failure{"cannot read " + image + ": " + (why ? why : "unknown error") +
                ". The image is damaged or incomplete; make it again from the disc."};
}

// Disc names may come back with a version (";1") or another letter case when
// the image carries no Rock Ridge or Joliet names.
std::string plainName(std::string name) {
  while (name.rfind("./", 0) == 0) name.erase(0, 2);
  while (!name.empty() && name[0] == '/') name.erase(0, 1);
  const auto semicolon = name.rfind(';');
  if (semicolon != std::string::npos) name.resize(semicolon);
  for (char& ch : name)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return name;
}

int check(const std::string& image, const std::string& bootFile) {
  Reader a = openImage(image);
  const std::string wanted = plainName(bootFile);
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) readFailed(a.get(), image);
    const char* name = archive_entry_pathname(entry);
    if (!name || archive_entry_filetype(entry) != AE_IFREG || plainName(name) != wanted) continue;
    Hasher h = newHasher();
    std::vector<char> buffer(kChunk);
    la_int64_t total = 0;
    for (;;) {
      const la_ssize_t n = archive_read_data(a.get(), buffer.data(), buffer.size());
      if (n < 0) readFailed(a.get(), image);
      if (n == 0) break;
      XXH3_128bits_update(h.get(), buffer.data(), static_cast<std::size_t>(n));
      total += n;
    }
    if (archive_entry_size_is_set(entry) && total != archive_entry_size(entry))
      throw Failure{"cannot read " + image + ": " + bootFile + " ends early. The image is damaged."};
    std::printf("boot hash: %s\n", digestText(h.get()).c_str());
    return 0;
  }
  throw Failure{"there is no " + bootFile + " on this disc: it is not a disc of this game"};
}

int hashFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::error_code ec;
  if (!in || fs::is_directory(path, ec)) throw Failure{"cannot open " + path};
  Hasher h = newHasher();
  std::vector<char> buffer(kChunk);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    XXH3_128bits_update(h.get(), buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) throw Failure{"cannot read " + path};
  std::printf("boot hash: %s\n", digestText(h.get()).c_str());
  return 0;
}

// The writer's message, with the system's reason when it has one ("Write
// failed (No space left on device)"), so that a full disk says so.
std::string writeError(archive* disk) {
  const char* why = archive_error_string(disk);
  std::string text = why ? why : "unknown error";
  if (const int error = archive_errno(disk); error > 0)
    text += std::string(" (") + std::strerror(error) + ")";
  return text;
}

bool diskFull(archive* disk) { return archive_errno(disk) == ENOSPC || archive_errno(disk) == EDQUOT; }

int extract(const std::string& image, const std::string& folder) {
  Reader a = openImage(image);
  std::error_code ec;
  fs::create_directories(folder, ec);
  // Names on the disc are taken relative to the folder, and the writer refuses
  // absolute names, ".." and anything that would pass through a link.
  if (ec || chdir(folder.c_str()) != 0) throw Failure{"cannot write into " + folder};
  std::unique_ptr<archive, WriterCloser> disk(archive_write_disk_new());
  if (!disk) throw Failure{"out of memory"};
  archive_write_disk_set_options(disk.get(),
                                 ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                     ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS | ARCHIVE_EXTRACT_TIME);
  unsigned long files = 0;
  std::uint64_t bytes = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) readFailed(a.get(), image);
    const auto type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR)
      continue;  // a disc's links and devices are not the game's files
    // Discs often mark everything read-only; the copy stays writable so that a
    // later build can replace it.
    archive_entry_set_perm(entry, type == AE_IFDIR ? 0755 : 0644);
    if (const int w = archive_write_header(disk.get(), entry);
        w < ARCHIVE_WARN || (w != ARCHIVE_OK && diskFull(disk.get())))
      throw Failure{std::string("cannot write ") + archive_entry_pathname(entry) + " into " + folder + ": " +
                    writeError(disk.get())};
    if (type == AE_IFREG) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int d = archive_read_data_block(a.get(), &block, &size, &offset);
        if (d == ARCHIVE_EOF) break;
        if (d < ARCHIVE_WARN) readFailed(a.get(), image);
        // A warning here is data that did not reach the disk (a full one, say).
        if (archive_write_data_block(disk.get(), block, size, offset) != ARCHIVE_OK)
          throw Failure{"cannot write into " + folder + ": " + writeError(disk.get())};
        bytes += size;
      }
      ++files;
    }
    if (const int w = archive_write_finish_entry(disk.get());
        w < ARCHIVE_WARN || (w != ARCHIVE_OK && diskFull(disk.get())))
      throw Failure{"cannot write into " + folder + ": " + writeError(disk.get())};
  }
  if (archive_write_close(disk.get()) != ARCHIVE_OK) throw Failure{"cannot finish writing into " + folder};
  std::printf("extracted %lu file(s), %llu bytes\n", files, static_cast<unsigned long long>(bytes));
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: vorl_iso check IMAGE --boot FILE\n"
               "       vorl_iso hashfile FILE\n"
               "       vorl_iso extract IMAGE FOLDER\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 4 && args[0] == "check" && args[2] == "--boot") return check(args[1], args[3]);
    if (args.size() == 2 && args[0] == "hashfile") return hashFile(args[1]);
    if (args.size() == 3 && args[0] == "extract") return extract(args[1], args[2]);
    return usage();
  } catch (const Failure& f) {
    std::fprintf(stderr, "vorl_iso: %s\n", f.message.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vorl_iso: %s\n", e.what());
  }
  return 1;
}
