#include "engine/output_files.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>
#include <functional>

#include "base/text.h"

namespace velmora {
namespace {

#ifdef _WIN32
constexpr Qt::CaseSensitivity PATH_CASE = Qt::CaseInsensitive;
#else
constexpr Qt::CaseSensitivity PATH_CASE = Qt::CaseSensitive;
#endif

bool contains_path(const QStringList& paths, const QString& path) {
  return std::any_of(paths.cbegin(), paths.cend(),
                     [&path](const QString& other) { return other.compare(path, PATH_CASE) == 0; });
}

// The reported paths that lie directly in the job's folder, absolute, in order.
QStringList inside(const QStringList& paths, const QString& folder) {
  QStringList result;
  for (const QString& path : paths) {
    const QString absolute = absolute_clean(QDir(folder).filePath(path));
    if (QFileInfo(absolute).absolutePath().compare(folder, PATH_CASE) == 0) result << absolute;
  }
  return result;
}

QList<QFileInfo> files_in(const QString& folder, const std::function<bool(const QString&)>& accept) {
  QList<QFileInfo> found;
  const QFileInfoList entries = QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
  for (const QFileInfo& entry : entries) {
    if (accept(entry.fileName())) found << entry;
  }
  return found;
}

}  // namespace

QString stem_of(const QString& name) {
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  return dot <= 0 ? name : name.left(dot);
}

QString suffix_of(const QString& name) {
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  return dot <= 0 ? QString() : name.mid(dot);
}

QString absolute_clean(const QString& path) {
  return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

bool is_subtitle_file(const QString& file_name) {
  static const QStringList subtitles{QStringLiteral(".vtt"),  QStringLiteral(".srt"),  QStringLiteral(".ass"),
                                     QStringLiteral(".ssa"),  QStringLiteral(".lrc"),  QStringLiteral(".ttml"),
                                     QStringLiteral(".srv1"), QStringLiteral(".srv2"), QStringLiteral(".srv3"),
                                     QStringLiteral(".json3")};
  return subtitles.contains(case_fold(suffix_of(file_name)));
}

bool is_working_file(const QString& file_name) {
  const QString name = case_fold(file_name);
  // Partial downloads, resume notes and renamed leftovers end in their own suffix.
  static const QRegularExpression working_suffix(QStringLiteral("\\.(part|ytdl|temp|tmp)$"));
  // Fragments of a segmented download: "x.mp4.part-Frag3", "x.part-Seg1-Frag2".
  static const QRegularExpression fragment(QStringLiteral("\\.part-"));
  // Post-processors write beside the file under an inserted name part.
  static const QRegularExpression processing(QStringLiteral("\\.(temp|orig|uncut)\\."));
  if (working_suffix.match(name).hasMatch() || fragment.match(name).hasMatch() || processing.match(name).hasMatch()) {
    return true;
  }
  // The separate video and audio streams of a merge are named after the media
  // id with the format inserted ("x [id].f137.mp4"); a subtitle such as
  // "x [id].fr.vtt" has the same shape and is no stream.
  static const QRegularExpression stream(QStringLiteral("\\]\\.f[^.\\[\\]]+\\.[^.]+$"));
  return stream.match(name).hasMatch() && !is_subtitle_file(name);
}

QStringList resolve_job_outputs(const QStringList& reported, const QStringList& moved_into_place, const QString& folder,
                                const QString& media_id, const QDateTime& run_started) {
  const QStringList all = inside(reported, folder);
  const QStringList moved = inside(moved_into_place, folder);

  QStringList resolved;
  for (const QString& path : all) {
    const QFileInfo info(path);
    if (info.isFile() && !is_working_file(info.fileName()) && !contains_path(resolved, path)) resolved << path;
  }

  // Before the final move the engine names files it later converts (the
  // metadata's name of an M4A that became an MP3), so a missing file counts
  // only among the announced ones when there are any.
  QStringList missing;
  for (const QString& path : moved.isEmpty() ? all : moved) {
    if (!QFileInfo(path).isFile()) missing << path;
  }

  // A stem match is the same file under its converted extension; the media id
  // is the last resort, since another job's finished files carry it too.
  const auto take = [&resolved](QList<QFileInfo> candidates) {
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const QFileInfo& a, const QFileInfo& b) { return a.lastModified() < b.lastModified(); });
    qsizetype taken = 0;
    for (const QFileInfo& candidate : candidates) {
      const QString absolute = absolute_clean(candidate.absoluteFilePath());
      if (contains_path(resolved, absolute) || is_working_file(candidate.fileName())) continue;
      resolved << absolute;
      ++taken;
    }
    return taken;
  };
  if (!missing.isEmpty()) {
    QList<QFileInfo> same_stem;
    for (const QString& path : missing) {
      const QString prefix = stem_of(QFileInfo(path).fileName()) + QLatin1Char('.');
      same_stem << files_in(folder, [&prefix](const QString& name) {
        return name.startsWith(prefix) && name.size() > prefix.size() && !is_subtitle_file(name);
      });
    }
    if (take(same_stem) == 0 && !media_id.isEmpty()) {
      const QString token = QLatin1Char('[') + media_id + QLatin1Char(']');
      // A file this run wrote is younger than the run; one that was there
      // before it started is another job's (a second of slack for coarse
      // file-system clocks).
      const QDateTime earliest = run_started.isValid() ? run_started.addSecs(-1) : QDateTime();
      QList<QFileInfo> by_id =
          files_in(folder, [&token](const QString& name) { return name.contains(token) && !is_subtitle_file(name); });
      by_id.removeIf(
          [&earliest](const QFileInfo& file) { return earliest.isValid() && file.lastModified() < earliest; });
      take(by_id);
    }
  }

  // Subtitles are written under the exact stem of their media file and never
  // announced on their own.
  QStringList subtitles;
  for (const QString& path : resolved) {
    const QString name = QFileInfo(path).fileName();
    if (is_subtitle_file(name)) continue;
    const QString prefix = stem_of(name) + QLatin1Char('.');
    QList<QFileInfo> found = files_in(folder, [&prefix](const QString& other) {
      if (!other.startsWith(prefix) || !is_subtitle_file(other)) return false;
      // Exactly one language part between the stem and the extension.
      const QString language = stem_of(other.mid(prefix.size()));
      return !language.isEmpty() && !language.contains(QLatin1Char('.'));
    });
    std::stable_sort(found.begin(), found.end(),
                     [](const QFileInfo& a, const QFileInfo& b) { return a.lastModified() < b.lastModified(); });
    for (const QFileInfo& subtitle : found) {
      const QString absolute = absolute_clean(subtitle.absoluteFilePath());
      if (!contains_path(resolved, absolute) && !contains_path(subtitles, absolute)) subtitles << absolute;
    }
  }
  return resolved + subtitles;
}

}  // namespace velmora
