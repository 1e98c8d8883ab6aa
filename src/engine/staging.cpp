/*
 * Moves files between the download folders and tidies what jobs leave behind. Finished media go
 * from staging to the final folder, a failed job leaves a text note, and its leftovers can be
 * deleted by the marker in their names. Older folder layouts are merged into the current one. Name
 * clashes are treated in two ways: finishing a job refuses an existing target, while migration and
 * notes pick a numbered name. Migration skips a file it cannot move, whereas finishing and note
 * writing report failures by exception.
 */
#include "engine/staging.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>
#include <algorithm>

#include "base/atomic_file.h"
#include "base/errors.h"
#include "base/site_domains.h"
#include "base/text.h"
#include "engine/output_files.h"

namespace velmora {
namespace {

#ifdef _WIN32
// The note is written as raw bytes without Qt's text mode, so the platform's line ending has to be
// put in explicitly.
const char* const LINE_END = "\r\n";
#else
const char* const LINE_END = "\n";
#endif

// "name (N).ext" for the first N from 2 that is free in `folder`.
QString free_name(const QString& folder, const QString& name) {
  // If "a.mp4" and "a (2).mp4" exist, the result is "a (3).mp4". The name is only looked up, not
  // reserved, so each file must be moved before the next name is asked for.
  const QDir dir(folder);
  if (!QFileInfo::exists(dir.filePath(name))) return dir.filePath(name);
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  // A dot at position 0 starts no extension: ".nfo" becomes ".nfo (2)", not " (2).nfo".
  const QString stem = dot > 0 ? name.left(dot) : name;
  const QString suffix = dot > 0 ? name.mid(dot) : QString();
  for (int n = 2;; ++n) {
    // Joined, not filled into a pattern: a name may itself hold "%2" and the like.
    const QString candidate = dir.filePath(stem + QStringLiteral(" (%1)").arg(n) + suffix);
    if (!QFileInfo::exists(candidate)) return candidate;
  }
}

// Lets migration go on when one file cannot be moved. That file stays where it was, and so does
// its folder, because only empty folders are removed.
bool try_move(const QString& from, const QString& to) {
  try {
    move_file(from, to);
    return true;
  } catch (const FileError&) {
    return false;
  }
}

// Removes the empty folders below `root`, deepest first, then `root` when empty.
void remove_empty_folders(const QString& root) {
  // The paths are collected before anything is deleted, so the iterator does not run over a tree
  // that is changing.
  QStringList folders;
  QDirIterator it(root, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) folders << it.next();
  std::stable_sort(folders.begin(), folders.end(), [](const QString& a, const QString& b) {
    // More slashes mean a deeper folder: "r/a/b" has two and comes before "r/a" with one. A parent
    // can only be empty once its children are gone.
    return QDir::cleanPath(a).count(QLatin1Char('/')) > QDir::cleanPath(b).count(QLatin1Char('/'));
  });
  // rmdir refuses a folder that still holds something, so files that were not moved are kept.
  for (const QString& folder : folders) QDir().rmdir(folder);
  QDir().rmdir(root);
}

// Moves the contents of `source` into `destination`, joining subfolders of the same name. A source
// that is not a folder is ignored, so callers may name folders that do not exist.
void merge_folder(const QString& source, const QString& destination) {
  const QFileInfo info(source);
  if (!info.isDir()) return;
  const QString resolved_source = info.canonicalFilePath();
  const QString resolved_destination = QFileInfo(destination).canonicalFilePath();
  // Compares the real paths, so two spellings or a link to the same folder are recognized. Merging
  // a folder into itself would find every name taken and renumber its files. The path is empty
  // while the destination does not exist yet.
  if (!resolved_destination.isEmpty() && resolved_source == resolved_destination) return;
  if (!QDir().mkpath(destination)) return;
  const QDir dir(source);
  for (const QFileInfo& entry :
       dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name)) {
    // A link to a folder is not entered, so the files it points to elsewhere are not pulled in.
    if (entry.isDir() && !entry.isSymLink()) {
      merge_folder(entry.filePath(), QDir(destination).filePath(entry.fileName()));
    } else {
      try_move(entry.filePath(), free_name(destination, entry.fileName()));
    }
  }
  remove_empty_folders(source);
}

// Folders below "temp" from earlier layouts are emptied into it; the live
// recordings' own working folder is not one of them.
void flatten_staging(const QString& temp, const QString& kept) {
  const QDir dir(temp);
  for (const QFileInfo& sub : dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name)) {
    if (sub.isSymLink() || QDir::cleanPath(sub.absoluteFilePath()) == QDir::cleanPath(kept)) continue;
    const QString sub_path = sub.filePath();
    // Listed completely before the first move, because the moves change the folders being walked.
    QStringList files;
    QDirIterator it(sub_path, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) files << it.next();
    // A fixed order makes the numbering predictable when two files end up with the same name.
    std::stable_sort(files.begin(), files.end(),
                     [](const QString& a, const QString& b) { return case_fold(a) < case_fold(b); });
    const QString folded = case_fold(sub.fileName());
    const bool keeps_names = folded == QLatin1String("in_progress") || folded == QLatin1String("in progress");
    for (const QString& file : files) {
      const QString relative = QDir(sub_path).relativeFilePath(file);
      QString name;
      // "in_progress/x.part" stays "x.part", so its name is unchanged after the move. A file
      // deeper down, or in another folder, gets its path as a prefix: "job7/audio/x.m4a" becomes
      // "job7 - audio - x.m4a".
      if (keeps_names && !relative.contains(QLatin1Char('/'))) {
        name = relative;
      } else {
        name = sub.fileName() + QStringLiteral(" - ") + relative.split(QLatin1Char('/')).join(QStringLiteral(" - "));
      }
      try_move(file, free_name(temp, name));
    }
    remove_empty_folders(sub_path);
  }
}

// The video id of a YouTube link of the forms "/shorts/ID", "/live/ID" and
// "/embed/ID"; the same rule the queue uses for its identity key.
std::optional<QString> youtube_path_id(const QString& source) {
  const QUrl url(source.trimmed(), QUrl::TolerantMode);
  const QString scheme = url.scheme().toLower();
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return std::nullopt;
  QString host = case_fold(url.host());
  if (host.startsWith(QLatin1String("www."))) host = host.mid(4);
  if (!host.endsWith(YOUTUBE_DOMAIN)) return std::nullopt;
  const QStringList segments = url.path().split(QLatin1Char('/'), Qt::SkipEmptyParts);
  // "/shorts/abc123xyz" splits into "shorts" and "abc123xyz". Empty parts are dropped, so doubled
  // slashes do no harm, and further segments are ignored.
  if (segments.size() < 2) return std::nullopt;
  const QString& first = segments.at(0);
  if (first != QLatin1String("embed") && first != QLatin1String("shorts") && first != QLatin1String("live")) {
    return std::nullopt;
  }
  // An id needs at least six letters, digits, "-" or "_"; "/live/abc" therefore gives nothing.
  static const QRegularExpression id_pattern(QStringLiteral("^[A-Za-z0-9_-]{6,}$"));
  if (!id_pattern.match(segments.at(1)).hasMatch()) return std::nullopt;
  return segments.at(1);
}

}  // namespace

StagingPaths staging_paths(const QString& base, bool create_folders) {
  const DownloadLayout layout = download_layout(base, create_folders);
  StagingPaths paths;
  paths.root_directory = layout.root_directory;
  // The final folder for finished media is the layout's queue folder; the two names mean the same
  // place.
  paths.final_directory = layout.queue_directory;
  paths.live_directory = layout.live_directory;
  paths.temporary_directory = layout.temporary_directory;
  paths.in_progress_directory = layout.in_progress_directory;
  paths.failed_directory = layout.failed_directory;
  return paths;
}

QStringList finalize_media_files(const QStringList& files, const StagingPaths& paths) {
  QStringList unique;
  for (const QString& file : files) {
    if (file.isEmpty()) continue;
    const QString absolute = absolute_clean(file);
    // Paths are compared in absolute, cleaned form, so "t/../t/x.mp4" and "t/x.mp4" count once. A
    // file listed twice would otherwise clash with its own target below.
    if (!unique.contains(absolute)) unique << absolute;
  }
  if (unique.isEmpty()) throw NotFound(QStringLiteral("Keine fertigen temporären Dateien gemeldet."));
  for (const QString& file : unique) {
    if (!QFileInfo(file).isFile()) {
      throw NotFound(QStringLiteral("Fertige temporäre Datei fehlt: ") + QDir::toNativeSeparators(file));
    }
  }
  // Every target is checked before the first move, so a job's files reach the
  // final folder together or not at all.
  const QDir final_dir(paths.final_directory);
  QStringList targets;
  for (const QString& file : unique) {
    const QString name = QFileInfo(file).fileName();
    const QString target = final_dir.filePath(name);
    // The second test catches two files from different folders that share a name: neither target
    // exists yet, but both would need the same one.
    if (QFileInfo::exists(target) || targets.contains(target)) {
      throw TargetExists(QStringLiteral("Zieldatei existiert bereits: ") + name, target);
    }
    targets << target;
  }
  // Done only after all checks, so a refused job does not create the final folder.
  if (!QDir().mkpath(paths.final_directory)) {
    throw FileError(QStringLiteral("Ordner kann nicht angelegt werden: ") +
                    QDir::toNativeSeparators(paths.final_directory));
  }
  QStringList moved;
  for (qsizetype i = 0; i < unique.size(); ++i) {
    // Both lists were filled in step, so the same index gives a file and its target.
    move_file(unique.at(i), targets.at(i));
    moved << targets.at(i);
  }
  return moved;
}

QString finalize_media(const QString& file, const StagingPaths& paths) {
  // The list has an entry here, because an empty or missing file has already caused an exception.
  return finalize_media_files({file}, paths).first();
}

QString archive_failed_job(const StagingPaths& paths, qint64 queue_id, const QString& source, const QString& error,
                           int attempt_count, const std::optional<QString>& source_marker) {
  // Without a usable marker the queue number names the note, for example "job-42".
  QString label =
      source_marker && !source_marker->trimmed().isEmpty() ? *source_marker : QStringLiteral("job-%1").arg(queue_id);
  static const QRegularExpression unsafe(QStringLiteral("[^A-Za-z0-9._ -]+"));
  // A run of unsuitable characters becomes a single underscore: "a/b:?c" turns into "a_b_c". This
  // also removes path separators, so the label cannot lead into another folder.
  label.replace(unsafe, QStringLiteral("_"));
  auto trimmable = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('.') || c == QLatin1Char('_'); };
  qsizetype start = 0;
  qsizetype end = label.size();
  while (start < end && trimmable(label.at(start))) ++start;
  while (end > start && trimmable(label.at(end - 1))) --end;
  label = label.mid(start, end - start).left(80);
  if (label.isEmpty()) label = QStringLiteral("unbekannt");

  const QString folder = paths.failed_directory;
  if (!QDir().mkpath(folder)) {
    throw FileError(QStringLiteral("Ordner kann nicht angelegt werden: ") + QDir::toNativeSeparators(folder));
  }
  // Queue id 42 with the label "v123" gives "000042 - v123.FEHLER"; the padding keeps notes in
  // queue order when sorted by name, up to six digits.
  const QString base = QStringLiteral("%1 - %2.FEHLER").arg(queue_id, 6, 10, QLatin1Char('0')).arg(label);
  const QString text = QStringList{QStringLiteral("Velmora Downloader \u2013 Quarantäne"),
                                   QString(),
                                   QStringLiteral("Quelle: ") + source,
                                   QStringLiteral("Versuche: ") + QString::number(attempt_count),
                                   QStringLiteral("Grund: ") + error,
                                   QString(),
                                   QStringLiteral("Teil-Dateien dieses Jobs bleiben \u2013 falls vorhanden \u2013 "
                                                  "direkt im Temp-Ordner.")}
                           .join(QString::fromLatin1(LINE_END)) +
                       QString::fromLatin1(LINE_END);
  const QByteArray data = text.toUtf8();
  for (int n = 1; n < 100000; ++n) {
    // The cleaned label contains no "%", so filling in the number afterwards cannot hit text
    // inside `base`.
    const QString name = n == 1 ? base + QStringLiteral(".txt") : QStringLiteral("%1 (%2).txt").arg(base).arg(n);
    const QString path = QDir(folder).filePath(name);
    if (QFileInfo::exists(path)) continue;
    QFile file(path);
    // NewOnly: a note written meanwhile under this name is never replaced.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
      // The name was taken between the check and the opening, so the next number is tried. Any
      // other reason is a real failure and is reported.
      if (QFileInfo::exists(path)) continue;
      throw FileError(QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(path), file.errorString()));
    }
    if (file.write(data) != data.size() || !file.flush()) {
      // Read before closing, which may clear the error text. The incomplete note is then removed,
      // so no half-written one is left.
      const QString reason = file.errorString();
      file.close();
      QFile::remove(path);
      throw FileError(QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(path), reason));
    }
    file.close();
    return path;
  }
  throw FileError(QStringLiteral("Kein freier Name für die Quarantäne-Notiz in ") + QDir::toNativeSeparators(folder));
}

// Tries the most reliable source first: the known media id, then a Twitch video number, then a
// "v=" or short link, and last the YouTube path forms. Nothing is returned when none fits, as for
// a plain search text.
std::optional<QString> source_marker_from_item(const QString& source, const std::optional<QString>& media_id) {
  if (media_id && !media_id->trimmed().isEmpty()) return media_id->trimmed();
  static const QRegularExpression twitch(QRegularExpression::escape(TWITCH_DOMAIN) + QStringLiteral("/videos/([0-9]+)"),
                                         QRegularExpression::CaseInsensitiveOption);
  // "/videos/123" gives "v123".
  if (const auto match = twitch.match(source); match.hasMatch()) return QStringLiteral("v") + match.captured(1);
  static const QRegularExpression video_id(QStringLiteral("(?:[?&]v=|") +
                                           QRegularExpression::escape(YOUTUBE_SHORT_DOMAIN) +
                                           QStringLiteral("/)([A-Za-z0-9_-]{6,})"));
  // The id ends at the first character outside the class, so "?v=abcdef12&t=5" gives "abcdef12".
  if (const auto match = video_id.match(source); match.hasMatch()) return match.captured(1);
  return youtube_path_id(source);
}

int discard_job_artifacts(const StagingPaths& paths, const QString& source_marker) {
  const QString marker = source_marker.trimmed();
  const QDir dir(paths.temporary_directory);
  // An empty marker must stop here: the token would be "[]", which could match files of unrelated
  // jobs.
  if (marker.isEmpty() || !dir.exists()) return 0;
  // The brackets make the match exact: "[abc123]" is found in "Title [abc123].f137.mp4" but not in
  // "Title [abc1234].mp4".
  const QString token = case_fold(QLatin1Char('[') + marker + QLatin1Char(']'));
  int deleted = 0;
  for (const QFileInfo& entry : dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
    if (!entry.isFile() || entry.isSymLink()) continue;
    if (!case_fold(entry.fileName()).contains(token)) continue;
    // Files that cannot be deleted are left and not counted.
    if (QFile::remove(entry.filePath())) ++deleted;
  }
  return deleted;
}

DownloadLayout migrate_legacy_download_layout(const QString& base) {
  const DownloadLayout layout = download_layout(base, true);
  const QDir root(layout.root_directory);
  const QString legacy = root.filePath(QStringLiteral("finished downloads"));
  // The named subfolders must go before the legacy folder itself. Otherwise the last merge would
  // carry "Live" into the queue folder as a subfolder instead of into the live folder.
  merge_folder(QDir(legacy).filePath(QStringLiteral("Warteschlange")), layout.queue_directory);
  merge_folder(QDir(legacy).filePath(QStringLiteral("Queue")), layout.queue_directory);
  merge_folder(QDir(legacy).filePath(QStringLiteral("Live")), layout.live_directory);
  merge_folder(QDir(layout.downloads_directory).filePath(QStringLiteral("Warteschlange")), layout.queue_directory);
  merge_folder(legacy, layout.queue_directory);
  // The live working folder is passed as the one to keep, so its files are not pulled out from
  // under a recording.
  flatten_staging(layout.temporary_directory, layout.live_working_directory);
  return layout;
}

}  // namespace velmora
