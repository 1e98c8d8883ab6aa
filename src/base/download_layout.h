#pragma once

#include <QString>

namespace velmora {

inline const QString APP_FOLDER_NAME = QStringLiteral("Velmora Downloader");

// The folder tree below the user's chosen base folder. Several names stand for
// the same folder: each names a role, and callers use the role they mean.
struct DownloadLayout {
  QString root_directory;
  QString temporary_directory;
  QString in_progress_directory;
  QString failed_directory;
  QString downloads_directory;
  QString finished_directory;
  QString queue_directory;
  QString live_directory;
  // Live recordings' working files, in a folder of their own below "temp": a
  // YouTube broadcast's stream id is its video id, and no clean-up of a queue
  // row for the same video may reach a running recording's files.
  QString live_working_directory;
};

// The layout of `base`. When `base` or one of its parents is named
// "Velmora Downloader" (case-folded), the nearest such folder is the root; a
// leading "~" means the home folder. With `create`, "temp", "Queue" and "Live"
// are created with their parents (FileError when that fails).
DownloadLayout download_layout(const QString& base, bool create = true);

// Expands a leading "~" to the home folder.
QString expand_home(const QString& path);

}  // namespace velmora
