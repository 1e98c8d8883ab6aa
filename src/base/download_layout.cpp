/*
 * Turns a base folder into absolute paths for the whole tree. The text is expanded and normalised
 * first, then searched upwards for an existing root, and the subfolder paths are joined onto that
 * root. The disk is written to only in the last step, when the caller asks for it.
 */
#include "base/download_layout.h"

#include <QDir>
#include <QFileInfo>

#include "base/errors.h"
#include "base/text.h"

namespace velmora {

QString expand_home(const QString& path) {
  if (path == QStringLiteral("~")) return QDir::homePath();
  // mid(1) keeps the separator: "~/Videos" becomes the home path plus "/Videos". A form such as
  // "~name" is returned unchanged.
  if (path.startsWith(QStringLiteral("~/")) || path.startsWith(QStringLiteral("~\\"))) {
    return QDir::homePath() + path.mid(1);
  }
  return path;
}

DownloadLayout download_layout(const QString& base, bool create) {
  const QString expanded = QDir::cleanPath(QDir::fromNativeSeparators(expand_home(base)));
  const QString absolute = QFileInfo(expanded.isEmpty() ? QStringLiteral(".") : expanded).absoluteFilePath();
  const QString folded_name = case_fold(APP_FOLDER_NAME);

  QString root;
  QString probe = QDir::cleanPath(absolute);
  // Starting from "/data/Velmora Downloader/downloads", the second pass finds the root, so no
  // second tree is nested inside the first. At the top of the file system the parent equals the
  // path itself, which ends the loop.
  for (;;) {
    if (case_fold(QFileInfo(probe).fileName()) == folded_name) {
      root = probe;
      break;
    }
    const QString parent = QFileInfo(probe).path();
    if (parent == probe || parent.isEmpty()) break;
    probe = parent;
  }
  if (root.isEmpty()) root = QDir(absolute).filePath(APP_FOLDER_NAME);

  DownloadLayout layout;
  layout.root_directory = root;
  layout.temporary_directory = QDir(root).filePath(QStringLiteral("temp"));
  layout.in_progress_directory = layout.temporary_directory;
  layout.failed_directory = layout.temporary_directory;
  layout.downloads_directory = QDir(root).filePath(QStringLiteral("downloads"));
  layout.finished_directory = layout.downloads_directory;
  layout.queue_directory = QDir(layout.downloads_directory).filePath(QStringLiteral("Queue"));
  layout.live_directory = QDir(layout.downloads_directory).filePath(QStringLiteral("Live"));
  layout.live_working_directory = QDir(layout.temporary_directory).filePath(QStringLiteral("Live"));

  if (create) {
    for (const QString& folder : {layout.temporary_directory, layout.queue_directory, layout.live_directory}) {
      if (!QDir().mkpath(folder)) throw FileError(QStringLiteral("%1: Ordner kann nicht angelegt werden").arg(folder));
    }
  }
  return layout;
}

}  // namespace velmora
