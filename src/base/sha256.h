#pragma once

#include <QByteArray>
#include <QString>
#include <memory>

struct evp_md_ctx_st;

namespace velmora {

// Incremental SHA-256 (OpenSSL, which uses the processor's SHA instructions
// where present; package and engine files are hashed while they stream).
class Sha256 {
 public:
  Sha256();
  void add(const char* data, qsizetype size);
  void add(const QByteArray& data) { add(data.constData(), data.size()); }
  // Lower-case hexadecimal digest; the object cannot be fed afterwards.
  QString hex();

 private:
  std::unique_ptr<evp_md_ctx_st, void (*)(evp_md_ctx_st*)> context_;
};

QString sha256_hex(const QByteArray& data);

}  // namespace velmora
