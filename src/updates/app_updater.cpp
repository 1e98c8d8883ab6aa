/*
 * Looks up a repository's latest release and returns it with the packages its signed manifest
 * confirms. latest_application_release drives the path: it queries the release API,
 * parse_release_answer reduces the answer to named assets from the expected origin, and
 * verified_assets fetches manifest and signature from among these. The signature is checked over
 * the raw manifest bytes before manifest_packages parses them and matches the entries with the
 * published assets. The version functions stand apart and decide whether a candidate may replace
 * the installed version.
 */
#include "updates/app_updater.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QUrl>
#include <nlohmann/json.hpp>

#include "base/http_client.h"
#include "base/json.h"
#include "base/text.h"
#include "updates/signature.h"

namespace velmora {

namespace {

using json = nlohmann::json;

// The API answer carries release notes and the asset list; far below this.
constexpr std::int64_t RELEASE_ANSWER_LIMIT = 16 * 1048576;

// A missing key and a value of another type both give an empty string, so callers need only one
// check: a numeric "tag_name" ends up as "no version".
QString text_of(const json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return QString();
  return QString::fromStdString(found->get<std::string>());
}

// Strips a whole run of leading letters, so "vV1.2" becomes "1.2".
QString without_leading_v(QString text) {
  qsizetype start = 0;
  while (start < text.size() && (text[start] == QLatin1Char('v') || text[start] == QLatin1Char('V'))) ++start;
  return text.mid(start);
}

bool is_lower_hex_digest(const QString& digest) {
  static const QRegularExpression form(QStringLiteral("^[0-9a-f]{64}$"));
  return form.match(digest).hasMatch();
}

// A whole JSON number; booleans and fractions are not sizes.
std::int64_t whole_number(const json& value) {
  // Must come before the signed test, because is_number_integer also accepts unsigned values:
  // 9223372036854775808 would then turn negative instead of giving -1.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    return number > static_cast<std::uint64_t>(INT64_MAX) ? -1 : static_cast<std::int64_t>(number);
  }
  // Negative numbers pass through unchanged; manifest_packages rejects them with its size < 1
  // test.
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return -1;
}

HttpRequest metadata_request(const QString& url) {
  HttpRequest request;
  request.url = url;
  request.headers = {{"Accept", "application/octet-stream"}, {"User-Agent", application_user_agent().toUtf8()}};
  request.timeout = std::chrono::seconds(15);
  // One byte above MAX_MANIFEST_BYTES, so a manifest of exactly 1048576 bytes stays below this
  // cap.
  request.max_body_bytes = METADATA_READ_LIMIT;
  return request;
}

QByteArray fetch_metadata(const QString& url, const EventFlag* cancel) {
  try {
    return http_get_bytes(metadata_request(url), nullptr, cancel);
  } catch (const HttpError& error) {
    // Callers of the updater handle ApplicationUpdateError, so the transport error is rewrapped
    // with its message kept.
    throw ApplicationUpdateError(
        QStringLiteral("Signierte Update-Metadaten konnten nicht geladen werden: %1").arg(error.message()));
  }
}

Ed25519Verifier load_signing_key(const QString& path) {
  const QString missing = QStringLiteral("Der öffentliche Update-Prüfschlüssel fehlt oder ist ungültig.");
  QFile file(path);
  // An empty path is what update_signing_key_path returns when it finds no key file; it ends in
  // the same error as a file that cannot be opened.
  if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) throw ApplicationUpdateError(missing);
  try {
    return Ed25519Verifier::from_pem(file.readAll());
  } catch (const SigningKeyError& error) {
    if (error.kind() == SigningKeyError::Kind::wrong_type) {
      throw ApplicationUpdateError(QStringLiteral("Der eingebettete Update-Prüfschlüssel besitzt den falschen Typ."));
    }
    throw ApplicationUpdateError(missing);
  }
}

std::vector<ApplicationAsset> verified_assets(const ReleaseAnswer& release, const ReleaseChannel& channel,
                                              const EventFlag* cancel) {
  // Both files must be there before anything is fetched. An asset that parse_release_answer
  // dropped for its address counts as absent here too.
  if (!release.assets.contains(RELEASE_MANIFEST_NAME) || !release.assets.contains(RELEASE_SIGNATURE_NAME)) {
    throw ApplicationUpdateError(QStringLiteral("Das Release besitzt kein signiertes Ferrowin-Update-Manifest."));
  }
  const QByteArray manifest_bytes = fetch_metadata(release.assets.value(RELEASE_MANIFEST_NAME).download_url, cancel);
  const QByteArray signature_text = fetch_metadata(release.assets.value(RELEASE_SIGNATURE_NAME).download_url, cancel);
  // A path set in the channel replaces the shipped key entirely; there is no fallback to the
  // shipped one if that file is unusable.
  const Ed25519Verifier key =
      load_signing_key(channel.public_key_path.isEmpty() ? update_signing_key_path() : channel.public_key_path);
  return verified_manifest_packages(release, manifest_bytes, signature_text, key);
}

}  // namespace

QString application_user_agent() {
  return QStringLiteral("Ferrowin/%1 (+%2)").arg(APPLICATION_VERSION, APPLICATION_PRODUCT_PAGE);
}

// Missing parts stay 0 and parts after the fourth are ignored: "v1.2" gives {1,2,0,0}, and
// "1.2.3-beta" gives {1,2,3,0} because reading stops at the hyphen.
std::array<std::uint64_t, 4> version_key(const QString& version) {
  std::array<std::uint64_t, 4> key{0, 0, 0, 0};
  const QStringList parts = without_leading_v(version.trimmed()).split(QLatin1Char('.'));
  for (qsizetype i = 0; i < parts.size() && i < 4; ++i) {
    std::uint64_t number = 0;
    for (const QChar c : parts[i]) {
      if (c < QLatin1Char('0') || c > QLatin1Char('9')) break;
      const std::uint64_t digit = static_cast<std::uint64_t>(c.unicode() - u'0');
      // Absurdly long numbers saturate instead of wrapping round to small ones.
      number = number > (UINT64_MAX - digit) / 10 ? UINT64_MAX : number * 10 + digit;
    }
    key[static_cast<std::size_t>(i)] = number;
  }
  return key;
}

QString installed_application_version() {
  return APPLICATION_VERSION;
}

bool is_newer(const QString& candidate, const QString& installed) {
  // Arrays compare from the first number on, so 0.5.10 beats 0.5.9.9. Versions that differ only in
  // a suffix or a fifth part are equal, hence not newer.
  return version_key(candidate) > version_key(installed);
}

void require_application_upgrade(const QString& candidate, const QString& installed) {
  if (!is_newer(candidate, installed)) {
    throw ApplicationUpdateError(QStringLiteral("Version %1 ist nicht neuer als die installierte Version %2. Das "
                                                "Update wurde zum Schutz vor einem Downgrade blockiert.")
                                     .arg(candidate, installed));
  }
}

QString configured_release_repository() {
  // A variable that is set but blank does not select the default: it yields an empty name, which
  // latest_application_release reports as a channel not set up.
  if (qEnvironmentVariableIsSet("VELMORA_GITHUB_RELEASE_REPOSITORY")) {
    return qEnvironmentVariable("VELMORA_GITHUB_RELEASE_REPOSITORY").trimmed();
  }
  return DEFAULT_RELEASE_REPOSITORY;
}

QString update_signing_key_path() {
  const QString name = QStringLiteral("update-signing-public.pem");
  // applicationDirPath needs an application object; without one there is no folder to search, and
  // load_signing_key later reports the key as missing.
  if (!QCoreApplication::instance()) return QString();
  const QDir program(QCoreApplication::applicationDirPath());
  const QStringList candidates = {program.filePath(QStringLiteral("assets/") + name),
                                  program.filePath(QStringLiteral("../share/velmora/assets/") + name)};
  for (const QString& candidate : candidates) {
    if (QFileInfo(candidate).isFile()) return QDir::cleanPath(candidate);
  }
  return QString();
}

bool is_trusted_download_address(const QString& address, const QString& origin) {
  const QUrl url(address, QUrl::StrictMode);
  const QUrl trusted(origin, QUrl::StrictMode);
  // The origin comparison below looks only at scheme, host and port, so relative addresses,
  // embedded user info and empty hosts have to be refused first.
  if (!url.isValid() || url.isRelative() || !url.userInfo().isEmpty() || url.host().isEmpty()) return false;
  auto port_of = [](const QUrl& u) {
    return u.port(u.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80);
  };
  return url.scheme().compare(trusted.scheme(), Qt::CaseInsensitive) == 0 &&
         url.host().compare(trusted.host(), Qt::CaseInsensitive) == 0 && port_of(url) == port_of(trusted);
}

// Needs both the extension and a keyword, in any letter case: "App-Setup.exe" is an installer,
// "App-win64.zip" is portable, and a plain "App.exe" is neither.
QString package_kind_for(const QString& file_name) {
  const QString name = case_fold(file_name);
  if (name.endsWith(QLatin1String(".exe")) &&
      (name.contains(QLatin1String("setup")) || name.contains(QLatin1String("installer")))) {
    return PACKAGE_KIND_INSTALLER;
  }
  if (name.endsWith(QLatin1String(".zip")) &&
      (name.contains(QLatin1String("portable")) || name.contains(QLatin1String("win64")))) {
    return PACKAGE_KIND_PORTABLE;
  }
  return QString();
}

ReleaseAnswer parse_release_answer(const QByteArray& answer, const QString& download_origin) {
  const QString unreadable = QStringLiteral("Der GitHub-Release-Kanal konnte nicht erreicht werden: %1");
  json release;
  try {
    release = parse_json(answer);
  } catch (const json::exception& error) {
    throw ApplicationUpdateError(unreadable.arg(QString::fromUtf8(error.what())));
  }
  if (!release.is_object()) {
    throw ApplicationUpdateError(unreadable.arg(QStringLiteral("Die Antwort ist kein JSON-Objekt.")));
  }

  ReleaseAnswer result;
  result.version = without_leading_v(text_of(release, "tag_name").trimmed());
  if (result.version.isEmpty())
    throw ApplicationUpdateError(QStringLiteral("Das GitHub-Release enthält keine Versionsnummer."));
  json assets = json::array();
  const auto found = release.find("assets");
  // A missing or null list counts as empty and fails later in verified_assets for lack of a
  // manifest; any other value that is not an array is an error here.
  if (found != release.end() && !found->is_null()) assets = *found;
  if (!assets.is_array())
    throw ApplicationUpdateError(QStringLiteral("Das GitHub-Release enthält ungültige Dateiangaben."));
  for (const json& asset : assets) {
    if (!asset.is_object()) continue;
    const QString name = text_of(asset, "name").trimmed();
    const QString url = text_of(asset, "browser_download_url").trimmed();
    // Skipped without an error, since a release may hold unrelated files. If the manifest lists a
    // skipped file, manifest_packages rejects the whole manifest.
    if (name.isEmpty() || !is_trusted_download_address(url, download_origin)) continue;
    const auto size = asset.find("size");
    // Inserting under an existing name replaces the entry, so the last of two assets with the same
    // name counts.
    result.assets.insert(name, PublishedAsset{url, size == asset.end() ? -1 : whole_number(*size)});
  }
  result.release_url = text_of(release, "html_url");
  result.notes = text_of(release, "body");
  const auto prerelease = release.find("prerelease");
  result.prerelease = prerelease != release.end() && prerelease->is_boolean() && prerelease->get<bool>();
  return result;
}

std::vector<ApplicationAsset> verified_manifest_packages(const ReleaseAnswer& release, const QByteArray& manifest,
                                                         const QByteArray& signature_text, const Ed25519Verifier& key) {
  // Checked before decoding and verifying, so an oversized manifest costs no further work.
  if (manifest.size() > MAX_MANIFEST_BYTES) {
    throw ApplicationUpdateError(QStringLiteral("Das Update-Manifest ist unerwartet groß."));
  }
  const auto signature = decode_base64_strict(signature_text);
  // The signature covers the exact bytes as downloaded; parsing or reformatting the manifest
  // before this point would break the match.
  if (!signature || !key.verify(manifest, *signature)) {
    throw ApplicationUpdateError(QStringLiteral("Die kryptografische Signatur des Update-Manifests ist ungültig."));
  }
  return manifest_packages(release, manifest);
}

std::vector<ApplicationAsset> manifest_packages(const ReleaseAnswer& release, const QByteArray& manifest_bytes) {
  json manifest;
  try {
    // The parser skips a leading byte-order mark and rejects ill-formed UTF-8.
    manifest = parse_json(manifest_bytes);
  } catch (const json::exception&) {
    throw ApplicationUpdateError(QStringLiteral("Die kryptografische Signatur des Update-Manifests ist ungültig."));
  }
  if (!manifest.is_object())
    throw ApplicationUpdateError(QStringLiteral("Das signierte Update-Manifest ist ungültig."));

  if (text_of(manifest, "product") != QLatin1String("Ferrowin") ||
      without_leading_v(text_of(manifest, "version").trimmed()) != release.version) {
    throw ApplicationUpdateError(
        QStringLiteral("Das signierte Update-Manifest passt nicht zum veröffentlichten Release."));
  }
  const auto released = manifest.find("public_release");
  const QString manifest_channel = text_of(manifest, "channel");
  // Only the JSON boolean true counts as released; the string "true" is refused.
  if (released == manifest.end() || !released->is_boolean() || !released->get<bool>() ||
      (manifest_channel != QLatin1String("beta") && manifest_channel != QLatin1String("stable"))) {
    throw ApplicationUpdateError(
        QStringLiteral("Das signierte Manifest ist nicht für öffentliche Updates freigegeben."));
  }
  const auto entries = manifest.find("assets");
  if (entries == manifest.end() || !entries->is_array()) {
    throw ApplicationUpdateError(QStringLiteral("Das signierte Manifest enthält keine gültige Dateiliste."));
  }

  std::vector<ApplicationAsset> packages;
  for (const json& entry : *entries) {
    if (!entry.is_object()) continue;
    const QString name = text_of(entry, "name").trimmed();
    // Folding the case first lets a digest in capitals pass the lower-case check and gives the
    // returned asset one uniform form.
    const QString digest = case_fold(text_of(entry, "sha256").trimmed());
    const auto size_field = entry.find("size");
    // A missing size becomes 0 and a fractional or non-numeric one -1; both fail the test that
    // follows.
    const std::int64_t size = size_field == entry.end() ? 0 : whole_number(*size_field);
    // One bad entry rejects the whole manifest instead of being skipped, so no partial list is
    // returned.
    if (!release.assets.contains(name) || !is_lower_hex_digest(digest) || size < 1) {
      throw ApplicationUpdateError(QStringLiteral("Das signierte Manifest enthält eine ungültige Paketangabe."));
    }
    const PublishedAsset published = release.assets.value(name);
    // Also refuses assets for which the API gave no usable size: their -1 never equals a signed
    // size of at least 1.
    if (published.size != size) {
      throw ApplicationUpdateError(QStringLiteral("Die veröffentlichte Größe von %1 ist nicht signiert.").arg(name));
    }
    const QString kind = package_kind_for(name);
    // Comes after the checks, so a listed file that is no update package must still be published
    // with a valid digest and matching size.
    if (kind.isEmpty()) continue;
    packages.push_back(
        ApplicationAsset{name, published.download_url, published.size, QStringLiteral("sha256:") + digest, kind});
  }
  if (packages.empty()) {
    throw ApplicationUpdateError(QStringLiteral("Das signierte Manifest enthält kein passendes Windows-Paket."));
  }
  return packages;
}

ApplicationRelease latest_application_release(const QString& repository, const ReleaseChannel& channel,
                                              const EventFlag* cancel) {
  QString slug = repository.trimmed();
  while (slug.startsWith(QLatin1Char('/'))) slug.remove(0, 1);
  while (slug.endsWith(QLatin1Char('/'))) slug.chop(1);
  if (slug.isEmpty()) {
    throw ApplicationUpdateError(QStringLiteral("Der öffentliche GitHub-Release-Kanal ist noch nicht eingerichtet."));
  }
  // Exactly one slash between two names is allowed, so a full web address or a name with a query
  // part never reaches the request URL. Outer slashes are already gone: "/owner/app/" was cut to
  // "owner/app".
  static const QRegularExpression form(QStringLiteral("^[A-Za-z0-9_.-]+/[A-Za-z0-9_.-]+$"));
  if (!form.match(slug).hasMatch()) {
    throw ApplicationUpdateError(QStringLiteral("Der konfigurierte GitHub-Release-Kanal ist ungültig."));
  }

  HttpRequest request;
  request.url = channel.api_base + QStringLiteral("/repos/") + slug + QStringLiteral("/releases/latest");
  request.headers = {{"Accept", "application/vnd.github+json"},
                     {"User-Agent", application_user_agent().toUtf8()},
                     {"X-GitHub-Api-Version", "2022-11-28"}};
  request.timeout = std::chrono::seconds(15);
  request.max_body_bytes = RELEASE_ANSWER_LIMIT;

  QByteArray body;
  try {
    body = http_get_bytes(request, nullptr, cancel);
  } catch (const HttpError& error) {
    if (error.status() == 404) {
      throw ApplicationUpdateError(QStringLiteral("Der öffentliche Release-Kanal wurde noch nicht veröffentlicht."));
    }
    // A status of 0 falls through to the message that carries the error's own text; any other
    // status is reported by its number.
    if (error.status() != 0) {
      throw ApplicationUpdateError(QStringLiteral("GitHub antwortete mit HTTP %1.").arg(error.status()));
    }
    throw ApplicationUpdateError(
        QStringLiteral("Der GitHub-Release-Kanal konnte nicht erreicht werden: %1").arg(error.message()));
  }
  const ReleaseAnswer answer = parse_release_answer(body, channel.download_origin);

  ApplicationRelease result;
  result.version = answer.version;
  // Throws unless the manifest checks out, so a returned release has at least one package. Nothing
  // here compares it with the installed version; callers use is_newer or
  // require_application_upgrade for that.
  result.assets = verified_assets(answer, channel, cancel);
  result.release_url = answer.release_url;
  result.notes = answer.notes;
  result.prerelease = answer.prerelease;
  return result;
}

}  // namespace velmora
