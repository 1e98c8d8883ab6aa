#pragma once

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>
#include <stdexcept>

struct evp_pkey_st;

namespace velmora {

// Why a verification key could not be used.
class SigningKeyError : public std::runtime_error {
 public:
  enum class Kind { unreadable, wrong_type };
  SigningKeyError(Kind kind, const char* what) : std::runtime_error(what), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// An Ed25519 public key that checks signatures over exact bytes (no hashing
// or normalisation of the message beforehand).
class Ed25519Verifier {
 public:
  // A PEM "PUBLIC KEY" block. Throws SigningKeyError: unreadable when it is no
  // PEM public key, wrong_type when it holds a key of another algorithm.
  static Ed25519Verifier from_pem(const QByteArray& pem);
  // The 32 raw key bytes. Throws SigningKeyError (unreadable).
  static Ed25519Verifier from_raw(const QByteArray& key);

  // True only for a 64-byte signature that is valid for `message`.
  bool verify(const QByteArray& message, const QByteArray& signature) const;

 private:
  explicit Ed25519Verifier(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}
  std::shared_ptr<evp_pkey_st> key_;
};

// Standard-alphabet Base64 with correct padding and nothing else; white space
// around the text is ignored, inside it is not. Absent when malformed.
std::optional<QByteArray> decode_base64_strict(const QByteArray& text);

}  // namespace velmora
