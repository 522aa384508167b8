#pragma once
// Shared by the .cpp files of this package only; keeps OpenSSL out of the public headers.
#include <openssl/err.h>
#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "platform/crypto/hash.h"

namespace crypto::internal {
const EVP_MD* MD(Hash h);
// The text of OpenSSL's last error, prefixed; clears the error queue.
std::string LastError(std::string_view what);
}  // namespace crypto::internal
