#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <stdexcept>

#include "base/download_layout.h"
#include "base/errors.h"

namespace velmora {

// The folders one queue job works with: it downloads into the flat staging
// folder (the last three names are roles of that one folder) and its finished
// files go to `final_directory` (downloads/Queue).
struct StagingPaths {
  QString root_directory;
  QString final_directory;
  QString live_directory;
  QString temporary_directory;
  QString in_progress_directory;
  QString failed_directory;
};

// Finalising refused because the final folder already holds a file of that
// name; nothing was moved. `existing_path` is that file in the final folder.
class TargetExists : public Error {
 public:
  TargetExists(const QString& message, const QString& existing_path) : Error(message), existing_path_(existing_path) {}
  const QString& existing_path() const { return existing_path_; }

 private:
  QString existing_path_;
};

// The job view of the layout below `base` (a queue row's output folder); the
// folders are created unless `create_folders` is false. Throws FileError.
StagingPaths staging_paths(const QString& base, bool create_folders = true);

// Moves every finished file of one job into the final folder, all or none:
// every check runs before the first move. Gives the new paths in order.
// Throws NotFound ("Keine fertigen temporären Dateien gemeldet.", "Fertige
// temporäre Datei fehlt: …"), TargetExists ("Zieldatei existiert bereits: …")
// or FileError when a move fails midway (files moved before it stay moved).
QStringList finalize_media_files(const QStringList& files, const StagingPaths& paths);
QString finalize_media(const QString& file, const StagingPaths& paths);

// Writes the readable failure note of a job set aside into the staging folder
// and gives its path. Throws FileError.
QString archive_failed_job(const StagingPaths& paths, qint64 queue_id, const QString& source, const QString& error,
                           int attempt_count, const std::optional<QString>& source_marker);

// The bracketed id token that the job's file names carry, or nothing.
std::optional<QString> source_marker_from_item(const QString& source, const std::optional<QString>& media_id);

// Deletes the staging files whose names carry "[marker]" (case-folded); plain
// files directly in the staging folder only. Gives how many were deleted.
int discard_job_artifacts(const StagingPaths& paths, const QString& source_marker);

// Merges the folder names of older versions into the current tree below
// `base` and flattens sub-folders of the staging folder. Never fails on single
// files; safe to repeat. Gives the (created) layout.
DownloadLayout migrate_legacy_download_layout(const QString& base);

}  // namespace velmora
