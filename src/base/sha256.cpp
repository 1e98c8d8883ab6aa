/*
 * Feeds bytes into one OpenSSL digest context and turns the result into hex; the context moves
 * from init through any number of updates to a single final, and an OpenSSL failure on the way
 * throws std::runtime_error.
 */
#include "base/sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace velmora {

Sha256::Sha256() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
  if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
}

void Sha256::add(const char* data, qsizetype size) {
  if (size > 0 && EVP_DigestUpdate(context_.get(), data, static_cast<size_t>(size)) != 1) {
    throw std::runtime_error("SHA-256 update failed");
  }
}

// The buffer has room for OpenSSL's largest digest; `length` reports the 32 bytes used here,
// giving 64 hex characters.
QString Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_.get(), digest, &length) != 1) throw std::runtime_error("SHA-256 final failed");
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), static_cast<qsizetype>(length)).toHex());
}

QString sha256_hex(const QByteArray& data) {
  Sha256 hash;
  hash.add(data);
  return hash.hex();
}

}  // namespace velmora
