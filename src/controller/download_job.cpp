/*
 * Runs one claimed queue row through the engine and turns its ending into a stored queue state.
 * The run builds a request that writes into the staging folder, then passes on to the handler for
 * a cancelled, failed or finished download. Each handler writes through one shared step that
 * accepts only a RUNNING row and lets a pending removal override the intended outcome, so handlers
 * must act on what was stored, not on what they asked for. Rate limits and import sessions
 * contribute deadlines that are merged into one pause for new starts. Separately, waiting rows
 * whose finished file already exists can be completed without a download.
 */
#include "controller/download_job.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <algorithm>

#include "app/settings.h"
#include "base/clock.h"
#include "base/download_layout.h"
#include "base/errors.h"
#include "base/process.h"
#include "base/text.h"
#include "controller/queue_rows.h"
#include "controller/reporter.h"
#include "engine/errors.h"
#include "engine/staging.h"
#include "planning/importer.h"

namespace velmora {
namespace {

using Target = QueueTransition::Target;

// Rows are recognised by this text inside their stored last_error, so changing the wording would
// leave rows stored earlier unmatched in reconcile_collisions().
const QString COLLISION_TEXT = QStringLiteral("Zieldatei existiert bereits:");

// These categories skip the retries and go to needs_attention at the first failure; every other
// category is retried until MAX_ATTEMPTS is reached.
bool sets_aside(ErrorCategory category) {
  switch (category) {
    case ErrorCategory::format_unavailable:
    case ErrorCategory::restricted:
    case ErrorCategory::unavailable:
    case ErrorCategory::ffmpeg_missing:
    case ErrorCategory::output:
    case ErrorCategory::engine:
      return true;
    default:
      return false;
  }
}

// The engine words every YouTube restriction as an access check; for an age
// gate that prefix would only mislead.
QString age_gate_note(const QString& message) {
  // For example, "YouTube access verification required: Sign in" is cut down to "Sign in"; a
  // message without the prefix is kept whole apart from its outer blanks.
  QString detail = message.trimmed();
  const QString prefix = QStringLiteral("YouTube access verification required: ");
  if (detail.startsWith(prefix, Qt::CaseInsensitive)) detail = detail.mid(prefix.size()).trimmed();
  return QStringLiteral("Altersbeschränktes YouTube-Video – nur mit einer Anmeldung mit Altersnachweis ladbar: %1")
      .arg(detail);
}

}  // namespace

// Finds the finished file of a row by the bracketed source marker in its name, ignoring case:
// marker "AbC1" matches "Title [abc1].mp4". Subfolders are not searched. Without a marker the
// answer is nothing, since the search text would shrink to "[]" and could match unrelated files.
std::optional<QString> existing_final_file(const QueueItem& item, const QString& base) {
  const std::optional<QString> marker = source_marker_from_item(item.value, item.media_id);
  if (!marker || marker->isEmpty()) return std::nullopt;
  const QString needle = QStringLiteral("[") + case_fold(*marker) + QStringLiteral("]");
  QDir folder(download_layout(base, false).queue_directory);
  std::optional<QString> newest;
  QDateTime newest_time;
  for (const QFileInfo& info : folder.entryInfoList(QDir::Files)) {
    if (!case_fold(info.fileName()).contains(needle)) continue;
    // The newest match wins; of two files with the same time, the one listed first is kept.
    if (!newest || info.lastModified() > newest_time) {
      newest = info.absoluteFilePath();
      newest_time = info.lastModified();
    }
  }
  return newest;
}

bool DownloadJobRunner::is_youtube_job(const QueueItem& item) {
  return is_youtube_source(item.kind, item.value);
}

// The inner try sorts the engine's own endings. An exception thrown while one of those endings is
// being handled, such as a failed database write, leaves the inner try and reaches the outer
// handler, which tries once more to store a failure.
void DownloadJobRunner::run(const QueueItem& item, const EventFlag& cancel, JobEngine& engine) {
  try {
    p_.reporter.log(QStringLiteral("Start: %1").arg(item.value));
    const StagingPaths staging = staging_paths(item_base_folder(item, p_.settings));
    DownloadResult result;
    try {
      const DownloadRequest request = build_request(item, staging);
      // The row id is captured by value. The window is told only when the progress book answers
      // true, so an update need not cause a push.
      const ProgressObserver progress = [this, id = item.id](const ProgressUpdate& update) {
        if (p_.progress.record(id, update, p_.clock.monotonic())) p_.reporter.push_item(id);
      };
      result = engine.download(request, progress, &cancel);
    } catch (const DownloadCancelled&) {
      end_cancelled(item, staging);
      return;
    } catch (const InvalidArgument& refused) {
      // A request the engine refuses can never succeed: set it aside at once.
      end_failed(item, refused.message(), true);
      return;
    } catch (const DownloadError& error) {
      // An empty message is replaced so that the stored row and the log still name some cause.
      end_failed(item, error.message().isEmpty() ? QStringLiteral("DownloadError") : error.message());
      return;
    }
    end_downloaded(item, staging, result);
  } catch (const std::exception& error) {
    // Anything else (a file error, a failing database) still ends in a stored
    // state when it can; when even that fails, the scheduler takes the row
    // back once it reaps this job.
    try {
      const QString message = error_message(error);
      end_failed(item, message.isEmpty() ? QStringLiteral("std::exception") : message);
    } catch (const std::exception& storing) {
      p_.reporter.log(
          QStringLiteral("Ergebnis konnte nicht gespeichert werden: %1 (%2)").arg(item.value, error_message(storing)));
    }
    return;
  }
}

// Points the engine at the in-progress staging folder; finished files reach their final place only
// in end_downloaded(). Subtitles and thumbnails become "none" when the global download settings
// are switched off.
DownloadRequest DownloadJobRunner::build_request(const QueueItem& item, const StagingPaths& staging) {
  const Settings s = p_.settings.snapshot();
  DownloadRequest request;
  request.source = item.value;
  request.media_type = item.media_type;
  request.format_or_quality = item.format_or_quality;
  request.output_directory = staging.in_progress_directory;
  request.subtitles_option = s.use_global_download_settings ? s.subtitles_option : QStringLiteral("none");
  request.thumbnail_option = s.use_global_download_settings ? s.thumbnail_option : QStringLiteral("none");
  // With the "nvidia" setting this starts a helper process for each request, so building a request
  // can take a noticeable moment.
  request.gpu_acceleration = effective_gpu_acceleration();
  request.youtube_cookies_from_browser = s.youtube_cookies_from_browser;
  if (p_.youtube_safety) request.youtube_cookies_from_browser_spec = p_.youtube_safety->verified_cookie_spec();
  return request;
}

// Writes the job's outcome and returns what was really stored: `deleted` if a removal was
// requested, whatever the caller asked for, or nothing if the row was no longer RUNNING. The
// registry lock is held from the removal check through the write.
std::optional<QueueTransition> DownloadJobRunner::store(const QueueItem& item, QueueTransition outcome) {
  // The checkpoint comes before the lock, so a thread held here does not block the registry for
  // others.
  if (p_.checkpoint) p_.checkpoint(RacePoint::outcome_ready, item.id);
  auto guard = p_.registry.lock();
  // The request is only taken once the write has succeeded: when storing
  // fails, the scheduler still finds it and deletes the row as asked.
  const bool removal = p_.registry.removal_requested(item.id);
  if (removal) outcome = QueueTransition::deleted();
  // The write succeeds only from RUNNING, so a state set by someone else in the meantime is not
  // overwritten.
  if (!p_.queue.transition(item.id, queue_status::RUNNING, outcome)) return std::nullopt;
  if (removal) p_.registry.take_removal(item.id);
  return outcome;
}

void DownloadJobRunner::end_cancelled(const QueueItem& item, const StagingPaths& staging) {
  // A cancel can mean pause or removal. Paused is requested here, and store() turns it into a
  // deletion when a removal is pending.
  const auto stored = store(item, QueueTransition::set_to(Target::paused, PAUSED_BY_USER));
  if (stored && stored->to == Target::deleted) {
    p_.progress.drop(item.id);
    const std::optional<QString> marker = source_marker_from_item(item.value, item.media_id);
    // Partial files go only once the row is deleted. Without a marker they cannot be told apart
    // from other jobs' files, so none are touched.
    const int deleted = marker ? discard_job_artifacts(staging, *marker) : 0;
    QString text = QStringLiteral("Sofort abgebrochen und aus der Warteschlange entfernt: %1").arg(item.value);
    if (deleted > 0) text += QStringLiteral("; %1 temporäre Datei(en) gelöscht").arg(deleted);
    p_.reporter.log(text);
    p_.reporter.push_all();
    return;
  }
  // A pause marks the row itself at once; the job's own write then finds it
  // paused already, and the partial file is kept all the same.
  bool paused = stored.has_value();
  if (!paused) {
    try {
      // If the row no longer exists, `paused` stays false and only the refresh below happens.
      paused = p_.queue.get(item.id).status == queue_status::PAUSED;
    } catch (const NotFound&) {
    }
  }
  if (paused) p_.reporter.log(QStringLiteral("Pausiert (Teil-Datei bleibt erhalten): %1").arg(item.value));
  p_.reporter.push_item(item.id);
}

// Picks the outcome in a fixed order: a refused request is set aside, then the YouTube safety may
// decide, then the error category, then the attempt count; what remains is retried after a delay.
void DownloadJobRunner::end_failed(const QueueItem& item, const QString& message, bool refused) {
  // An outcome from the safety replaces the ordinary handling, so the archive, notifications and
  // log lines below are skipped for it. A refused request does not ask the safety at all.
  std::optional<QueueTransition> outcome =
      refused || !p_.youtube_safety ? std::nullopt : p_.youtube_safety->failure_outcome(item, message);
  const bool ordinary = !outcome;
  const ErrorCategory category = classify_error(message);
  // The attempt was counted when the row was claimed.
  const int attempts = item.attempt_count;
  double delay = 0.0;
  // An age gate stays with its item; the text says what the user can do.
  const QString note = !refused && is_youtube_age_gate(message) ? age_gate_note(message) : message;
  if (!outcome) {
    if (refused || sets_aside(category)) {
      outcome = QueueTransition::set_to(Target::needs_attention, note);
    } else if (attempts >= MAX_ATTEMPTS) {
      outcome = QueueTransition::set_to(Target::failed, message);
    } else {
      // Attempt 1 uses entry 0, attempt 2 entry 1, and so on. The clamp keeps a count of 0 or one
      // above 4 within entries 0 to 3.
      delay = RETRY_DELAYS_SECONDS[std::clamp(attempts - 1, 0, 3)];
      outcome = QueueTransition::retry_in(delay, message);
    }
  }
  const auto stored = store(item, *outcome);
  // A row that waits for its next attempt keeps showing what is on disk.
  if (!stored || stored->to != Target::retry_wait) p_.progress.drop(item.id);
  // Nothing stored means the row had already left RUNNING, so this failure must neither archive it
  // nor hold the queue.
  if (!stored) {
    p_.reporter.push_item(item.id);
    return;
  }
  // The safety hears of its outcome only after the write succeeded, and not for a row that was
  // deleted instead.
  if (!ordinary && stored->to != Target::deleted) p_.youtube_safety->outcome_stored(item, *stored, message);
  switch (stored->to) {
    case Target::deleted:
      p_.reporter.log(
          QStringLiteral("Fehlgeschlagen und aus der Warteschlange entfernt: %1 (%2)").arg(item.value, message));
      p_.reporter.push_all();
      return;
    case Target::needs_attention:
      if (!ordinary) break;
      archive(item, message, attempts);
      p_.reporter.notify(QStringLiteral("errors"), QStringLiteral("Download benötigt Aufmerksamkeit"),
                         title_or_source(item));
      p_.reporter.log(QStringLiteral("Manuell prüfen: %1 – %2").arg(item.value, note));
      break;
    case Target::failed:
      if (!ordinary) break;
      archive(item, message, attempts);
      p_.reporter.notify(QStringLiteral("errors"), QStringLiteral("Download fehlgeschlagen"), title_or_source(item));
      p_.reporter.log(QStringLiteral("Endgültig fehlgeschlagen nach %1 Versuchen: %2").arg(attempts).arg(item.value));
      break;
    case Target::retry_wait:
      if (!ordinary) break;
      // Only a real rate limit holds the whole queue: a "429" inside an id,
      // a title or a path says nothing about the service.
      if (category == ErrorCategory::rate_limit) {
        // Takes the longer of the two times, so that the queue is not released before this row's
        // own retry is due.
        hold_new_starts_until(p_.clock.now() + std::max(delay, RATE_LIMIT_PAUSE_SECONDS));
      }
      p_.reporter.log(
          QStringLiteral("Wird in %1 erneut versucht: %2 (%3)").arg(duration_text(delay), item.value, message));
      break;
    default:
      break;
  }
  p_.reporter.push_item(item.id);
}

// Moves the files first and stores the completion afterwards, so a row does not become completed
// while its files still sit in staging.
void DownloadJobRunner::end_downloaded(const QueueItem& item, const StagingPaths& staging,
                                       const DownloadResult& result) {
  QStringList files = result.destinations;
  // A result that names only a main file is treated as a list of one.
  if (files.isEmpty() && !result.destination.isEmpty()) files << result.destination;
  // The main file goes last, so that the last one moved is the destination.
  if (!result.destination.isEmpty() && files.contains(result.destination)) {
    // With a.mp4 and a.srt reported and a.mp4 as the main file, the order becomes a.srt, a.mp4. A
    // main file listed twice is also reduced to one entry.
    files.removeAll(result.destination);
    files << result.destination;
  }
  QString destination;
  try {
    const QStringList moved = finalize_media_files(files, staging);
    destination = moved.isEmpty() ? QString() : moved.last();
  } catch (const TargetExists& exists) {
    // A taken target whose folder holds a file with this row's marker counts as the same download
    // and completes the row. Without such a file the name belongs to something else, and the row
    // fails.
    if (const std::optional<QString> existing = existing_final_file(item, item_base_folder(item, p_.settings))) {
      end_already_present(item, staging, result, *existing);
      return;
    }
    end_failed(item, QStringLiteral("Fertige Datei konnte nicht verschoben werden: %1").arg(exists.message()));
    return;
  } catch (const std::exception& error) {
    end_failed(item, QStringLiteral("Fertige Datei konnte nicht verschoben werden: %1").arg(error_message(error)));
    return;
  }
  const QString title = result.title.isEmpty() ? title_or_source(item) : result.title;
  const auto stored = store(item, QueueTransition::completed(title, destination));
  p_.progress.drop(item.id);
  // The removal came too late to stop the download: the row goes, but the files already moved are
  // left where they are.
  if (stored && stored->to == Target::deleted) {
    p_.reporter.log(
        QStringLiteral("Download war bereits fertig und wurde aus der Warteschlange entfernt: %1").arg(item.value));
    p_.reporter.push_all();
    return;
  }
  // When the row had left RUNNING meanwhile, no success is counted or announced; the row is only
  // refreshed.
  if (stored) {
    count_youtube_success(item);
    p_.reporter.log(QStringLiteral("Fertig: %1").arg(title));
    p_.reporter.notify(QStringLiteral("completed"), QStringLiteral("Download fertig"), title);
  }
  p_.reporter.push_item(item.id);
}

void DownloadJobRunner::end_already_present(const QueueItem& item, const StagingPaths& staging,
                                            const DownloadResult& result, const QString& existing) {
  const QString title = result.title.isEmpty() ? title_or_source(item) : result.title;
  const auto stored = store(item, QueueTransition::completed(title, existing));
  p_.progress.drop(item.id);
  // The staging copy is given up only after the outcome is stored. If the write found another
  // state, the files stay for whoever now holds the row.
  if (stored) {
    if (const std::optional<QString> marker = source_marker_from_item(item.value, item.media_id)) {
      discard_job_artifacts(staging, *marker);
    }
  }
  if (stored && stored->to == Target::deleted) {
    p_.reporter.log(
        QStringLiteral("Bereits vorhandener Download wurde aus der Warteschlange entfernt: %1").arg(item.value));
    p_.reporter.push_all();
    return;
  }
  if (stored) {
    count_youtube_success(item);
    p_.reporter.log(QStringLiteral("Bereits vollständig vorhanden, als fertig erkannt: %1").arg(title));
  }
  p_.reporter.push_item(item.id);
}

void DownloadJobRunner::count_youtube_success(const QueueItem& item) {
  if (p_.youtube_safety && is_youtube_job(item)) p_.youtube_safety->youtube_succeeded();
}

// Runs after the failure is stored, and logs its own errors instead of throwing them: an exception
// here would travel up to run() and cause a second end_failed() for the same row.
void DownloadJobRunner::archive(const QueueItem& item, const QString& message, int attempts) {
  try {
    const QString path = archive_failed_job(staging_paths(item_base_folder(item, p_.settings)), item.id, item.value,
                                            message, attempts, source_marker_from_item(item.value, item.media_id));
    p_.reporter.log(QStringLiteral("Quarantäne gespeichert: %1").arg(path));
  } catch (const std::exception& error) {
    p_.reporter.log(QStringLiteral("Quarantäne konnte nicht angelegt werden: %1").arg(error_message(error)));
  }
}

// The latest deadline wins: a rate limit until 1000 with import holds until 1200 and 900 gives
// 1200. A value in the past holds nothing back.
double DownloadJobRunner::global_pause_until() const {
  double until = global_pause_until_.load();
  std::lock_guard guard(import_holds_lock_);
  for (const auto& [session, hold] : import_holds_) until = std::max(until, hold);
  return until;
}

void DownloadJobRunner::hold_for_import(qint64 session_id, double until) {
  std::lock_guard guard(import_holds_lock_);
  // A new session starts at 0, so its first hold is taken as given. Later calls can only extend
  // it: 500 followed by 400 stays 500.
  double& hold = import_holds_[session_id];
  hold = std::max(hold, until);
}

void DownloadJobRunner::lift_import_hold(qint64 session_id) {
  // Only this session's hold ends; other sessions' holds and a rate limit keep their deadlines. An
  // unknown session is ignored.
  std::lock_guard guard(import_holds_lock_);
  import_holds_.erase(session_id);
}

void DownloadJobRunner::hold_new_starts_until(double until) {
  double current = global_pause_until_.load();
  // Raises the deadline without a lock and never shortens it. A failed exchange reloads `current`,
  // so if another job has just set 800, a caller with 700 leaves the loop without writing.
  while (current < until && !global_pause_until_.compare_exchange_weak(current, until)) {
  }
}

// Completes waiting rows that had stopped on an existing target file, provided that file can be
// found by its marker. Returns how many rows were changed.
int DownloadJobRunner::reconcile_collisions() {
  int count = 0;
  const QStringList statuses{queue_status::FAILED, queue_status::NEEDS_ATTENTION, queue_status::RETRY_WAIT,
                             queue_status::PAUSED};
  for (const QueueItem& item : p_.queue.list_items(statuses)) {
    if (!item.last_error || !item.last_error->contains(COLLISION_TEXT)) continue;
    const QString base = item_base_folder(item, p_.settings);
    const std::optional<QString> existing = existing_final_file(item, base);
    if (!existing) continue;
    // A row without a title takes the file name without its last suffix.
    const QString title = item.title && !item.title->isEmpty() ? *item.title : QFileInfo(*existing).completeBaseName();
    // Only while the row still waits as read: a row claimed meanwhile is its job's.
    if (!p_.queue.transition(item.id, item.status, QueueTransition::completed(title, *existing))) continue;
    if (const std::optional<QString> marker = source_marker_from_item(item.value, item.media_id)) {
      try {
        // The row is already completed, so a failed cleanup is ignored and the remaining rows are
        // still handled.
        discard_job_artifacts(staging_paths(base), *marker);
      } catch (const std::exception&) {
      }
    }
    p_.progress.drop(item.id);
    ++count;
  }
  return count;
}

// Settings other than "nvidia" pass through unchanged. "nvidia" is kept only if nvidia-smi
// succeeds and prints something; otherwise this job falls back to "cpu" while the saved setting
// stays as it is. The check is repeated on each call.
QString DownloadJobRunner::effective_gpu_acceleration() {
  const QString setting = p_.settings.snapshot().gpu_acceleration;
  if (setting != QStringLiteral("nvidia")) return setting;
  ProcessRunner& runner = p_.runner ? *p_.runner : SystemProcessRunner::instance();
  try {
    ProcessSpec spec;
    spec.program = QStringLiteral("nvidia-smi");
    spec.arguments = {QStringLiteral("--query-gpu=name"), QStringLiteral("--format=csv,noheader")};
    const ProcessOutcome outcome = run_to_completion(runner, spec, std::chrono::milliseconds(3000));
    // A zero exit code with blank output names no graphics card, so it counts as unavailable, as
    // does a helper that cannot be started.
    if (outcome.exit_code == 0 && !outcome.lines.join(QString()).trimmed().isEmpty()) return setting;
  } catch (const ProcessStartError&) {
  }
  p_.reporter.log(QStringLiteral("NVIDIA-Beschleunigung nicht verfügbar; CPU wird verwendet."));
  return QStringLiteral("cpu");
}

}  // namespace velmora
