// Cost of verification on the update paths: streaming a package through
// SHA-256 to disk against a plain transfer of the same bytes, Ed25519 over a
// manifest of the largest accepted size, and hashing an engine executable.

#include <openssl/evp.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <chrono>
#include <cstdio>

#include "base/http_client.h"
#include "engine/updater.h"
#include "support.h"
#include "updates/app_updater.h"
#include "updates/signature.h"

using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

// A fixed seed gives the same bytes on every run. The unsigned arithmetic wraps on overflow by
// definition, and each byte is taken from bits 16 to 23 of the state.
QByteArray pattern(qsizetype size) {
  QByteArray bytes(size, '\0');
  unsigned state = 12345u;
  for (qsizetype i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    bytes[i] = static_cast<char>(state >> 16);
  }
  return bytes;
}

// Keeps the fastest round, since interference from other work only adds time. With zero rounds the
// starting value of 1e9 would be returned.
template <typename F>
double best_seconds(int rounds, F&& action) {
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    action();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const qsizetype package_size = 64 * 1048576;
  const double mib = static_cast<double>(package_size) / 1048576.0;

  test::TempDir site;
  const QByteArray package = pattern(package_size);
  {
    // The block closes the file, which flushes it, before the server offers it and before it is
    // hashed at the end.
    QFile file(site.file(QStringLiteral("Ferrowin-9.9.9-win64.zip")));
    file.open(QIODevice::WriteOnly);
    file.write(package);
  }
  test::LocalHttpServer server(site.path());
  const QString url = server.url(QStringLiteral("/Ferrowin-9.9.9-win64.zip"));

  // Baseline: the same transfer with the bytes thrown away.
  const double plain = best_seconds(3, [&] {
    HttpRequest request;
    request.url = url;
    request.block_bytes = static_cast<std::size_t>(DOWNLOAD_CHUNK_BYTES);
    http_get(request, [](const QByteArray&) {});
  });

  const QString digest = QStringLiteral("sha256:") +
                         QString::fromLatin1(QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex());
  // Size and digest are computed from the same buffer that was written to the served file, so the
  // release describes exactly the bytes the download receives.
  const ApplicationRelease release{
      QStringLiteral("9.9.9"),
      {},
      {},
      {ApplicationAsset{QStringLiteral("Ferrowin-9.9.9-win64.zip"), url, package_size, digest, PACKAGE_KIND_PORTABLE}},
      false};
  test::TempDir updates;
  const double verified =
      best_seconds(3, [&] { download_application_update(release, updates.path(), PACKAGE_KIND_PORTABLE); });

  // Ed25519 over a manifest of the largest accepted size.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  const QByteArray manifest = pattern(MAX_MANIFEST_BYTES);
  QByteArray signature(64, '\0');
  // In and out parameter: the room in the signature buffer going in, the bytes written coming out.
  // An Ed25519 signature is always 64 bytes.
  size_t length = 64;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // Ed25519 hashes internally, so no digest is named here, and the whole message goes through the
  // one-shot EVP_DigestSign instead of piecewise updates.
  EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key);
  EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                 reinterpret_cast<const unsigned char*>(manifest.constData()), static_cast<size_t>(manifest.size()));
  EVP_MD_CTX_free(context);
  QByteArray raw(32, '\0');
  length = 32;
  // The public key must be copied out before the key is freed below. length was reset to 32, the
  // size of a raw Ed25519 public key, because signing used the same variable.
  EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &length);
  EVP_PKEY_free(key);
  const auto verifier = Ed25519Verifier::from_raw(raw);
  bool valid = false;
  // The verifier is built beforehand, so only verification is timed. valid keeps the last round's
  // result, which also decides the exit code.
  const double verify = best_seconds(20, [&] { valid = verifier.verify(manifest, signature); });

  const double hashing = best_seconds(3, [&] { file_sha256(site.file(QStringLiteral("Ferrowin-9.9.9-win64.zip"))); });

  std::printf("update_download_plain_mib_per_s: %.1f\n", mib / plain);
  std::printf("update_download_verified_mib_per_s: %.1f\n", mib / verified);
  // A ratio of times, not of rates: 1.25 means the verified download took a quarter longer than
  // the plain one.
  std::printf("update_download_verified_vs_plain_ratio: %.2f\n", verified / plain);
  std::printf("manifest_1mib_ed25519_verify_ms: %.3f\n", verify * 1000.0);
  std::printf("manifest_signature_valid: %d\n", valid ? 1 : 0);
  std::printf("engine_sha256_file_mib_per_s: %.1f\n", mib / hashing);
  return valid ? 0 : 1;
}
