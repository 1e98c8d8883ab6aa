#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/errors.h"
#include "base/version.h"

namespace velmora {

class EventFlag;
class Ed25519Verifier;

inline const QString DEFAULT_RELEASE_REPOSITORY = QStringLiteral("VelmoraWorks/Ferrowin-release");
inline const QString APPLICATION_PRODUCT_PAGE = QStringLiteral("https://github.com/VelmoraWorks/Ferrowin-release");
inline constexpr std::int64_t DOWNLOAD_CHUNK_BYTES = 1048576;
inline constexpr std::int64_t MAX_MANIFEST_BYTES = 1048576;
inline constexpr std::int64_t METADATA_READ_LIMIT = MAX_MANIFEST_BYTES + 1;
inline const QString RELEASE_MANIFEST_NAME = QStringLiteral("release-manifest.json");
inline const QString RELEASE_SIGNATURE_NAME = QStringLiteral("release-manifest.json.sig");
inline const QString PACKAGE_KIND_INSTALLER = QStringLiteral("installer");
inline const QString PACKAGE_KIND_PORTABLE = QStringLiteral("portable");

// "Ferrowin/0.5.7.7 (+<product page>)".
QString application_user_agent();

// Every failure of release discovery, download and hand-off; the message is
// the German text shown to the user.
class ApplicationUpdateError : public Error {
 public:
  using Error::Error;
};

struct ApplicationAsset {
  QString name;
  QString download_url;
  std::int64_t size = 0;
  QString digest;  // "sha256:" + 64 lower-case hex digits
  QString package_kind;
};

struct ApplicationRelease {
  QString version;  // tag without a leading v
  QString release_url;
  QString notes;
  std::vector<ApplicationAsset> assets;
  bool prerelease = false;
};

struct DownloadedApplicationUpdate {
  ApplicationRelease release;
  ApplicationAsset asset;
  QString path;  // the verified package
};

// ---- versions -------------------------------------------------------------

// Four numbers: each dot-separated part counts by its leading digits.
std::array<std::uint64_t, 4> version_key(const QString& version);
QString installed_application_version();
bool is_newer(const QString& candidate, const QString& installed = APPLICATION_VERSION);
// Throws ApplicationUpdateError unless `candidate` is newer: no downgrade and no
// reinstall of the same version.
void require_application_upgrade(const QString& candidate, const QString& installed = APPLICATION_VERSION);

// ---- release discovery ----------------------------------------------------

// Where releases are looked up and where their files may come from. The
// defaults are GitHub's; tests point both at a server on 127.0.0.1.
struct ReleaseChannel {
  QString api_base = QStringLiteral("https://api.github.com");
  // Scheme, host and port that asset download addresses must have.
  QString download_origin = QStringLiteral("https://github.com");
  // The Ed25519 public key (PEM); empty: the key shipped with the application.
  QString public_key_path;
};

// VELMORA_GITHUB_RELEASE_REPOSITORY (trimmed) when set, else the default.
QString configured_release_repository();
// The shipped update-signing key: "assets/update-signing-public.pem" beside the
// executable, or in the data folder of an installed Linux build.
QString update_signing_key_path();
// Whether a release asset's download address has exactly the scheme, host and
// port of `origin` (no user info); only such assets are trusted.
bool is_trusted_download_address(const QString& address, const QString& origin);
// "installer", "portable", or empty for a file that is no update package.
QString package_kind_for(const QString& file_name);

// A release answer read: the version from its tag and, by name, the assets
// whose download address is trusted (size -1 when the answer gives none).
struct PublishedAsset {
  QString download_url;
  std::int64_t size = -1;
};
struct ReleaseAnswer {
  QString version;
  QString release_url;
  QString notes;
  bool prerelease = false;
  QHash<QString, PublishedAsset> assets;
};

// Reads the API's answer for the latest release. Throws ApplicationUpdateError
// for an answer that is no JSON object, lacks a version or has no asset list.
ReleaseAnswer parse_release_answer(const QByteArray& answer, const QString& download_origin);

// The packages that the manifest vouches for, after its detached signature
// (base64 text) checked out against `key`. Throws ApplicationUpdateError for an
// oversized manifest, a bad signature or any manifest that does not fit the
// release; nothing is returned then.
std::vector<ApplicationAsset> verified_manifest_packages(const ReleaseAnswer& release, const QByteArray& manifest,
                                                         const QByteArray& signature_text, const Ed25519Verifier& key);

// The reading step of the above, for a manifest whose signature was already
// checked. Throws ApplicationUpdateError as above.
std::vector<ApplicationAsset> manifest_packages(const ReleaseAnswer& release, const QByteArray& manifest);

// The latest release of `repository` with the packages its signed manifest
// vouches for. Writes nothing to disk.
ApplicationRelease latest_application_release(const QString& repository = configured_release_repository(),
                                              const ReleaseChannel& channel = {}, const EventFlag* cancel = nullptr);

// ---- download and hand-off ------------------------------------------------

using UpdateProgress = std::function<void(std::int64_t received, std::int64_t expected)>;

// VELMORA_PACKAGE_KIND when valid; else "installer" when the program folder
// holds an uninstaller ("Uninstall.exe", "unins*.exe"); else "portable".
QString detected_package_kind();
QString detected_package_kind(const QString& program_directory);

ApplicationAsset select_release_asset(const ApplicationRelease& release, const QString& package_kind);
ApplicationAsset select_release_asset(const ApplicationRelease& release);

// Downloads the selected package into `destination_folder`, checking size and
// SHA-256 while it streams; the file appears under its own name only when
// both match. `installed` is the running version (for the downgrade guard).
DownloadedApplicationUpdate download_application_update(const ApplicationRelease& release,
                                                        const QString& destination_folder,
                                                        const QString& package_kind = detected_package_kind(),
                                                        const UpdateProgress& progress = {},
                                                        const EventFlag* cancel = nullptr,
                                                        const QString& installed = APPLICATION_VERSION);

// A single-quoted PowerShell literal. PowerShell ends such a string at any of
// ' U+2018 U+2019 U+201A U+201B, so each is doubled.
QString powershell_literal(const QString& text);

// The hand-off scripts (lines joined by CRLF, ending with one).
QString installer_handoff_script(qint64 pid, const QString& installer, const QString& installed_executable);
QString portable_handoff_script(qint64 pid, const QString& archive, const QString& destination, const QString& expanded,
                                const QString& executable_name);

// "%LOCALAPPDATA%\Programs\Velmora Downloader\Velmora Downloader.exe" (home
// folder when LOCALAPPDATA is not set).
QString installed_application_executable();

struct UpdateHandoff {
  QString script_path;
  QString script;  // as written, without the byte-order mark
  QString program;
  QStringList arguments;
};

// Checks the update and writes its hand-off script (UTF-8 with byte-order mark)
// next to the package, without starting it. `pid` defaults to our own process,
// `install_directory` to the folder of the running executable.
UpdateHandoff prepare_application_update(const DownloadedApplicationUpdate& downloaded,
                                         std::optional<qint64> pid = std::nullopt,
                                         const QString& install_directory = QString(),
                                         const QString& installed = APPLICATION_VERSION);

// Writes and starts the hand-off script without waiting; the caller quits the
// application afterwards. Installing is only possible on Windows; elsewhere it
// fails with a message saying so, after the same checks and without writing.
void launch_application_update(const DownloadedApplicationUpdate& downloaded, std::optional<qint64> pid = std::nullopt,
                               const QString& install_directory = QString());

}  // namespace velmora
