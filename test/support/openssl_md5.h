// MD5 straight from OpenSSL's one-shot call, written apart from the engine's
// own digest code so that tests check that code against it.
#pragma once

#include <openssl/evp.h>

#include <string>

namespace Norvi::test {

inline std::string OpenSslMd5(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
}

}  // namespace Norvi::test
