// SHA-256 through OpenSSL's EVP interface.
#include <openssl/evp.h>

#include <cstdio>
#include <memory>

#include "platform/digest.h"

namespace platform {

namespace {

// Two digits per byte, the high four bits first: 0xA7 gives "a7", and leading zeros are kept.
std::string hex(const unsigned char* bytes, unsigned int size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < size; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

}  // namespace

std::string fileSha256(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return {};
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return {};
  std::unique_ptr<char[]> buffer(new char[1 << 16]);
  for (;;) {
    const std::size_t got = std::fread(buffer.get(), 1, 1 << 16, file.get());
    if (got > 0 && EVP_DigestUpdate(context.get(), buffer.get(), got) != 1) return {};
    // A short read means either the end or an error, which ferror tells apart after the loop. A
    // file of exactly 65536 bytes takes a second read that returns 0.
    if (got < (1 << 16)) break;
  }
  if (std::ferror(file.get())) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &size) != 1) return {};
  // SHA-256 sets size to 32, hence 64 characters. An empty file also gets a full digest, so ""
  // always means failure.
  return hex(digest, size);
}

}  // namespace platform
