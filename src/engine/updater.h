#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "base/engine_files.h"
#include "base/errors.h"
#include "base/http_client.h"

class QTemporaryDir;

namespace velmora {

class EventFlag;
class ProcessRunner;
struct RuntimePaths;

// The engine project's latest release as far as the updater needs it.
struct EngineRelease {
  QString version;  // the tag name, or "unbekannt"
  QString download_url;
  QString checksum_url;
};

// An update refusal the user reads (German text).
class EngineUpdateError : public Error {
 public:
  using Error::Error;
};

// The release asset that holds this platform's engine executable.
QString engine_release_asset_name();

// Where the release and its files come from. The defaults are the engine
// project's public releases; tests point `api_base` at a local server.
struct EngineReleaseSource {
  QString api_base = QStringLiteral("https://api.github.com");
  QString release_path = QStringLiteral("/repos/yt-dlp/yt-dlp/releases/latest");
  QString executable_asset = engine_release_asset_name();
  QString checksum_asset = QStringLiteral("SHA2-256SUMS");
};

inline constexpr auto ENGINE_USER_AGENT = "Velmora-Downloader/0.1 (+local application)";
inline constexpr std::size_t ENGINE_DOWNLOAD_BLOCK_BYTES = 262144;

// The lower-case SHA-256 that a checksum list gives for `asset_name`: the first
// line of 64 hex digits, white space, an optional "*" and exactly that name.
std::optional<QString> expected_engine_checksum(const QByteArray& checksum_list, const QString& asset_name);

// The executable's and the checksum list's addresses in the release answer
// (the API's JSON object). Throws HttpError when the answer is no JSON object
// and EngineUpdateError when either asset is missing.
EngineRelease engine_release_from_answer(const QByteArray& answer, const EngineReleaseSource& source);

// Lower-case hex SHA-256 of a file, read in 1 MiB blocks. Throws FileError.
QString file_sha256(const QString& path);

// A downloaded engine whose checksum matched the release's list, waiting in
// its own temporary folder (removed with the last copy of this record).
struct VerifiedEngineDownload {
  EngineRelease release;
  QString sha256;
  QString path;
  std::shared_ptr<QTemporaryDir> folder;
};

// Installs, verifies and rolls back the engine executable. Must only run while
// no download or probe uses the engine, because it replaces that file.
// Puts the file `fresh` in place of `current`, keeping the file it replaces
// as `previous`. Where the folder allows a second name for a file, `current`
// names a working engine at every moment. `kept` runs once the previous
// engine is kept and before `current` is replaced.
void replace_engine_keeping_previous(const QString& current, const QString& previous, const QString& fresh,
                                     const std::function<void()>& kept = {});

class EngineUpdater {
 public:
  explicit EngineUpdater(EngineReleaseSource source = {}, ProcessRunner* runner = nullptr);

  // Throws EngineUpdateError when the release lacks the executable or the
  // checksum list; HttpError for network and HTTP failures.
  EngineRelease latest_release(const EventFlag* cancel = nullptr) const;

  // The trimmed output of `executable --version`, or nothing when the file is
  // missing, does not start, fails or takes longer than 10 seconds.
  std::optional<QString> installed_version(const QString& executable) const;

  // The two halves of an update, so the download can run while the engine is
  // in use and only the replacement waits until it is not: the latest
  // release downloaded and checked against its checksum list (nothing in the
  // engine folder changes) ...
  VerifiedEngineDownload download_verified(const HttpProgress& progress = {}, const EventFlag* cancel = nullptr) const;
  // ... and its installation into `engine_dir`, keeping the prior executable
  // and restoring it when the new one does not report the release's version.
  // Downloads must not run meanwhile; an engine started anyway finds the old
  // or the new one (see replace_engine_keeping_previous).
  EngineRelease install_verified(const QString& engine_dir, const VerifiedEngineDownload& download) const;

  // Downloads and verifies the latest release, installs it into `engine_dir`
  // keeping the prior executable as the previous one, and restores that one
  // when the new executable does not report the release's version.
  // `progress` sees the executable's download only.
  EngineRelease update_engine(const QString& engine_dir, const HttpProgress& progress = {},
                              const EventFlag* cancel = nullptr) const;
  // Same, after making sure the data folders exist, into `paths.engine_dir()`.
  EngineRelease update_engine(const RuntimePaths& paths, const HttpProgress& progress = {},
                              const EventFlag* cancel = nullptr) const;

 private:
  EngineReleaseSource source_;
  ProcessRunner* runner_;
};

}  // namespace velmora
