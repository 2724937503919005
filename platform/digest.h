// File digests with the system's own crypto: CNG on Windows, OpenSSL's
// libcrypto elsewhere.
#pragma once

#include <string>

namespace platform {

// The SHA-256 of the file's bytes in lowercase hexadecimal; "" when the file
// cannot be read or the crypto service fails.
std::string fileSha256(const std::string& path);

}  // namespace platform
