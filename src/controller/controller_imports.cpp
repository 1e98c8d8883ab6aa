// The controller's TXT import operations: the pipeline lives in TxtImports;
// here it is built from the controller's stores and collaborators.

#include <QFileInfo>

#include "controller/controller.h"
#include "engine/probe.h"

namespace velmora {

std::unique_ptr<TxtImports> LocalDownloadController::make_imports() {
  // The executable is resolved again on each call, so a probe uses whatever path the resolver
  // gives at that moment, not the one known at construction.
  const auto executable = [this] { return options_.engine_executable(paths_.engine_dir()); };
  CollectionRunner collections = options_.collection_runner;
  // An empty runner counts as not given. The fallback copies both the resolver and the runner
  // pointer because it outlives this function.
  if (!collections) {
    ProcessRunner* runner = options_.runner;
    collections = [executable, runner](const QString& link) {
      return YtDlpCollectionProbe(executable(), runner).inspect_collection(link);
    };
  }
  // The values are matched to the fields by position, so their order must follow the declaration
  // of Parts. The lambdas keep `this` and look up the collaborators when called; the controller
  // must outlive the pipeline.
  TxtImports::Parts parts{*import_sessions_,
                          *queue_,
                          *settings_,
                          *reporter_,
                          *clock_,
                          executable,
                          options_.import_probe ? options_.import_probe : engine_import_probes(executable),
                          std::move(collections),
                          [this] { return youtube_->active_cookie_spec(); },
                          safety_,
                          [this](qint64 session, double until) { jobs_->hold_for_import(session, until); },
                          [this](qint64 session) { jobs_->lift_import_hold(session); },
                          [this] { start(); },
                          options_.checkpoint};
  return std::make_unique<TxtImports>(std::move(parts));
}

QueueRowsResult LocalDownloadController::import_text_file(const QString& path,
                                                          const window::DownloadRequest& defaults) {
  // The folder becomes the new default only after an accepted import and only when it is not
  // blank: "  /media " is saved as "/media", while "   " leaves the settings alone.
  if (imports_->import_text_file(path, defaults) && !defaults.output_folder.trimmed().isEmpty()) {
    settings_->update_and_save([&](Settings& s) { s.download_directory = defaults.output_folder.trimmed(); });
  }
  return reporter_->push_all();
}

bool LocalDownloadController::begin_import_review(const QString& path, const window::DownloadRequest& defaults) {
  if (closed_) return false;
  return imports_->begin_import_review(path, defaults);
}

}  // namespace velmora
