/*
 * Fetches the newest yt-dlp release, checks it against the release's checksum list and swaps it in
 * for the engine executable. `download_verified` works in a temporary folder and hands the file
 * and its checked hash to `install_verified`, which copies the file beside the current engine,
 * hashes the copy again, swaps the names and starts the new engine to read its version. A version
 * that differs from the release's brings the kept previous file back. The swap needs the engine
 * idle while the download does not, so the halves can run apart; `update_engine` runs both in one
 * go.
 */
#include "engine/updater.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <filesystem>
#include <system_error>

#include "app/paths.h"
#include "base/errors.h"
#include "base/json.h"
#include "base/process.h"
#include "base/sha256.h"

namespace velmora {

namespace {

const QString RELEASE_INCOMPLETE =
    QStringLiteral("Das offizielle Release enthält keine Windows-Engine oder Prüfsumme.");
const QString CHECKSUM_MISMATCH = QStringLiteral("Prüfsummenfehler: Die neue Engine wurde nicht installiert.");
const QString ROLLED_BACK = QStringLiteral(
    "Die aktualisierte Engine konnte nicht gestartet werden; die vorige Version wurde wiederhergestellt.");

// Built from UTF-16, so that umlauts and other non-ASCII folder names survive on Windows too,
// where a narrow string would be read in the local code page.
std::filesystem::path fs_path(const QString& path) {
  return std::filesystem::path(path.toStdU16String());
}

// Rename that replaces an existing target in one step.
void rename_replacing(const QString& from, const QString& to) {
  std::error_code error;
  std::filesystem::rename(fs_path(from), fs_path(to), error);
  if (error) {
    throw FileError(QStringLiteral("%1 -> %2: %3").arg(from, to, QString::fromLocal8Bit(error.message().c_str())));
  }
}

void remove_if_present(const QString& path) {
  std::error_code error;
  std::filesystem::remove(fs_path(path), error);
  if (error) throw FileError(QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(error.message().c_str())));
}

HttpRequest engine_request(const QString& url, std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.url = url;
  request.headers.emplace_back("User-Agent", ENGINE_USER_AGENT);
  request.timeout = timeout;
  request.block_bytes = ENGINE_DOWNLOAD_BLOCK_BYTES;
  return request;
}

// The release answer and the checksum list are small texts; the caps only keep
// a misbehaving server from filling memory or disk. A cut-off answer fails as
// broken JSON or as a missing checksum line.
constexpr std::int64_t RELEASE_ANSWER_LIMIT = 16 * 1048576;
constexpr std::int64_t CHECKSUM_LIST_LIMIT = 1048576;

void download_to(const QString& url, const QString& target, const HttpProgress& progress, const EventFlag* cancel,
                 std::optional<std::int64_t> limit = std::nullopt) {
  QFile file(target);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    throw FileError(QStringLiteral("%1: %2").arg(target, file.errorString()));
  }
  HttpRequest request = engine_request(url, std::chrono::seconds(60));
  request.max_body_bytes = limit;
  http_get(
      request,
      [&](const QByteArray& block) {
        if (file.write(block) != block.size()) {
          throw FileError(QStringLiteral("%1: %2").arg(target, file.errorString()));
        }
      },
      progress, cancel);
  // QFile buffers its writes, so a full disk may show only here; `close` gives no result to check.
  if (!file.flush()) throw FileError(QStringLiteral("%1: %2").arg(target, file.errorString()));
  file.close();
}

// Copies the verified download into the engine folder and makes it runnable.
void place_new_engine(const QString& verified, const QString& target) {
  // `copy_file` without options refuses an existing target, so a file left by an earlier attempt
  // has to go first.
  remove_if_present(target);
  std::error_code error;
  std::filesystem::copy_file(fs_path(verified), fs_path(target), error);
  if (error) {
    remove_if_present(target);
    throw FileError(QStringLiteral("%1: %2").arg(target, QString::fromLocal8Bit(error.message().c_str())));
  }
  QFile file(target);
  file.setPermissions(file.permissions() | QFileDevice::ExeOwner | QFileDevice::ReadOwner | QFileDevice::ExeGroup |
                      QFileDevice::ReadGroup | QFileDevice::ExeOther | QFileDevice::ReadOther);
}

}  // namespace

// The order of the tests matters: an ARM Mac defines `__aarch64__` as well and would get the Linux
// build if that test came before the macOS one.
QString engine_release_asset_name() {
#ifdef _WIN32
  return QStringLiteral("yt-dlp.exe");
#elif defined(__APPLE__)
  return QStringLiteral("yt-dlp_macos");
#elif defined(__aarch64__)
  return QStringLiteral("yt-dlp_linux_aarch64");
#else
  return QStringLiteral("yt-dlp_linux");
#endif
}

std::optional<QString> expected_engine_checksum(const QByteArray& checksum_list, const QString& asset_name) {
  // The name is escaped because the dot in `yt-dlp.exe` would match any character, and anchored at
  // the end so that `yt-dlp_linux` does not take the line of `yt-dlp_linux_aarch64`. The closing
  // white space also absorbs the carriage return left when a CRLF list is split at the line feeds.
  const QRegularExpression line_form(
      QStringLiteral("^([0-9A-Fa-f]{64})\\s+\\*?%1\\s*$").arg(QRegularExpression::escape(asset_name)));
  const QString text = QString::fromUtf8(checksum_list);
  for (const QString& line : text.split(QLatin1Char('\n'))) {
    const auto match = line_form.match(line);
    // Lower case, because the caller compares it as text with the lower-case hash from
    // `file_sha256`.
    if (match.hasMatch()) return match.captured(1).toLower();
  }
  return std::nullopt;
}

QString file_sha256(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throw FileError(QStringLiteral("%1: %2").arg(path, file.errorString()));
  Sha256 hash;
  while (!file.atEnd()) {
    const QByteArray block = file.read(1048576);
    // A failing read gives an empty block without reaching the end, so without this check the loop
    // could run forever. An empty file skips the loop and gives the hash of no bytes.
    if (block.isEmpty() && file.error() != QFileDevice::NoError) {
      throw FileError(QStringLiteral("%1: %2").arg(path, file.errorString()));
    }
    hash.add(block);
  }
  return hash.hex();
}

EngineUpdater::EngineUpdater(EngineReleaseSource source, ProcessRunner* runner)
    : source_(std::move(source)), runner_(runner ? runner : &SystemProcessRunner::instance()) {}

EngineRelease EngineUpdater::latest_release(const EventFlag* cancel) const {
  HttpRequest request = engine_request(source_.api_base + source_.release_path, std::chrono::seconds(20));
  request.headers.emplace_back("Accept", "application/vnd.github+json");
  request.max_body_bytes = RELEASE_ANSWER_LIMIT;
  return engine_release_from_answer(http_get_bytes(request, nullptr, cancel), source_);
}

EngineRelease engine_release_from_answer(const QByteArray& answer, const EngineReleaseSource& source) {
  QJsonParseError parse_error;
  const QJsonDocument document = parse_json_document(answer, &parse_error);
  if (parse_error.error != QJsonParseError::NoError || !document.isObject()) {
    throw HttpError(QStringLiteral("Die Release-Antwort ist kein gültiges JSON-Objekt."));
  }
  const QJsonObject release = document.object();

  QHash<QString, QString> links;
  for (const QJsonValue& asset : release.value(QStringLiteral("assets")).toArray()) {
    const QJsonObject entry = asset.toObject();
    links.insert(entry.value(QStringLiteral("name")).toString(),
                 entry.value(QStringLiteral("browser_download_url")).toString());
  }
  const QString executable = links.value(source.executable_asset);
  const QString checksums = links.value(source.checksum_asset);
  if (executable.isEmpty() || checksums.isEmpty()) throw EngineUpdateError(RELEASE_INCOMPLETE);

  // A numeric tag is accepted too: the number 2025 becomes the text 2025. An absent, empty or
  // otherwise typed tag ends as the placeholder word, so the version is never empty.
  const QJsonValue tag = release.value(QStringLiteral("tag_name"));
  QString version;
  if (tag.isString()) {
    version = tag.toString();
  } else if (tag.isDouble()) {
    version = QString::number(tag.toDouble());
  }
  if (version.isEmpty()) version = QStringLiteral("unbekannt");
  return EngineRelease{version, executable, checksums};
}

std::optional<QString> EngineUpdater::installed_version(const QString& executable) const {
  if (!QFileInfo(executable).isFile()) return std::nullopt;
  ProcessSpec spec;
  spec.program = executable;
  spec.arguments = {QStringLiteral("--version")};
  spec.merge_output = false;
  try {
    // Generous: a busy machine (or a single-file build unpacking itself) can
    // take many seconds to answer, and a run must not take that for a
    // missing engine. The wait ends as soon as the engine answers.
    const ProcessOutcome outcome = run_to_completion(*runner_, spec, std::chrono::seconds(60));
    // A timeout, a missing exit code and a non-zero one are treated alike: whatever was printed
    // then does not count as a version.
    if (outcome.timed_out || !outcome.exit_code || *outcome.exit_code != 0) return std::nullopt;
    const QString text = outcome.lines.join(QLatin1Char('\n')).trimmed();
    if (text.isEmpty()) return std::nullopt;
    return text;
  } catch (const ProcessStartError&) {
    return std::nullopt;
  }
}

EngineRelease EngineUpdater::update_engine(const RuntimePaths& paths, const HttpProgress& progress,
                                           const EventFlag* cancel) const {
  paths.ensure_exists();
  return update_engine(paths.engine_dir(), progress, cancel);
}

EngineRelease EngineUpdater::update_engine(const QString& engine_dir, const HttpProgress& progress,
                                           const EventFlag* cancel) const {
  if (!QDir().mkpath(engine_dir)) throw FileError(QStringLiteral("%1: cannot create folder").arg(engine_dir));
  return install_verified(engine_dir, download_verified(progress, cancel));
}

VerifiedEngineDownload EngineUpdater::download_verified(const HttpProgress& progress, const EventFlag* cancel) const {
  const EngineRelease release = latest_release(cancel);

  // The shared pointer owns the folder from the start: an exception below deletes it with its
  // contents, and on success it moves into the record, which keeps `path` valid.
  auto work = std::make_shared<QTemporaryDir>(QDir(QDir::tempPath()).filePath(QStringLiteral("velmora-engine-XXXXXX")));
  if (!work->isValid()) throw FileError(QStringLiteral("%1: %2").arg(QDir::tempPath(), work->errorString()));
  const QString checksum_file = work->filePath(source_.checksum_asset);
  const QString downloaded = work->filePath(engine_executable_name());
  // The list is fetched first and without progress reports, so a caller's progress covers the
  // large file alone.
  download_to(release.checksum_url, checksum_file, {}, cancel, CHECKSUM_LIST_LIMIT);
  download_to(release.download_url, downloaded, progress, cancel);

  QFile list(checksum_file);
  if (!list.open(QIODevice::ReadOnly)) throw FileError(QStringLiteral("%1: %2").arg(checksum_file, list.errorString()));
  const auto expected = expected_engine_checksum(list.readAll(), source_.executable_asset);
  list.close();
  if (!expected) {
    throw EngineUpdateError(QStringLiteral("Die offizielle Prüfsumme für %1 fehlt.").arg(source_.executable_asset));
  }
  if (file_sha256(downloaded) != *expected) throw EngineUpdateError(CHECKSUM_MISMATCH);
  return VerifiedEngineDownload{release, *expected, downloaded, std::move(work)};
}

EngineRelease EngineUpdater::install_verified(const QString& engine_dir, const VerifiedEngineDownload& download) const {
  if (!QDir().mkpath(engine_dir)) throw FileError(QStringLiteral("%1: cannot create folder").arg(engine_dir));
  const EngineRelease& release = download.release;
  const QDir folder(engine_dir);
  const QString current = folder.filePath(engine_executable_name());
  const QString previous = folder.filePath(previous_engine_executable_name());
  const QString fresh = folder.filePath(new_engine_executable_name());

  // The copy goes to a third name in the same folder, so the swap is a plain rename within one
  // file system and the working engine stays untouched during copying and hashing.
  place_new_engine(download.path, fresh);
  // The verified copy must match what was checked, byte for byte, before it
  // replaces anything (the download may have waited a while in its folder).
  if (file_sha256(fresh) != download.sha256) {
    remove_if_present(fresh);
    throw EngineUpdateError(CHECKSUM_MISMATCH);
  }
  replace_engine_keeping_previous(current, previous, fresh);

  // An engine that does not start gives no version, which is unequal to every release text, so it
  // takes this path like one that reports a different version.
  if (installed_version(current) != release.version) {
    // One replacing rename, so the name never stands empty here either.
    if (QFileInfo::exists(previous)) rename_replacing(previous, current);
    throw EngineUpdateError(ROLLED_BACK);
  }
  return release;
}

// Two ways lead to the same result. With a hard link, `previous` becomes a second name of the old
// file, and the rename then points `current` at the new one while the old contents stay reachable.
// Where linking or that rename fails, the old file is moved aside first and the new one renamed
// in.
void replace_engine_keeping_previous(const QString& current, const QString& previous, const QString& fresh,
                                     const std::function<void()>& kept) {
  const bool had_engine = QFileInfo::exists(current);
  if (had_engine) {
    remove_if_present(previous);
    // A second name for the working engine, then one replacing rename: a
    // recording that starts the engine meanwhile runs the old or the new one
    // and never finds the name missing.
    std::error_code linked;
    std::filesystem::create_hard_link(fs_path(current), fs_path(previous), linked);
    if (!linked) {
      // `kept` can run twice in one call, here and again below when the replacing rename fails, so
      // it has to tolerate a repeat.
      if (kept) kept();
      std::error_code replaced;
      std::filesystem::rename(fs_path(fresh), fs_path(current), replaced);
      if (!replaced) return;
      // The running engine's file may refuse to be replaced (Windows); it
      // can still be moved aside below.
      remove_if_present(previous);
    }
    // With `previous` still a link to the same file, a POSIX rename would succeed without doing
    // anything, which is why the link is dropped beforehand. From here until the next rename the
    // name `current` is empty.
    rename_replacing(current, previous);
    if (kept) kept();
  }
  try {
    rename_replacing(fresh, current);
  } catch (...) {
    // A scanner holding the fresh file can make this rename fail; put the
    // working engine back rather than leave the folder without one.
    if (had_engine) rename_replacing(previous, current);
    throw;
  }
}

}  // namespace velmora
