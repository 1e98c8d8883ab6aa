// Release answers, checksum lists and signed manifests from the network. The
// first byte picks what the rest is read as. With signature checking on, only
// a manifest signed by the key yields packages and any other byte of it or of
// the signature is rejected; a second mode reads manifests as if their
// signature had checked out, so the parser behind the check is reached too.
// Whatever a manifest yields only names packages the release publishes, with
// their signed size and digest.

#include <openssl/evp.h>

#include <QRegularExpression>
#include <memory>
#include <optional>

#include "check.h"
#include "engine/updater.h"
#include "updates/app_updater.h"
#include "updates/signature.h"

namespace velmora::fuzz {
namespace {

const QString ORIGIN = QStringLiteral("https://downloads.example.invalid");

// A key made from fixed bytes, so every replay signs alike. It signs only the
// manifests this check makes; nothing else trusts it.
class TestSigningKey {
 public:
  TestSigningKey() {
    unsigned char seed[32];
    for (int i = 0; i < 32; ++i) seed[i] = static_cast<unsigned char>(i * 7 + 1);
    key_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed));
    FUZZ_REQUIRE(key_ != nullptr);
    QByteArray raw(32, '\0');
    size_t length = 32;
    EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()), &length);
    verifier_.emplace(Ed25519Verifier::from_raw(raw));
  }

  QByteArray sign(const QByteArray& message) const {
    QByteArray signature(64, '\0');
    size_t length = 64;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const bool ok = EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_.get()) == 1 &&
                    EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                                   reinterpret_cast<const unsigned char*>(message.constData()),
                                   static_cast<size_t>(message.size())) == 1;
    EVP_MD_CTX_free(context);
    FUZZ_REQUIRE(ok);
    return signature;
  }

  const Ed25519Verifier& verifier() const { return *verifier_; }

 private:
  struct Free {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  std::unique_ptr<EVP_PKEY, Free> key_;
  std::optional<Ed25519Verifier> verifier_;
};

const TestSigningKey& signing_key() {
  static const TestSigningKey key;
  return key;
}

// The release the manifests are checked against.
ReleaseAnswer known_release() {
  ReleaseAnswer release;
  release.version = QStringLiteral("1.2.3");
  const QStringList names = {QStringLiteral("Ferrowin-1.2.3-setup.exe"), QStringLiteral("Ferrowin-1.2.3-portable.zip"),
                             QStringLiteral("notes.txt"), RELEASE_MANIFEST_NAME, RELEASE_SIGNATURE_NAME};
  std::int64_t size = 1000;
  for (const QString& name : names) release.assets.insert(name, PublishedAsset{ORIGIN + u'/' + name, size++});
  return release;
}

void check_packages(const ReleaseAnswer& release, const std::vector<ApplicationAsset>& packages) {
  static const QRegularExpression digest(QStringLiteral("^sha256:[0-9a-f]{64}$"));
  FUZZ_REQUIRE(!packages.empty());
  for (const ApplicationAsset& package : packages) {
    FUZZ_REQUIRE(release.assets.contains(package.name));
    const PublishedAsset published = release.assets.value(package.name);
    FUZZ_REQUIRE(package.download_url == published.download_url);
    FUZZ_REQUIRE(package.size == published.size && package.size > 0);
    FUZZ_REQUIRE(digest.match(package.digest).hasMatch());
    FUZZ_REQUIRE(package.package_kind == package_kind_for(package.name) && !package.package_kind.isEmpty());
  }
}

std::optional<std::vector<ApplicationAsset>> read_unsigned(const ReleaseAnswer& release, const QByteArray& manifest) {
  try {
    return manifest_packages(release, manifest);
  } catch (const ApplicationUpdateError&) {
    return std::nullopt;
  }
}

std::optional<std::vector<ApplicationAsset>> read_signed(const ReleaseAnswer& release, const QByteArray& manifest,
                                                         const QByteArray& signature_text) {
  try {
    return verified_manifest_packages(release, manifest, signature_text, signing_key().verifier());
  } catch (const ApplicationUpdateError&) {
    return std::nullopt;
  }
}

bool same(const std::optional<std::vector<ApplicationAsset>>& a,
          const std::optional<std::vector<ApplicationAsset>>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->size() != b->size()) return false;
  for (size_t i = 0; i < a->size(); ++i) {
    const ApplicationAsset &x = (*a)[i], &y = (*b)[i];
    if (x.name != y.name || x.download_url != y.download_url || x.size != y.size || x.digest != y.digest ||
        x.package_kind != y.package_kind)
      return false;
  }
  return true;
}

void check_release_answer(const QByteArray& body) {
  try {
    const ReleaseAnswer answer = parse_release_answer(body, ORIGIN);
    FUZZ_REQUIRE(!answer.version.isEmpty());
    for (auto it = answer.assets.cbegin(); it != answer.assets.cend(); ++it) {
      FUZZ_REQUIRE(!it.key().isEmpty());
      FUZZ_REQUIRE(is_trusted_download_address(it->download_url, ORIGIN));
    }
  } catch (const ApplicationUpdateError& error) {
    FUZZ_REQUIRE(!error.message().isEmpty());
  }
  try {
    const EngineRelease release = engine_release_from_answer(body, EngineReleaseSource{});
    FUZZ_REQUIRE(!release.version.isEmpty() && !release.download_url.isEmpty() && !release.checksum_url.isEmpty());
  } catch (const HttpError&) {
  } catch (const EngineUpdateError&) {
  }
}

void check_checksum_list(const QByteArray& list) {
  const QString asset = engine_release_asset_name();
  static const QRegularExpression digest(QStringLiteral("^[0-9a-f]{64}$"));
  if (const auto found = expected_engine_checksum(list, asset)) FUZZ_REQUIRE(digest.match(*found).hasMatch());
  // A valid line for the asset in front of anything is the one found.
  const QByteArray line = QByteArray(64, 'A') + "  " + asset.toUtf8() + '\n';
  FUZZ_REQUIRE(expected_engine_checksum(line + list, asset) == QString(64, u'a'));
}

void check_manifest(const QByteArray& manifest, bool signature_checked) {
  const ReleaseAnswer release = known_release();
  const auto unsigned_result = read_unsigned(release, manifest);
  if (unsigned_result) check_packages(release, *unsigned_result);
  if (!signature_checked) return;

  // Signed by the key: exactly what the reading step gives.
  const QByteArray signature = signing_key().sign(manifest);
  FUZZ_REQUIRE(same(read_signed(release, manifest, signature.toBase64()), unsigned_result));
  // One bit changed in the manifest or in the signature: rejected.
  if (!manifest.isEmpty()) {
    QByteArray changed = manifest;
    changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x01);
    FUZZ_REQUIRE(!read_signed(release, changed, signature.toBase64()));
  }
  QByteArray forged = signature;
  forged[0] = static_cast<char>(forged[0] ^ 0x80);
  FUZZ_REQUIRE(!read_signed(release, manifest, forged.toBase64()));
  // A signature made of the input itself never passes either.
  FUZZ_REQUIRE(!read_signed(release, manifest, manifest.left(88)));
}

}  // namespace

void check_updates(QByteArrayView data) {
  if (data.isEmpty()) return;
  const QByteArray rest = data.sliced(1).toByteArray();
  switch (static_cast<unsigned char>(data.front()) % 4) {
    case 0:
      check_release_answer(rest);
      break;
    case 1:
      check_checksum_list(rest);
      break;
    case 2:
      check_manifest(rest, true);
      break;
    default:
      check_manifest(rest, false);
      break;
  }
}

}  // namespace velmora::fuzz
