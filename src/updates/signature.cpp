/*
 * Checks detached Ed25519 signatures with OpenSSL. A verifier is built from a PEM or raw public
 * key and shares ownership of the key object; decode_base64_strict turns signature text into the
 * bytes that verify expects.
 */
#include "updates/signature.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace velmora {

namespace {

// Binds EVP_PKEY_free to the pointer, so the key is released with its last owner.
std::shared_ptr<evp_pkey_st> own(EVP_PKEY* key) {
  return std::shared_ptr<evp_pkey_st>(key, EVP_PKEY_free);
}

bool is_base64_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

Ed25519Verifier Ed25519Verifier::from_pem(const QByteArray& pem) {
  // The buffer is read in place, not copied, so `pem` must outlive the BIO.
  BIO* bio = BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size()));
  if (!bio) throw SigningKeyError(SigningKeyError::Kind::unreadable, "cannot read key");
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) throw SigningKeyError(SigningKeyError::Kind::unreadable, "not a PEM public key");
  // Taken into ownership before the type check, so the throw below does not leak the key.
  auto owned = own(key);
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) {
    throw SigningKeyError(SigningKeyError::Kind::wrong_type, "not an Ed25519 key");
  }
  return Ed25519Verifier(owned);
}

Ed25519Verifier Ed25519Verifier::from_raw(const QByteArray& key) {
  if (key.size() != 32) throw SigningKeyError(SigningKeyError::Kind::unreadable, "an Ed25519 key has 32 bytes");
  EVP_PKEY* made = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(key.constData()), 32);
  if (!made) throw SigningKeyError(SigningKeyError::Kind::unreadable, "invalid Ed25519 key");
  return Ed25519Verifier(own(made));
}

bool Ed25519Verifier::verify(const QByteArray& message, const QByteArray& signature) const {
  // An Ed25519 signature has exactly 64 bytes.
  if (signature.size() != 64) return false;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (!context) return false;
  bool valid = false;
  // No digest is named because Ed25519 hashes internally; the message must therefore be passed
  // whole, in one call.
  if (EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key_.get()) == 1) {
    valid = EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.constData()),
                             static_cast<size_t>(signature.size()),
                             reinterpret_cast<const unsigned char*>(message.constData()),
                             static_cast<size_t>(message.size())) == 1;
  }
  EVP_MD_CTX_free(context);
  return valid;
}

// Accepts one spelling per value: outer whitespace is trimmed, but inner line breaks fail. "QR=="
// decodes to "A", which encodes as "QQ==", so it is refused. Empty text gives an empty array,
// which verify rejects by length.
std::optional<QByteArray> decode_base64_strict(const QByteArray& text) {
  const QByteArray trimmed = text.trimmed();
  if (trimmed.size() % 4 != 0) return std::nullopt;
  qsizetype padding = 0;
  for (qsizetype i = 0; i < trimmed.size(); ++i) {
    const char c = trimmed[i];
    if (c == '=') {
      // Padding only in the last two places, and nothing but padding after it.
      if (i < trimmed.size() - 2) return std::nullopt;
      ++padding;
    } else if (padding > 0 || !is_base64_character(c)) {
      return std::nullopt;
    }
  }
  auto result = QByteArray::fromBase64Encoding(trimmed, QByteArray::AbortOnBase64DecodingErrors);
  if (!result) return std::nullopt;
  // Reject encodings whose unused low bits are set: they are not canonical.
  if (result.decoded.toBase64() != trimmed) return std::nullopt;
  return result.decoded;
}

}  // namespace velmora
