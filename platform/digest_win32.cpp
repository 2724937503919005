// SHA-256 through CNG (BCrypt).
#include <windows.h>

#include <bcrypt.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "platform/digest.h"
#include "platform/utf16_win32.h"

namespace platform {

namespace {

// Owns the CNG provider handle. A negative status means failure and leaves the handle null, so
// callers must test get() before using it; copying is barred because two owners would close it
// twice.
class Algorithm {
 public:
  Algorithm() {
    if (BCryptOpenAlgorithmProvider(&handle_, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) handle_ = nullptr;
  }
  ~Algorithm() {
    if (handle_) BCryptCloseAlgorithmProvider(handle_, 0);
  }
  Algorithm(const Algorithm&) = delete;
  Algorithm& operator=(const Algorithm&) = delete;
  BCRYPT_ALG_HANDLE get() const { return handle_; }

 private:
  BCRYPT_ALG_HANDLE handle_ = nullptr;
};

// Owns one running hash under the same null-on-failure rule. Passing no object buffer leaves CNG
// to allocate the hash's working memory.
class Hash {
 public:
  explicit Hash(BCRYPT_ALG_HANDLE algorithm) {
    if (BCryptCreateHash(algorithm, &handle_, nullptr, 0, nullptr, 0, 0) < 0) handle_ = nullptr;
  }
  ~Hash() {
    if (handle_) BCryptDestroyHash(handle_);
  }
  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;
  BCRYPT_HASH_HANDLE get() const { return handle_; }

 private:
  BCRYPT_HASH_HANDLE handle_ = nullptr;
};

}  // namespace

std::string fileSha256(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(_wfopen(widen(path).c_str(), L"rb"), &std::fclose);
  if (!file) return {};
  // Declared before the hash, so that it is destroyed after it: the provider stays open for as
  // long as the hash made from it exists.
  Algorithm algorithm;
  if (!algorithm.get()) return {};
  Hash hash(algorithm.get());
  if (!hash.get()) return {};
  std::vector<unsigned char> buffer(1 << 16);
  for (;;) {
    const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file.get());
    // The cast to ULONG loses nothing, since one read gives at most 65536 bytes.
    if (got > 0 && BCryptHashData(hash.get(), buffer.data(), static_cast<ULONG>(got), 0) < 0) return {};
    if (got < buffer.size()) break;
  }
  if (std::ferror(file.get())) return {};
  // BCryptFinishHash wants the exact digest length, which is 32 bytes for SHA-256.
  unsigned char digest[32];
  if (BCryptFinishHash(hash.get(), digest, sizeof digest, 0) < 0) return {};
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : digest) {
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

}  // namespace platform
