/*
 * Chooses, downloads, checks and installs an application update. An asset is picked by package
 * kind, streamed into a .part file while it is hashed, and given its final name once the size, if
 * known, and the SHA-256 agree. The record returned by the download carries the asset along, so
 * the handoff can repeat that check just before installing. Because a running program cannot
 * replace its own files, the handoff writes a PowerShell script that waits for this process to
 * end, then installs and restarts. HttpError, FileError and ProcessStartError caught on the way
 * become ApplicationUpdateError with a German message.
 */
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/atomic_file.h"
#include "base/detached_process.h"
#include "base/errors.h"
#include "base/http_client.h"
#include "base/process.h"
#include "base/sha256.h"
#include "base/text.h"
#include "updates/app_updater.h"

namespace velmora {

namespace {

// Used for the portable restart when no application object exists to supply the running file's
// name.
const QString DEFAULT_EXECUTABLE_NAME = QStringLiteral("Velmora Downloader.exe");

// What the script says when the application has not ended in time: nothing has
// been touched then, and an install over running files must not happen.
const QString STILL_RUNNING_LINE = QStringLiteral(
    "if (Get-Process -Id $pidToWait -ErrorAction SilentlyContinue) { throw 'Ferrowin wurde nicht beendet; das Update "
    "wurde nicht installiert.' }");

// Empty without an application object. Callers rely on that: plan_handoff then refuses a portable
// update that has no explicit directory, and detected_package_kind falls through to portable.
QString running_executable_directory() {
  if (!QCoreApplication::instance()) return QString();
  return QCoreApplication::applicationDirPath();
}

// The script may run with a different working directory, so a relative path has to be resolved
// here, while this process still knows what it is relative to.
QString native_absolute(const QString& path) {
  return QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
}

// Replaces the target in one step (rename over an existing file).
void rename_over(const QString& from, const QString& to) {
  // The non-throwing overload lets the failure leave as FileError, the type the download already
  // handles. Going through UTF-16 keeps characters outside the local code page intact in both
  // paths.
  std::error_code error;
  std::filesystem::rename(std::filesystem::path(from.toStdU16String()), std::filesystem::path(to.toStdU16String()),
                          error);
  if (error) throw FileError(QStringLiteral("%1: %2").arg(to, QString::fromLocal8Bit(error.message().c_str())));
}

// Every doubt counts as a mismatch: another digest prefix, a file that does not open, a differing
// size or a failed read. A size of zero or below means the size is unknown and leaves the decision
// to the digest.
bool package_matches(const QString& path, const ApplicationAsset& asset) {
  if (!asset.digest.startsWith(QLatin1String("sha256:"))) return false;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return false;
  if (asset.size > 0 && file.size() != asset.size) return false;
  Sha256 digest;
  while (!file.atEnd()) {
    const QByteArray block = file.read(DOWNLOAD_CHUNK_BYTES);
    // An empty block before the end of the file is a read error; without this exit the loop could
    // spin forever.
    if (block.isEmpty()) return false;
    digest.add(block);
  }
  // Skips the 7 characters of "sha256:" and folds the rest, so a digest published in capitals
  // still compares equal.
  return digest.hex() == case_fold(asset.digest.mid(7));
}

// Everything needed to start the helper, worked out before anything is written, so that
// prepare_application_update and launch_application_update share the same checks and script text.
struct HandoffPlan {
  QString script_path;
  QString script;
  // Still holds its "%1" placeholder, which write_script or launch_application_update fills with
  // the actual error text.
  QString start_failure;  // message prefix when writing or starting fails
};

// Runs the checks and builds the script, but neither writes nor starts it. It has one side effect
// on disk: a package that fails the digest check is deleted. The branch follows the kind of the
// downloaded asset, not the kind of this installation, so an installed copy that fell back to a
// portable package gets the portable script.
HandoffPlan plan_handoff(const DownloadedApplicationUpdate& downloaded, qint64 pid, const QString& install_directory,
                         const QString& installed) {
  require_application_upgrade(downloaded.release.version, installed);
  if (!QFileInfo(downloaded.path).isFile()) {
    throw ApplicationUpdateError(QStringLiteral("Das verifizierte Updatepaket wurde nicht gefunden."));
  }
  // The package is checked again right before it is handed on: it may have
  // waited in the updates folder since its download, and nothing unverified
  // may be installed.
  const QFileInfo package(downloaded.path);
  if (!package_matches(downloaded.path, downloaded.asset)) {
    // The message says the update was discarded, and so it must be: a
    // package that changed on disk is never offered again.
    QFile::remove(downloaded.path);
    throw ApplicationUpdateError(QStringLiteral("Die SHA-256-Prüfsumme stimmt nicht. Das Update wurde verworfen."));
  }
  const QString version = downloaded.release.version;
  if (downloaded.asset.package_kind == PACKAGE_KIND_INSTALLER) {
    return HandoffPlan{package.absoluteDir().filePath(QStringLiteral("apply-installer-%1.ps1").arg(version)),
                       installer_handoff_script(pid, native_absolute(downloaded.path),
                                                QDir::toNativeSeparators(installed_application_executable())),
                       QStringLiteral("Installer konnte nicht gestartet werden: %1")};
  }
  if (!case_fold(package.fileName()).endsWith(QLatin1String(".zip"))) {
    throw ApplicationUpdateError(QStringLiteral("Das portable Update ist kein ZIP-Paket."));
  }
  // An explicit directory wins; otherwise the update goes over the folder this program runs from.
  // If both are empty there is no place to copy to, and the plan is refused.
  QString destination = install_directory;
  if (destination.isEmpty()) destination = running_executable_directory();
  if (destination.isEmpty()) {
    throw ApplicationUpdateError(
        QStringLiteral("Portable Updates können nur aus der installierten Anwendung gestartet werden."));
  }
  // The script searches the unpacked archive for exactly this file name and later starts it from
  // the destination, so the archive must contain a file of that name.
  QString executable_name;
  if (QCoreApplication::instance()) executable_name = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
  if (executable_name.isEmpty()) executable_name = DEFAULT_EXECUTABLE_NAME;
  return HandoffPlan{
      package.absoluteDir().filePath(QStringLiteral("apply-update-%1.ps1").arg(version)),
      portable_handoff_script(pid, native_absolute(downloaded.path), native_absolute(destination),
                              QDir::toNativeSeparators(package.absoluteDir().filePath(QStringLiteral("expanded"))),
                              executable_name),
      QStringLiteral("Update-Helfer konnte nicht gestartet werden: %1")};
}

// The byte order mark makes Windows PowerShell read the script as UTF-8. Without it the local code
// page would apply, garbling umlauts in user paths and messages.
void write_script(const HandoffPlan& plan) {
  try {
    write_file_atomically(plan.script_path, QByteArray("\xEF\xBB\xBF") + plan.script.toUtf8());
  } catch (const FileError& error) {
    throw ApplicationUpdateError(plan.start_failure.arg(error.message()));
  }
}

// The -File switch has to come last, because PowerShell takes whatever follows the script path as
// arguments to the script. -NoProfile keeps the user's profile from running first, and the Bypass
// policy applies to this one process.
QStringList powershell_arguments(const QString& script_path) {
  return {QStringLiteral("-NoLogo"), QStringLiteral("-NoProfile"), QStringLiteral("-ExecutionPolicy"),
          QStringLiteral("Bypass"),  QStringLiteral("-File"),      QDir::toNativeSeparators(script_path)};
}

}  // namespace

QString detected_package_kind() {
  return detected_package_kind(running_executable_directory());
}

// The environment variable decides first, ignoring case and surrounding blanks; a value that names
// neither kind is ignored. After that, an uninstaller beside the program, such as unins000.exe,
// marks an installed copy, and anything else counts as portable.
QString detected_package_kind(const QString& program_directory) {
  const QString forced = case_fold(qEnvironmentVariable("VELMORA_PACKAGE_KIND").trimmed());
  if (forced == PACKAGE_KIND_INSTALLER || forced == PACKAGE_KIND_PORTABLE) return forced;
  // An empty path must not reach QDir, which would take it as the current working directory and
  // might find an unrelated uninstaller there.
  if (!program_directory.isEmpty()) {
    QDir folder(program_directory);
    folder.setFilter(QDir::Files);
    folder.setNameFilters({QStringLiteral("Uninstall.exe"), QStringLiteral("unins*.exe")});
    if (!folder.entryList().isEmpty()) return PACKAGE_KIND_INSTALLER;
  }
  return PACKAGE_KIND_PORTABLE;
}

ApplicationAsset select_release_asset(const ApplicationRelease& release) {
  return select_release_asset(release, detected_package_kind());
}

// Throws when no asset fits or the chosen one has no usable digest. Only the front candidate's
// digest is examined; a bad one ends the selection rather than moving on to the next asset.
ApplicationAsset select_release_asset(const ApplicationRelease& release, const QString& package_kind) {
  auto of_kind = [&](const QString& kind) {
    std::vector<ApplicationAsset> found;
    for (const auto& asset : release.assets) {
      if (asset.package_kind == kind) found.push_back(asset);
    }
    return found;
  };
  std::vector<ApplicationAsset> candidates = of_kind(package_kind);
  // The fallback goes one way: an installed copy may take a portable package, but a portable copy
  // is never given an installer.
  if (candidates.empty() && package_kind == PACKAGE_KIND_INSTALLER) candidates = of_kind(PACKAGE_KIND_PORTABLE);
  if (candidates.empty()) {
    throw ApplicationUpdateError(
        QStringLiteral("Release %1 enthält kein passendes Windows-%2-Paket.").arg(release.version, package_kind));
  }
  // Names containing "win64" come first, then folded alphabetical order: "b-win64.zip" precedes
  // "a-win32.zip". The stable sort leaves names that fold to the same text in release order.
  std::stable_sort(candidates.begin(), candidates.end(), [](const ApplicationAsset& a, const ApplicationAsset& b) {
    const QString left = case_fold(a.name);
    const QString right = case_fold(b.name);
    const bool left_win64 = left.contains(QLatin1String("win64"));
    const bool right_win64 = right.contains(QLatin1String("win64"));
    if (left_win64 != right_win64) return left_win64;
    return left < right;
  });
  const ApplicationAsset& chosen = candidates.front();
  // Checks prefix and length, 7 + 64 = 71 characters, not whether the 64 are hex digits. A digest
  // with other characters simply fails the comparison after the download.
  if (!chosen.digest.startsWith(QLatin1String("sha256:")) || chosen.digest.size() != 7 + 64) {
    throw ApplicationUpdateError(QStringLiteral("Für %1 fehlt eine gültige SHA-256-Prüfsumme.").arg(chosen.name));
  }
  return chosen;
}

// The final name is given by the last step, so this function never leaves unchecked bytes under
// it. An earlier file of that name survives until the new one has passed and replaces it.
DownloadedApplicationUpdate download_application_update(const ApplicationRelease& release,
                                                        const QString& destination_folder, const QString& package_kind,
                                                        const UpdateProgress& progress, const EventFlag* cancel,
                                                        const QString& installed) {
  require_application_upgrade(release.version, installed);
  const ApplicationAsset asset = select_release_asset(release, package_kind);
  const QString failed = QStringLiteral("Update-Download fehlgeschlagen: %1");

  // The release name must stay a plain file name inside the folder.
  if (asset.name.isEmpty() || asset.name != QFileInfo(asset.name).fileName() || asset.name == QLatin1String(".") ||
      asset.name == QLatin1String("..") || asset.name.contains(QLatin1Char('\\')) ||
      asset.name.contains(QLatin1Char('/'))) {
    throw ApplicationUpdateError(failed.arg(QStringLiteral("ungültiger Paketname")));
  }
  if (!QDir().mkpath(destination_folder)) {
    throw ApplicationUpdateError(
        failed.arg(QStringLiteral("%1: Ordner kann nicht angelegt werden").arg(destination_folder)));
  }
  const QString target = QDir(destination_folder).filePath(asset.name);
  // Lying in the same folder as the target keeps the closing rename on one volume, where it needs
  // no copy.
  const QString working = target + QStringLiteral(".part");
  QFile::remove(working);

  QFile file(working);
  Sha256 digest;
  std::int64_t received = 0;
  try {
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
      throw FileError(QStringLiteral("%1: %2").arg(working, file.errorString()));
    }
    HttpRequest request;
    request.url = asset.download_url;
    request.headers = {{"Accept", "application/octet-stream"}, {"User-Agent", application_user_agent().toUtf8()}};
    request.timeout = std::chrono::seconds(60);
    request.block_bytes = static_cast<std::size_t>(DOWNLOAD_CHUNK_BYTES);
    // One byte beyond the signed size is enough to know the package is wrong;
    // a server that keeps sending cannot fill the disk.
    if (asset.size > 0) request.max_body_bytes = asset.size + 1;
    http_get(
        request,
        [&](const QByteArray& block) {
          // A block is hashed and counted after its write succeeded, so digest and received
          // describe what was handed to the file. The progress total is the asset's stated size,
          // which may be zero if unknown.
          if (file.write(block) != block.size()) {
            throw FileError(QStringLiteral("%1: %2").arg(working, file.errorString()));
          }
          digest.add(block);
          received += block.size();
          if (progress) progress(received, asset.size);
        },
        {}, cancel);
    // QFile buffers writes, so a full disk may show up only here. Closing must precede the rename,
    // since Windows refuses to move a file that is still open this way.
    if (!file.flush()) throw FileError(QStringLiteral("%1: %2").arg(working, file.errorString()));
    file.close();
  } catch (const HttpError& error) {
    file.close();
    QFile::remove(working);
    throw ApplicationUpdateError(failed.arg(error.message()));
  } catch (const FileError& error) {
    file.close();
    QFile::remove(working);
    throw ApplicationUpdateError(failed.arg(error.message()));
  }

  // Tested before the digest so that a short transfer, say 900 of 1000 bytes, is reported as
  // incomplete instead of as a checksum error.
  if (asset.size > 0 && received != asset.size) {
    QFile::remove(working);
    throw ApplicationUpdateError(
        QStringLiteral("Unvollständiger Download: %1 von %2 Bytes.").arg(received).arg(asset.size));
  }
  const QString expected = case_fold(asset.digest.mid(7));
  if (digest.hex() != expected) {
    QFile::remove(working);
    throw ApplicationUpdateError(QStringLiteral("Die SHA-256-Prüfsumme stimmt nicht. Das Update wurde verworfen."));
  }
  try {
    rename_over(working, target);
  } catch (const FileError& error) {
    QFile::remove(working);
    throw ApplicationUpdateError(failed.arg(error.message()));
  }
  return DownloadedApplicationUpdate{release, asset, target};
}

// Single quotes stop PowerShell from expanding $ or backticks in a path. A quote inside is
// doubled: O'Neil becomes 'O''Neil'.
QString powershell_literal(const QString& text) {
  QString quoted;
  quoted.reserve(text.size() + 2);
  quoted.append(QLatin1Char('\''));
  for (const QChar c : text) {
    quoted.append(c);
    // PowerShell accepts these typographic quotes as string delimiters too, so a folder name
    // containing one would end the literal early. Doubling the same character keeps it unchanged
    // in the resulting string.
    if (c == QLatin1Char('\'') || c == QChar(0x2018) || c == QChar(0x2019) || c == QChar(0x201A) ||
        c == QChar(0x201B)) {
      quoted.append(c);
    }
  }
  quoted.append(QLatin1Char('\''));
  return quoted;
}

// Waits up to 120 seconds for the process, runs the installer silently and starts the installed
// program again if it exists. A process already gone makes Wait-Process fail, which is harmless
// and therefore swallowed; the line after it decides whether to go on. A nonzero installer exit
// code stops the script before the restart.
QString installer_handoff_script(qint64 pid, const QString& installer, const QString& installed_executable) {
  const QStringList lines = {
      QStringLiteral("$ErrorActionPreference = 'Stop'"),
      QStringLiteral("$pidToWait = %1").arg(pid),
      QStringLiteral("$installer = ") + powershell_literal(installer),
      QStringLiteral("$installedExecutable = ") + powershell_literal(installed_executable),
      QStringLiteral("try { Wait-Process -Id $pidToWait -Timeout 120 -ErrorAction SilentlyContinue } catch { }"),
      STILL_RUNNING_LINE,
      QStringLiteral("$setup = Start-Process -FilePath $installer -ArgumentList '/S' -Wait -PassThru"),
      QStringLiteral("if ($setup.ExitCode -ne 0) { throw \"Installer exit code: $($setup.ExitCode)\" }"),
      QStringLiteral(
          "if (Test-Path -LiteralPath $installedExecutable) { Start-Process -FilePath $installedExecutable }"),
  };
  return lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n");
}

// The program may sit in a subfolder of the archive, so the script finds the executable and copies
// the contents of its folder: with expanded\App\x.exe, what lies in App lands directly in the
// destination. Files that the new package no longer contains stay behind.
QString portable_handoff_script(qint64 pid, const QString& archive, const QString& destination, const QString& expanded,
                                const QString& executable_name) {
  // The order matters: the old expanded folder goes first so that leftovers of an earlier attempt
  // do not mix in, and the destination is untouched until unpacking has succeeded and the
  // executable was found.
  const QStringList lines = {
      QStringLiteral("$ErrorActionPreference = 'Stop'"),
      QStringLiteral("$pidToWait = %1").arg(pid),
      QStringLiteral("$archive = ") + powershell_literal(archive),
      QStringLiteral("$destination = ") + powershell_literal(destination),
      QStringLiteral("$expanded = ") + powershell_literal(expanded),
      QStringLiteral("$executableName = ") + powershell_literal(executable_name),
      QStringLiteral("try { Wait-Process -Id $pidToWait -Timeout 120 -ErrorAction SilentlyContinue } catch { }"),
      STILL_RUNNING_LINE,
      QStringLiteral("if (Test-Path -LiteralPath $expanded) { Remove-Item -LiteralPath $expanded -Recurse -Force }"),
      QStringLiteral("Expand-Archive -LiteralPath $archive -DestinationPath $expanded -Force"),
      QStringLiteral("$candidate = Get-ChildItem -LiteralPath $expanded -Recurse -File -Filter $executableName | "
                     "Select-Object -First 1"),
      QStringLiteral("if (-not $candidate) { throw 'Programmdatei fehlt im Updatepaket.' }"),
      QStringLiteral("Copy-Item -Path (Join-Path $candidate.Directory.FullName '*') -Destination $destination "
                     "-Recurse -Force"),
      QStringLiteral("Start-Process -FilePath (Join-Path $destination $executableName)"),
  };
  return lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n");
}

// The per-user location the installer script restarts from; the home directory stands in when
// LOCALAPPDATA is unset or empty.
QString installed_application_executable() {
  QString base = qEnvironmentVariable("LOCALAPPDATA");
  if (base.isEmpty()) base = QDir::homePath();
  return QDir(base).filePath(QStringLiteral("Programs/Velmora Downloader/Velmora Downloader.exe"));
}

// Writes the script but leaves starting it to the caller, who receives the program and arguments.
// Without a pid, the script waits for the current process.
UpdateHandoff prepare_application_update(const DownloadedApplicationUpdate& downloaded, std::optional<qint64> pid,
                                         const QString& install_directory, const QString& installed) {
  const HandoffPlan plan =
      plan_handoff(downloaded, pid.value_or(QCoreApplication::applicationPid()), install_directory, installed);
  write_script(plan);
  return UpdateHandoff{plan.script_path, plan.script, QStringLiteral("powershell.exe"),
                       powershell_arguments(plan.script_path)};
}

// After this returns, the application has to end by itself: the script gives up, with nothing
// installed, if the process is still there after its 120-second wait.
void launch_application_update(const DownloadedApplicationUpdate& downloaded, std::optional<qint64> pid,
                               const QString& install_directory) {
#ifdef _WIN32
  const HandoffPlan plan = plan_handoff(downloaded, pid.value_or(QCoreApplication::applicationPid()), install_directory,
                                        APPLICATION_VERSION);
  write_script(plan);
  try {
    start_detached(QStringLiteral("powershell.exe"), powershell_arguments(plan.script_path));
  } catch (const ProcessStartError& error) {
    throw ApplicationUpdateError(plan.start_failure.arg(error.message()));
  }
#else
  // The plan is built for its checks alone, so an unsuitable or damaged package is reported, and a
  // mismatching one deleted, before the platform is named as the obstacle. No script is written.
  plan_handoff(downloaded, pid.value_or(QCoreApplication::applicationPid()), install_directory, APPLICATION_VERSION);
  throw ApplicationUpdateError(
      QStringLiteral("Updates können auf diesem Betriebssystem nicht automatisch installiert werden."));
#endif
}

}  // namespace velmora
