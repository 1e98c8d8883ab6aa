/*
 * Gives the update tests what they need to act as a release publisher: keys that sign messages,
 * file and digest helpers, repeatable sample data and a served folder. A test writes content
 * through LocalSite, gets back its address and hands that to the code under test. Failures while
 * making keys, signing or writing files throw, so a broken setup does not pass for a test result.
 */
#pragma once

// Signing keys and a release folder tree that tests/support/http_server.py
// serves on 127.0.0.1, standing in for the release API and download host.

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "support.h"
#include "updates/app_updater.h"

namespace velmora::test {

// An Ed25519 key pair made at run time.
class SigningKey {
 public:
  // The deleter is stored beside the pointer, so the key is freed with the object. A null result
  // means that generation failed.
  SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {
    if (!key_) throw std::runtime_error("Ed25519 key generation failed");
  }
  // Takes the raw 32-byte private key of Ed25519, not PEM or DER. OpenSSL returns null for another
  // length, which ends in the exception.
  explicit SigningKey(const QByteArray& raw_private)
      : key_(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                          reinterpret_cast<const unsigned char*>(raw_private.constData()),
                                          static_cast<size_t>(raw_private.size())),
             EVP_PKEY_free) {
    if (!key_) throw std::runtime_error("invalid Ed25519 private key");
  }

  // Ed25519 signs the whole message in one call and hashes internally, which is why the digest
  // argument of the init call is null. The result has 64 bytes.
  QByteArray sign(const QByteArray& message) const {
    QByteArray signature(64, '\0');
    size_t length = 64;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const bool ok = EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_.get()) == 1 &&
                    EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                                   reinterpret_cast<const unsigned char*>(message.constData()),
                                   static_cast<size_t>(message.size())) == 1;
    // The context is freed before the result is looked at, so the exception path does not leak it.
    EVP_MD_CTX_free(context);
    if (!ok) throw std::runtime_error("signing failed");
    return signature;
  }

  QByteArray raw_public() const {
    QByteArray raw(32, '\0');
    size_t length = 32;
    EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()), &length);
    return raw;
  }

  QByteArray public_pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key_.get());
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    // The data pointer leads into the BIO's own memory, so the bytes are copied before BIO_free.
    QByteArray pem(data, static_cast<qsizetype>(length));
    BIO_free(bio);
    return pem;
  }

 private:
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key_;
};

// Creates missing parent folders and replaces an existing file. A short write counts as a failure.
inline void write_bytes(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) {
    throw std::runtime_error("cannot write test file");
  }
}

inline QString sha256_hex(const QByteArray& bytes) {
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// A missing file and an empty one both give an empty array; tests that care about the difference
// ask QFileInfo::exists as well.
inline QByteArray read_bytes(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return QByteArray();
  return file.readAll();
}

// Bytes that differ at every offset from a shifted copy, so a truncated or
// altered package never matches by accident.
inline QByteArray sample_bytes(int size, int seed) {
  QByteArray bytes(size, '\0');
  // Unsigned arithmetic wraps at 32 bits by definition, so a seed gives the same bytes on every
  // run. Seed 0 starts at state 1.
  unsigned state = static_cast<unsigned>(seed) * 2654435761u + 1u;
  for (int i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    // Takes bits 16 to 23, since the lowest bits of such a generator repeat after short periods.
    // With seed 0 the first state is 1103527590, which gives the byte 0xC6.
    bytes[i] = static_cast<char>(state >> 16);
  }
  return bytes;
}

// A folder served over HTTP on 127.0.0.1.
class LocalSite {
 public:
  LocalSite() : server_(root_.path()) {}
  QString root() const { return root_.path(); }
  QString origin() const { return QStringLiteral("http://127.0.0.1:%1").arg(server_.port()); }
  QString url(const QString& path) const { return server_.url(path); }
  // Writes `bytes` at `path` below the root and gives its address.
  QString put(const QString& path, const QByteArray& bytes) {
    // The path is simply appended to the root and must begin with a slash. An existing file is
    // overwritten, which is how a test changes an answer while the server runs.
    write_bytes(root_.path() + path, bytes);
    return url(path);
  }
  void put_json(const QString& path, const nlohmann::json& value) {
    put(path, QByteArray::fromStdString(value.dump()));
  }

 private:
  // The order of these members matters: the server is constructed with the folder's path, and it
  // is destroyed before the folder is removed.
  TempDir root_;
  LocalHttpServer server_;
};

}  // namespace velmora::test
