/*
 * Turns probe answers into recordings and carries them to a saved file. A check that finds a
 * broadcast live creates a database row and a plan in pending_; start_pending() launches plans
 * into jobs_ while slots are free, and poll_jobs() reads the processes, then finishes, retries or
 * fails what has exited. The row in the store is the lasting state, while pending_, jobs_, pieces_
 * and series_ are bookkeeping for this run that start() rebuilds from rows and disk. maps_lock_
 * guards those maps and is held briefly, never across a probe or a process launch.
 * adopt_working_files() has to come before start(), and tick() calls start() itself if nobody has.
 */
#include "live/live_runtime.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>

#include "base/atomic_file.h"
#include "base/download_layout.h"
#include "base/errors.h"

namespace velmora {
namespace {

// Newest non-blank output lines kept per process as the source of failure texts; from the 31st on,
// the oldest line is dropped.
constexpr int DIAGNOSTIC_LINES = 30;

// Shared by the constructor and the setter, so the limit is at least 1 from the first moment; with
// 0 no recording could ever get a slot.
int checked_slots(int value) {
  if (value < 1) throw InvalidArgument(QStringLiteral("max_concurrent_recordings must be at least 1"));
  return value;
}

// Written as a negated comparison so that NaN is rejected too: NaN >= 0 is false. Zero is
// accepted.
double checked_window(double value) {
  if (!(value >= 0)) throw InvalidArgument(QStringLiteral("reconnect_window_seconds must not be negative"));
  return value;
}

// A blank path counts as no path, so an empty setting and a missing one give the same plan.
std::optional<QString> expanded(const std::optional<QString>& path) {
  if (!path || path->trimmed().isEmpty()) return std::nullopt;
  return expand_home(*path);
}

// The two states in which no process exists and a plan in pending_ is expected. start_pending()
// drops a plan whose row has left them.
bool waiting(RecordingStatus status) {
  return status == RecordingStatus::queued || status == RecordingStatus::retry_wait;
}

// Launched and cut off by the end of the last run.
bool cut_off(RecordingStatus status) {
  return status == RecordingStatus::starting || status == RecordingStatus::recording ||
         status == RecordingStatus::interrupted;
}

QString folder_of(const QString& path) {
  return QFileInfo(path).absolutePath();
}

}  // namespace

// Collaborators missing from the config are created here and owned by the runtime; the references
// then bind to the given or the owned object, so a supplied one must outlive the runtime.
// config.store has no fallback and must not be null. A bad limit or window throws InvalidArgument
// out of the constructor.
LiveRuntime::LiveRuntime(LiveRuntimeConfig config)
    : config_(std::move(config)),
      store_(*config_.store),
      registry_(config_.registry ? *config_.registry : live_platforms()),
      clock_(config_.clock ? config_.clock : &SystemClock::instance()),
      own_prober_(config_.prober ? nullptr : std::make_unique<EngineLiveProber>(config_.yt_dlp_path)),
      own_launcher_(config_.launcher ? nullptr : std::make_unique<PopenProcessLauncher>()),
      prober_(config_.prober ? *config_.prober : *own_prober_),
      launcher_(config_.launcher ? *config_.launcher : *own_launcher_),
      check_(config_.ffprobe_path ? config_.ffprobe_path : find_ffprobe(config_.ffmpeg_path),
             tool_runner_on(launcher_)),
      power_(config_.power ? *config_.power : no_power_),
      max_concurrent_(checked_slots(config_.max_concurrent_recordings)),
      reconnect_window_(checked_window(config_.reconnect_window_seconds)),
      temporary_directory_(expanded(config_.temporary_directory)) {}

LiveRuntime::~LiveRuntime() {
  // Processes end with their objects; the power holds are given back.
  std::vector<qint64> ids = active_recording_ids();
  // Walks a copy of the ids because drop_job() erases from jobs_.
  for (qint64 id : ids) drop_job(id);
}

// Ends nothing that runs: start_pending() reads the limit anew for each candidate, so a lower
// value holds back later launches.
void LiveRuntime::set_max_concurrent_recordings(int value) {
  max_concurrent_.store(checked_slots(value));
}

// Read again at each failure, so a series already under way is judged by the new window next time.
void LiveRuntime::set_reconnect_window_seconds(double value) {
  reconnect_window_.store(checked_window(value));
}

// Affects plans made from now on. Those already in pending_ or jobs_ keep the folder they were
// built with, since their files may be there.
void LiveRuntime::set_temporary_directory(const std::optional<QString>& value) {
  std::lock_guard guard(maps_lock_);
  temporary_directory_ = expanded(value);
}

// Includes jobs that are converting or joining their file, so a recording holds its slot until it
// is saved or given up.
int LiveRuntime::active_count() const {
  std::lock_guard guard(maps_lock_);
  return static_cast<int>(jobs_.size());
}

// Returns a copy, which lets callers drop jobs while they go through the ids.
std::vector<qint64> LiveRuntime::active_recording_ids() const {
  std::lock_guard guard(maps_lock_);
  std::vector<qint64> ids;
  for (const auto& [id, job] : jobs_) ids.push_back(id);
  return ids;
}

std::vector<qint64> LiveRuntime::pending_recording_ids() const {
  std::lock_guard guard(maps_lock_);
  std::vector<qint64> ids;
  for (const auto& [id, plan] : pending_) ids.push_back(id);
  return ids;
}

// Takes maps_lock_ itself, so callers must not hold it. A recording without earlier pieces gives
// an empty list.
QStringList LiveRuntime::pieces_of(qint64 recording_id) const {
  std::lock_guard guard(maps_lock_);
  const auto it = pieces_.find(recording_id);
  return it == pieces_.end() ? QStringList() : it->second;
}

const LivePlatformAdapter& LiveRuntime::adapter_for(const LiveChannel& channel) const {
  return registry_.get(channel.platform);
}

// ---------------------------------------------------------------- entry points

RuntimeEvents LiveRuntime::start(bool probe_follows) {
  // The flag is set before the work begins, so a start() cut short by a stop request is not
  // repeated by the next tick().
  if (started_) return {};
  started_ = true;
  RuntimeEvents events;
  const double t = now();
  std::vector<qint64> finish_now;
  // Taken by value because the row is replaced below by its updated version, which the following
  // checks and the plan must see.
  for (LiveRecording recording : store_.list_recordings(std::nullopt, true)) {
    // Closing could not wait for its finishing: it is finished now, as the
    // stop at closing would have finished it.
    const bool closing_left_it =
        recording.status == RecordingStatus::interrupted && recording.last_error == runtime_text::SHUTDOWN_TIMEOUT;
    // Comes after closing_left_it is worked out, since this update overwrites both the interrupted
    // status and the error text it is read from. The retry time of t makes the recording due at
    // once.
    if (cut_off(recording.status)) {
      RecordingUpdate update;
      update.status = RecordingStatus::retry_wait;
      update.error = runtime_text::RESTARTED;
      update.next_retry_at = t;
      recording = store_.update_recording(recording.id, update, t);
    }
    if (!waiting(recording.status)) continue;
    // A recording that cannot be planned ends in error by itself; the others are still restored.
    try {
      RecordingCommandPlan plan = make_plan(recording);
      // What a killed run's recorder started may still be writing its files.
      end_leftover_writers(plan);
      // The pieces earlier connections left are on the disk, not in memory.
      QStringList pieces = earlier_pieces_on_disk(plan);
      std::lock_guard guard(maps_lock_);
      pending_[recording.id] = std::move(plan);
      if (!pieces.isEmpty()) pieces_[recording.id] = std::move(pieces);
      // A restart is a failure of its own: the window counts from now, not
      // from a launch that may lie hours back.
      series_[recording.id] = ReconnectSeries{t, recording.attempt_count};
      if (closing_left_it) finish_now.push_back(recording.id);
    } catch (const Error& error) {
      fail_recording(recording, error.message());
    }
  }
  // Runs after the loop has put the plans and pieces in place, because stop_one() takes them from
  // there. Both flags are false: the follow is not paused and the text names the shutdown, not the
  // user.
  for (qint64 id : finish_now) {
    const RuntimeEvents more = stop_one(id, false, false);
    events.insert(events.end(), more.begin(), more.end());
  }
  if (probe_follows) {
    // The list is taken once, but each follow is read again just before its probe, so changes made
    // during a long pass count.
    for (const LiveFollow& follow : store_.list_follows(true)) {
      if (stopping()) return events;
      try {
        const RuntimeEvents more = check_follow(store_.get_follow(follow.id), false);
        events.insert(events.end(), more.begin(), more.end());
      } catch (const NotFound&) {
        // Deleted meanwhile: nothing to check.
      }
      const RuntimeEvents started = start_pending();
      events.insert(events.end(), started.begin(), started.end());
    }
  }
  for (const LiveCaptureRequest& capture : store_.list_capture_requests()) {
    // A capture still marked as probing was caught by the end of the last run in the middle of its
    // probe. tick() takes pending ones alone, so this is where such a capture is picked up again.
    if (capture.status != CaptureStatus::pending && capture.status != CaptureStatus::probing) continue;
    if (stopping()) return events;
    try {
      const RuntimeEvents more = probe_capture(capture.id);
      events.insert(events.end(), more.begin(), more.end());
    } catch (const NotFound&) {
    }
  }
  // Needed even without follows or captures: the recordings restored above are waiting in
  // pending_.
  const RuntimeEvents more = start_pending();
  events.insert(events.end(), more.begin(), more.end());
  return events;
}

int LiveRuntime::adopt_working_files(const QString& folder) {
  std::optional<QString> current;
  {
    std::lock_guard guard(maps_lock_);
    current = temporary_directory_;
  }
  // Refused once started, because start() has by then looked for pieces in the current folder and
  // built its plans on it. Cleaning both paths makes "/tmp/live/" and "/tmp/live" equal, so files
  // are not moved onto themselves.
  if (started_ || !current || QDir::cleanPath(*current) == QDir::cleanPath(expand_home(folder))) return 0;
  int moved = 0;
  for (const LiveRecording& recording : store_.list_recordings(std::nullopt, true)) {
    // The same rows that start() will resume; files of ended recordings stay where they are.
    if (!waiting(recording.status) && !cut_off(recording.status)) continue;
    try {
      // Planned as if the old folder were still set, which yields the names the last run used
      // there. The plan is used for finding files and is not kept.
      const RecordingCommandPlan there = make_plan(recording, folder);
      // Has to precede the moves, or a leftover process could go on writing to a file while it
      // changes folder.
      end_leftover_writers(there);
      const QStringList files = working_files_of(there);
      if (!files.isEmpty() && !QDir().mkpath(*current)) {
        throw FileError(QStringLiteral("%1: Ordner kann nicht angelegt werden").arg(*current));
      }
      for (const QString& file : files) {
        const QString target = QDir(*current).filePath(QFileInfo(file).fileName());
        // A file already present under that name is not overwritten: the old one stays in its
        // folder and is not counted.
        if (QFileInfo::exists(target)) continue;
        move_file(file, target);
        // Counted after the move has succeeded, so when a later file of the same recording throws,
        // the ones already moved are still in the result.
        ++moved;
      }
    } catch (const Error&) {
      // Left where it is: start() reports a recording it cannot plan.
    }
  }
  return moved;
}

RuntimeEvents LiveRuntime::probe_follow_on_startup(qint64 follow_id) {
  // Passing false leaves a running pause in force and does not record a broadcast again that
  // already has a recording. An unknown id throws NotFound to the caller, unlike in tick(), which
  // ignores it.
  RuntimeEvents events = check_follow(store_.get_follow(follow_id), false);
  const RuntimeEvents more = start_pending();
  events.insert(events.end(), more.begin(), more.end());
  return events;
}

RuntimeEvents LiveRuntime::probe_follow_now(qint64 follow_id) {
  // Passing true lifts a pause left by a manual stop and allows another recording of the same
  // broadcast, since the user asked for the check.
  RuntimeEvents events = check_follow(store_.get_follow(follow_id), true);
  const RuntimeEvents more = start_pending();
  events.insert(events.end(), more.begin(), more.end());
  return events;
}

RuntimeEvents LiveRuntime::probe_capture_now(qint64 request_id) {
  // A capture that has already ended yields no events, but waiting recordings still get their
  // chance to start.
  RuntimeEvents events = probe_capture(request_id);
  const RuntimeEvents more = start_pending();
  events.insert(events.end(), more.begin(), more.end());
  return events;
}

RuntimeEvents LiveRuntime::tick() {
  RuntimeEvents events;
  if (!started_) events = start(true);
  auto add = [&](const RuntimeEvents& more) { events.insert(events.end(), more.begin(), more.end()); };
  // Polled before any probe, so jobs that have ended free their slots for what this pass finds
  // live.
  add(poll_jobs());
  // Probes take up to 30 seconds each: the stop request is looked at before
  // every one, so closing never waits for a whole pass, and a channel found
  // live starts recording at once instead of after the rest of the pass.
  for (const LiveFollow& follow : store_.due_follows(now())) {
    if (stopping()) return events;
    try {
      add(check_follow(store_.get_follow(follow.id), false));
    } catch (const NotFound&) {
      // Deleted while the pass ran: forgotten.
    }
    add(start_pending());
  }
  for (const LiveCaptureRequest& capture : store_.list_capture_requests()) {
    // Captures leave the pending state with their first probe, so a one-shot capture is asked
    // about once and not on every tick.
    if (capture.status != CaptureStatus::pending) continue;
    if (stopping()) return events;
    try {
      add(probe_capture(capture.id));
    } catch (const NotFound&) {
    }
  }
  // Also launches recordings whose reconnect delay has run out when no follow was due in this
  // pass.
  add(start_pending());
  return events;
}

// ---------------------------------------------------------------- checks

RuntimeEvents LiveRuntime::check_follow(const LiveFollow& follow, bool manual) {
  const LiveChannel channel = store_.get_channel(follow.channel_id);
  const LiveProbeResult probe = prober_.probe(adapter_for(channel), channel.canonical_url);
  // Taken after the probe, which can last many seconds, so the stored check time and the pause
  // test refer to the moment of the answer.
  const double t = now();
  LiveFollow checked =
      store_.record_follow_check(follow.id, follow_status_for(probe.status), probe.stream_id, probe_message(probe), t);
  // Reported first and in every case, so a paused follow still shows what the platform answered.
  RuntimeEvents events{follow_probed_event(checked, probe)};
  // Must come before the pause test below, otherwise a manual check would end there with a paused
  // event.
  if (manual && checked.manual_pause_until) checked = store_.clear_follow_manual_pause(follow.id, t);
  if (manual_pause_active(checked, t)) {
    events.push_back(follow_paused_event(checked));
    return events;
  }
  // Reached with a pause that has run out: the stale value is cleared from the row.
  if (checked.manual_pause_until) checked = store_.clear_follow_manual_pause(follow.id, t);
  // A live answer without a stream id starts nothing. Recordings are looked up by channel and
  // stream id, so without one the next check could not recognise the recording as already made.
  if (probe.is_live() && checked.auto_record && probe.stream_id && !probe.stream_id->trimmed().isEmpty()) {
    // The last argument is allow_new_attempt: an automatic check leaves a broadcast alone that has
    // any recording, for example one the user stopped, while a manual check starts a new one
    // unless one is unfinished.
    const RuntimeEvents more =
        ensure_recording(channel, probe, RecordingSource::follow, RecordingAsker{checked.id, std::nullopt}, manual);
    events.insert(events.end(), more.begin(), more.end());
  }
  return events;
}

RuntimeEvents LiveRuntime::probe_capture(qint64 request_id) {
  LiveCaptureRequest capture = store_.get_capture_request(request_id);
  if (is_terminal(capture.status)) return {};
  // Stored before the probe starts, so a run that ends during it leaves a state start()
  // recognises.
  capture = store_.update_capture_request(request_id, CaptureStatus::probing, std::nullopt, std::nullopt, now());
  const LiveChannel channel = store_.get_channel(capture.channel_id);
  // Asks about the link the user gave and not the channel's canonical one, which may name
  // something else than this broadcast.
  const LiveProbeResult probe = prober_.probe(adapter_for(channel), capture.requested_url);
  // A one-shot capture does not wait for a broadcast. Whatever is not live with a usable stream id
  // ends it here with a status derived from the probe and its message.
  if (!probe.is_live() || !probe.stream_id || probe.stream_id->trimmed().isEmpty()) {
    capture = store_.update_capture_request(request_id, terminal_capture_status_for(probe.status), std::nullopt,
                                            probe_message(probe), now());
    return {one_shot_terminal_event(capture, probe)};
  }
  store_.update_capture_request(request_id, CaptureStatus::queued, probe.stream_id, std::nullopt, now());
  // New attempts are always allowed, since a capture is an explicit wish; an unfinished recording
  // of the same stream is still reused.
  return ensure_recording(channel, probe, RecordingSource::one_shot, RecordingAsker{std::nullopt, request_id}, true);
}

RuntimeEvents LiveRuntime::ensure_recording(const LiveChannel& channel, const LiveProbeResult& probe,
                                            RecordingSource source, const RecordingAsker& asker,
                                            bool allow_new_attempt) {
  // Both callers have checked that the id is present and not blank. It is stored trimmed because
  // broadcast_state() later compares it with a trimmed id.
  const QString stream_id = probe.stream_id->trimmed();
  const auto unfinished = store_.find_active_recording(channel.id, stream_id);
  const auto any = unfinished || allow_new_attempt ? std::nullopt : store_.find_recording(channel.id, stream_id);
  if (const auto existing = existing_recording_for(unfinished, any, allow_new_attempt)) {
    // The capture joins the recording that exists already; no second row or process is created for
    // the same stream.
    set_capture(asker.capture_request_id, CaptureStatus::recording);
    return {duplicate_event(*existing, asker)};
  }
  // The row is created before the plan because make_plan() works from a stored recording and its
  // owner. A planning error can therefore be written to the row, where the user sees it.
  const LiveRecording recording = store_.create_recording(channel.id, stream_id, source, asker.follow_id,
                                                          asker.capture_request_id, probe.title, now());
  try {
    RecordingCommandPlan plan = make_plan(recording);
    // Queueing is all that happens here. The launch is left to start_pending(), which weighs this
    // recording against the others waiting.
    std::lock_guard guard(maps_lock_);
    pending_[recording.id] = std::move(plan);
  } catch (const Error& error) {
    fail_recording(recording, error.message());
    return {recording_event(runtime_event_kind::FAILED, error.message(), recording)};
  }
  set_capture(asker.capture_request_id, CaptureStatus::queued, stream_id);
  return {queued_event(recording, asker)};
}

// ---------------------------------------------------------------- launching

RuntimeEvents LiveRuntime::start_pending() {
  RuntimeEvents events;
  if (stopping()) return events;
  std::vector<PendingCandidate> candidates;
  for (qint64 id : pending_recording_ids()) {
    try {
      const LiveRecording recording = store_.get_recording(id);
      // A capture, or a recording whose follow has been deleted, stays at NO_PRIORITY;
      // start_order() sorts by what is gathered here.
      PendingCandidate candidate{id, recording.source, NO_PRIORITY, recording.created_at};
      if (recording.follow_id) {
        try {
          candidate.priority = store_.get_follow(*recording.follow_id).priority;
        } catch (const NotFound&) {
        }
      }
      candidates.push_back(candidate);
    } catch (const NotFound&) {
      forget(id);
    }
  }
  // A recording in its reconnect pause keeps its slot: a lower priority that
  // took it would hold it for the rest of its broadcast.
  int held_for_reconnect = 0;
  for (qint64 id : start_order(std::move(candidates))) {
    // The jobs are counted anew on each round because launches add to them. With a limit of 3, one
    // job running and one recording in its pause, two slots are taken; one more launch makes it
    // three and ends the loop.
    if (free_slots(active_count() + held_for_reconnect, max_concurrent_.load()) == 0) break;
    LiveRecording recording = store_.get_recording(id);
    // The row was ended elsewhere after the plan was queued, so the plan is stale and launching it
    // would revive a finished recording.
    if (!waiting(recording.status)) {
      std::lock_guard guard(maps_lock_);
      pending_.erase(id);
      continue;
    }
    if (!ready_to_start(recording, now())) {
      ++held_for_reconnect;
      continue;
    }
    RecordingCommandPlan plan;
    {
      std::lock_guard guard(maps_lock_);
      // Copied and not taken out: if the steps below fail, recording_failure() finds the plan
      // still in pending_ and can retry or save with it.
      plan = pending_.at(id);
    }
    // Every attempt writes fresh names: what an earlier attempt left is moved
    // aside first and kept as a piece of this recording, so neither the
    // backend's overwrite switch nor ffmpeg's can touch it.
    const bool finished_aside = plan.completion_source && *plan.completion_source != plan.backend_final_name &&
                                QFileInfo(*plan.completion_source).isFile();
    // finished_aside is settled before this move, because afterwards the finished file no longer
    // lies under the name it was tested by.
    QStringList moved;
    try {
      moved = set_aside_earlier_attempt(plan);
    } catch (const Error& error) {
      // Passing false says that no process was launched, which decide_reconnect() takes into
      // account.
      const RuntimeEvents more = recording_failure(recording, error.message(), false);
      events.insert(events.end(), more.begin(), more.end());
      continue;
    }
    // Relies on the finished file being the last name returned. Kept in the list, it would be
    // joined with the raw pieces as if it were one of them.
    if (finished_aside && !moved.isEmpty()) moved.removeLast();  // a finished file is not a piece
    if (!moved.isEmpty()) {
      std::lock_guard guard(maps_lock_);
      // Appended, so pieces from several dropped connections stay in the order in which they were
      // set aside.
      pieces_[id] << moved;
    }
    std::unique_ptr<RunningProcess> process;
    try {
      process = launcher_.start(plan.command);
    } catch (const Error& error) {
      const RuntimeEvents more = recording_failure(recording, error.message(), false);
      events.insert(events.end(), more.begin(), more.end());
      continue;
    }
    RecordingUpdate update;
    // Becomes recording when poll_job() first sees progress or a change in size. A run that ends
    // before that is covered by cut_off().
    update.status = RecordingStatus::starting;
    update.destination = plan.destination;
    recording = store_.update_recording(id, update, now());
    Job job;
    job.process = std::move(process);
    job.plan = plan;
    job.last_sample_at = now();
    // The baseline for growth and speed: what lies there already at launch is not taken for new
    // data.
    job.last_size = recording_output_size(plan);
    {
      std::lock_guard guard(maps_lock_);
      // Both maps change under one lock, so a reader such as snapshot_rows() never finds the
      // recording in neither of them or in both.
      jobs_[id] = std::move(job);
      pending_.erase(id);
    }
    // Pairs with the work_ended() in drop_job(). Wherever a job is put into jobs_, this call has
    // to follow, or the two no longer match.
    power_.work_began(id);
    set_capture(recording.capture_request_id, CaptureStatus::recording);
    events.push_back(recording_event(runtime_event_kind::STARTED, runtime_text::STARTED, recording));
  }
  return events;
}

// ---------------------------------------------------------------- polling

RuntimeEvents LiveRuntime::poll_jobs() {
  RuntimeEvents events;
  // Goes through a copy of the ids because poll_job() may drop its job and so erase from the map.
  for (qint64 id : active_recording_ids()) {
    const auto it = jobs_.find(id);  // only this thread changes the map
    if (it == jobs_.end()) continue;
    const RuntimeEvents more = poll_job(id, it->second);
    events.insert(events.end(), more.begin(), more.end());
  }
  return events;
}

// The job reference dies with drop_job() or forget(), so whatever is needed from it afterwards is
// copied first.
RuntimeEvents LiveRuntime::poll_job(qint64 id, Job& job) {
  LiveRecording recording;
  try {
    recording = store_.get_recording(id);
  } catch (const NotFound&) {
    // Deleted with its capture: the stop before the deletion already ended it.
    if (job.process) job.process->terminate();
    forget(id);
    return {};
  }
  if (!job.process) return {};
  const double t = now();
  std::optional<RecordingProgress> progress;
  for (const QString& line : job.process->drain_lines()) {
    // Later lines overwrite earlier ones: of all the progress printed since the last poll, the
    // newest counts.
    if (auto parsed = parse_progress_line(line)) progress = parsed;
    const QString trimmed = line.trimmed();
    if (trimmed.isEmpty()) continue;
    job.diagnostics << trimmed;
    if (job.diagnostics.size() > DIAGNOSTIC_LINES) job.diagnostics.removeFirst();
  }
  if (job.stage == Stage::recording) {
    const qint64 size = recording_output_size(job.plan);
    // Bytes gained since the last stored sample per second: 3,000,000 bytes in 2 seconds give
    // 1,500,000. The floor of 0.001 avoids dividing by zero, and the outer maximum turns a
    // shrinking file into 0 instead of a negative speed.
    const double speed =
        std::max(0.0, static_cast<double>(size - job.last_size) / std::max(0.001, t - job.last_sample_at));
    // Without news the row is not written and the sample stays old, so the speed after a quiet
    // spell is averaged over the whole spell.
    if (progress || size != job.last_size) {
      RecordingUpdate update;
      update.status = RecordingStatus::recording;
      // The backend's own figures win where it reports them; otherwise the size on disk and the
      // speed worked out above are used.
      update.downloaded_bytes = progress && progress->downloaded_bytes ? *progress->downloaded_bytes : size;
      update.speed_bytes_per_second =
          progress && progress->speed_bytes_per_second ? *progress->speed_bytes_per_second : speed;
      recording = store_.update_recording(id, update, t);
      // Judged by the file and not by progress lines: a recorder that talks but writes nothing
      // must not keep reopening the reconnect window.
      if (size > job.last_size) {
        std::lock_guard guard(maps_lock_);
        series_.erase(id);  // the output grew: a later failure starts a new window
      }
      job.last_sample_at = t;
      job.last_size = size;
    }
  }
  const std::optional<int> exit_code = job.process->poll();
  if (!exit_code) return {};

  if (job.stage == Stage::recording) {
    // A requested stop goes straight to saving, without a probe and whatever the exit code,
    // because terminating a recorder may well give an error code.
    if (job.manual_stop) return begin_finishing(recording, job, true);
    // Whatever the exit code, the platform says whether the broadcast is over:
    // a recorder that gives up with an error once the stream stops (a read
    // timeout where no end mark came) has still recorded it to its end.
    const Broadcast broadcast = broadcast_state(recording);
    if (broadcast == Broadcast::ended && (*exit_code == 0 || has_recorded_data(job.plan, pieces_of(id)))) {
      return begin_finishing(recording, job, false);
    }
    // An exit while the same broadcast is still live, or while the platform
    // cannot be reached (an outage looks like both), is a dropped connection:
    // the recording goes on in a new piece, or is saved once reconnecting
    // gives up.
    QString error = backend_failure_text(job.diagnostics, *exit_code);
    if (*exit_code == 0) {
      error = broadcast == Broadcast::live ? runtime_text::CONNECTION_DROPPED : runtime_text::CONNECTION_UNCONFIRMED;
    }
    {
      std::lock_guard guard(maps_lock_);
      // Put back before drop_job() destroys the job that holds it. recording_failure() needs it
      // for the next attempt and save_given_up() for finding the pieces.
      pending_[id] = job.plan;
    }
    drop_job(id);
    return recording_failure(recording, error, true);
  }

  // The finalisation ended.
  const FinalisationWork work = job.finalisation.value_or(FinalisationWork{});
  // Read now, like the copy of the work above, since drop_job() may end the job before the last
  // use.
  const bool stopped = job.manual_stop;
  if (*exit_code != 0) {
    const QString technical = backend_failure_text(job.diagnostics, *exit_code);
    abandon_finalisation(work);
    if (stopped) return stop_failed(recording, job, technical);
    drop_job(id);
    // may_save is false because saving is what has just failed; trying to save again here would
    // lead back to the same step.
    return recording_failure(recording, technical, true, false);
  }
  return stopped ? finish_stopped(recording, job) : finish_completed(recording, job);
}

LiveRuntime::Broadcast LiveRuntime::broadcast_state(const LiveRecording& recording) {
  // Closing: the recording is saved as it is instead of probing on.
  if (stopping()) return Broadcast::ended;
  // Any error on the way, even a deleted channel or an unknown platform, counts as unknown and so
  // as a dropped connection, not as the end of the broadcast.
  try {
    const Owner owner = owner_of(recording);
    const LiveChannel channel = store_.get_channel(recording.channel_id);
    // Asks with the same link the recording was started from: the requested one for a capture, the
    // canonical one for a follow.
    const QString url = owner.capture ? owner.capture->requested_url : channel.canonical_url;
    const LiveProbeResult probe = prober_.probe(adapter_for(channel), url);
    switch (probe.status) {
      case LiveProbeStatus::Live:
        // Another stream id is a new broadcast: this one is over.
        return probe.stream_id && probe.stream_id->trimmed() == recording.stream_id ? Broadcast::live
                                                                                    : Broadcast::ended;
      case LiveProbeStatus::Offline:
      case LiveProbeStatus::Upcoming:
        return Broadcast::ended;
      default:
        // A failed probe says nothing about the broadcast.
        return Broadcast::unknown;
    }
  } catch (const Error&) {
    return Broadcast::unknown;
  }
}

// ---------------------------------------------------------------- finishing

RuntimeEvents LiveRuntime::begin_finishing(const LiveRecording& recording, Job& job, bool stopped) {
  // Ends in one of three ways: without a command the file is completed in this call, with one a
  // process is launched that poll_job() completes later, and an error goes to the stop or the
  // failure path. A stop must not lead to a retry, hence the split on stopped throughout.
  const qint64 id = recording.id;
  FinalisationWork work;
  try {
    // ffprobe reads the pieces here, on this thread: a few short runs on local
    // files before the finalisation starts.
    work = prepare_finalisation(job.plan, pieces_of(id), config_.ffmpeg_path, check_);
  } catch (const NotFound& error) {
    // NotFound means there was nothing to finish. For a stop that is an ordinary result and not a
    // failure.
    if (stopped) return stopped_with_nothing_saved(id, job.by_user);
    drop_job(id);
    // The final false also prevents a circle: save_given_up() calls this method, and
    // recording_failure() would otherwise call save_given_up() again.
    return recording_failure(recording, runtime_text::COMPLETED_NOT_MOVED + error.message(), true, false);
  } catch (const Error& error) {
    if (stopped) return stop_failed(recording, job, runtime_text::STOPPED_NOT_SAVED + error.message());
    drop_job(id);
    return recording_failure(recording, runtime_text::COMPLETED_NOT_MOVED + error.message(), true, false);
  }
  if (!work.command) {
    // Stored first because both finishing methods read the work from the job.
    job.finalisation = work;
    return stopped ? finish_stopped(recording, job) : finish_completed(recording, job);
  }
  std::unique_ptr<RunningProcess> process;
  try {
    process = launcher_.start(*work.command);
  } catch (const Error& error) {
    abandon_finalisation(work);
    const QString text = runtime_text::FINALISATION_NOT_STARTED + error.message();
    if (stopped) return stop_failed(recording, job, text);
    drop_job(id);
    return recording_failure(recording, text, true, false);
  }
  job.process = std::move(process);
  // From here poll_job() treats an exit as the end of the finalisation, stop_one() leaves the
  // process alone, and drop_job() reports finalisation_ended() to match the call below.
  job.stage = Stage::finalize;
  power_.finalisation_began(id);
  job.finalisation = work;
  // Clears the recorder's lines, so a failure of the finalisation is described by its own output.
  job.diagnostics.clear();
  return {};
}

RuntimeEvents LiveRuntime::finish_stopped(const LiveRecording& recording, Job& job) {
  const qint64 id = recording.id;
  // Measured before completion, which may move or join the pieces. The larger value is stored
  // below: pieces of 500 MB that become a file of 480 MB still show 500 MB, so the figure does not
  // fall at the end.
  const qint64 before = recorded_size(job.plan, pieces_of(id));
  FinishedRecording finished;
  try {
    finished = complete_finalisation(job.plan, job.finalisation.value_or(FinalisationWork{}), check_, job.diagnostics);
  } catch (const Error& error) {
    return stop_failed(recording, job, runtime_text::STOPPED_NOT_SAVED + error.message());
  }
  if (!finished.verified) return finish_unverified(recording, finished, before);
  // The text goes into the row's error field although the stop succeeded; snapshot_rows() shows
  // that field as the detail.
  QString text = job.by_user ? runtime_text::STOPPED_BY_USER : runtime_text::STOPPED_AT_SHUTDOWN;
  if (!finished.note.isEmpty()) text += QStringLiteral(". ") + finished.note;
  RecordingUpdate update;
  update.status = RecordingStatus::stopped;
  update.downloaded_bytes = std::max(before, QFileInfo(finished.written).size());
  update.speed_bytes_per_second = 0;
  update.destination = finished.written;
  update.error = text;
  const LiveRecording done = store_.update_recording(id, update, now());
  // The capture counts as cancelled even with a file saved, because it was ended before its
  // broadcast was.
  set_capture(done.capture_request_id, CaptureStatus::cancelled, std::nullopt, text);
  forget(id);
  RuntimeEvent event = recording_event(runtime_event_kind::STOPPED, runtime_text::STOPPED_SAVED, done);
  if (!finished.note.isEmpty()) event.technical_message = finished.note;
  return {event};
}

RuntimeEvents LiveRuntime::finish_completed(const LiveRecording& recording, Job& job) {
  const qint64 id = recording.id;
  const qint64 before = recorded_size(job.plan, pieces_of(id));
  FinishedRecording finished;
  try {
    finished = complete_finalisation(job.plan, job.finalisation.value_or(FinalisationWork{}), check_, job.diagnostics);
  } catch (const Error& error) {
    // Unlike a stop, a failure here may lead to a retry. Just the job is dropped, so pieces_ keeps
    // the names for the next attempt.
    drop_job(id);
    return recording_failure(recording, runtime_text::COMPLETED_NOT_MOVED + error.message(), true, false);
  }
  if (!finished.verified) return finish_unverified(recording, finished, before);
  // The row's detail says what is missing: a partial save names the failure
  // that ended it, and pieces left out of the file are named.
  // Copied: forget() below ends the job.
  const std::optional<QString> given_up = job.given_up;
  // Either part may be missing. With both, the row reads as the partial-save text with its
  // failure, then ". " and the note.
  QStringList detail;
  if (given_up) detail << runtime_text::PARTIAL_SAVE_PREFIX + *given_up;
  if (!finished.note.isEmpty()) detail << finished.note;
  RecordingUpdate update;
  update.status = RecordingStatus::completed;
  update.downloaded_bytes = std::max(before, QFileInfo(finished.written).size());
  update.speed_bytes_per_second = 0;
  update.destination = finished.written;
  if (!detail.isEmpty()) update.error = detail.join(QStringLiteral(". "));
  const LiveRecording done = store_.update_recording(id, update, now());
  set_capture(done.capture_request_id, CaptureStatus::completed);
  forget(id);
  QString message = given_up ? runtime_text::PARTIALLY_SAVED : runtime_text::COMPLETED;
  if (!finished.note.isEmpty()) message += QStringLiteral(". ") + finished.note;
  RuntimeEvent event = recording_event(runtime_event_kind::COMPLETED, message, done);
  if (given_up) event.technical_message = *given_up;
  return {event};
}

// A finished file that could not be verified to hold its pieces was saved, and
// every piece kept: the recording ends in error, not in a retry (that would
// record an ended broadcast again and bury the note), and says what it kept.
RuntimeEvents LiveRuntime::finish_unverified(const LiveRecording& recording, const FinishedRecording& finished,
                                             qint64 before) {
  RecordingUpdate update;
  // An error status with a destination set: the file exists and the user can open it, but it needs
  // a look.
  update.status = RecordingStatus::error;
  update.downloaded_bytes = std::max(before, QFileInfo(finished.written).size());
  update.speed_bytes_per_second = 0;
  update.destination = finished.written;
  update.error = finished.note;
  const LiveRecording done = store_.update_recording(recording.id, update, now());
  set_capture(done.capture_request_id, CaptureStatus::error, std::nullopt, finished.note);
  forget(recording.id);
  return {recording_event(runtime_event_kind::FAILED, finished.note, done, finished.note)};
}

RuntimeEvents LiveRuntime::stop_failed(const LiveRecording& recording, const Job& job, const QString& technical) {
  // Copied because forget() destroys the job that the reference points to.
  const QString destination = job.plan.destination;
  fail_recording(recording, technical);
  forget(recording.id);
  // Read again so the event carries the error status and text just stored, not the state from
  // before the failure.
  const LiveRecording failed = store_.get_recording(recording.id);
  return {recording_event(runtime_event_kind::FAILED, public_stop_failure_message(technical, destination), failed,
                          technical)};
}

RuntimeEvents LiveRuntime::recording_failure(const LiveRecording& recording, const QString& error, bool launched,
                                             bool may_save) {
  const qint64 id = recording.id;
  // An empty value means no failure since the output last grew, so decide_reconnect() starts a new
  // series.
  std::optional<ReconnectSeries> series;
  {
    std::lock_guard guard(maps_lock_);
    if (const auto it = series_.find(id); it != series_.end()) series = it->second;
  }
  const double t = now();
  const ReconnectDecision decision =
      decide_reconnect(series, t, reconnect_window_.load(), recording.attempt_count, launched);
  if (decision.give_up) {
    if (may_save) {
      if (std::optional<RuntimeEvents> saved = save_given_up(recording, error)) return *saved;
    }
    // Reached when saving was not allowed or nothing had been recorded.
    fail_recording(recording, error);
    return {recording_event(runtime_event_kind::FAILED, error, store_.get_recording(id))};
  }
  RecordingUpdate update;
  update.status = RecordingStatus::retry_wait;
  update.error = error;
  update.next_retry_at = t + decision.delay_seconds;
  const LiveRecording waiting_now = store_.update_recording(id, update, t);
  bool has_plan = false;
  {
    std::lock_guard guard(maps_lock_);
    // Stored for a retry but not on giving up, so the old series remains for the saving that may
    // follow.
    series_[id] = decision.series;
    has_plan = pending_.count(id) > 0;
  }
  // The plan is still there after a failed launch or a dropped connection. It is missing when a
  // finalisation failed, because the plan then went with the job and has to be made again.
  if (!has_plan) {
    try {
      RecordingCommandPlan plan = make_plan(waiting_now);
      std::lock_guard guard(maps_lock_);
      pending_[id] = std::move(plan);
    } catch (const Error& planning) {
      fail_recording(waiting_now, planning.message());
      return {recording_event(runtime_event_kind::FAILED, planning.message(), store_.get_recording(id))};
    }
  }
  return {recording_event(runtime_event_kind::RETRY, runtime_text::reconnecting(decision.delay_seconds), waiting_now)};
}

// Reconnecting gave up: every piece recorded so far is finished and saved as
// a partial recording, as a stop would save it. None when nothing was written.
std::optional<RuntimeEvents> LiveRuntime::save_given_up(const LiveRecording& recording, const QString& error) {
  const qint64 id = recording.id;
  std::optional<RecordingCommandPlan> plan;
  {
    std::lock_guard guard(maps_lock_);
    if (const auto it = pending_.find(id); it != pending_.end()) plan = it->second;
  }
  if (!plan) {
    try {
      plan = make_plan(recording);
    } catch (const Error&) {
      return std::nullopt;
    }
  }
  // With nothing written there is nothing to save; the caller then ends the recording in error.
  if (!has_recorded_data(*plan, pieces_of(id))) return std::nullopt;
  Job job;
  job.plan = *plan;
  // Makes finish_completed() report a partial save and name this failure.
  job.given_up = error;
  job.last_sample_at = now();
  {
    // The reconnect series stays: a failure of the saving finds the window
    // closed and ends the recording instead of reconnecting.
    std::lock_guard guard(maps_lock_);
    pending_.erase(id);
    jobs_[id] = std::move(job);
  }
  power_.work_began(id);
  // Passing false means this is not a stop: the recording ends as completed, with the reason in
  // its detail.
  return begin_finishing(recording, jobs_.at(id), false);
}

// ---------------------------------------------------------------- stopping

RuntimeEvents LiveRuntime::stop_recording(qint64 recording_id, bool suppress_follow) {
  // One flag serves for both: a stop that pauses the follow is one the user asked for, any other
  // is worded as a stop at shutdown.
  return stop_one(recording_id, suppress_follow, suppress_follow);
}

RuntimeEvents LiveRuntime::stop_one(qint64 recording_id, bool pause_follow, bool by_user) {
  const LiveRecording recording = store_.get_recording(recording_id);
  if (is_terminal(recording.status)) return {};
  // Without the pause, the next check would find the broadcast still live and could take it up
  // again right after the stop.
  if (pause_follow && recording.follow_id) {
    try {
      store_.pause_follow_after_manual_stop(*recording.follow_id, recording.stream_id, MANUAL_FOLLOW_PAUSE_SECONDS,
                                            now());
    } catch (const NotFound&) {
    }
  }
  const RuntimeEvent stopping_event = recording_event(runtime_event_kind::STOPPING, runtime_text::STOPPING, recording);
  if (const auto it = jobs_.find(recording_id); it != jobs_.end()) {
    Job& job = it->second;
    if (job.stage == Stage::finalize) {
      // Ending ffmpeg now would lose the file it is writing: the stop is only noted.
      job.stop_noted = true;
      return {stopping_event};
    }
    // Set before the process is ended. The stop is merely requested here; poll_job() sees the
    // exit, reads both flags and saves the file, so the final event comes with a later poll.
    job.manual_stop = true;
    job.by_user = by_user;
    if (job.process) job.process->terminate();
    return {stopping_event};
  }

  // Waiting for a slot or a retry: what earlier attempts wrote is still saved.
  std::optional<RecordingCommandPlan> plan;
  {
    std::lock_guard guard(maps_lock_);
    if (const auto it = pending_.find(recording_id); it != pending_.end()) plan = it->second;
    // Taken out at once so that start_pending() cannot launch a recording that is being stopped.
    pending_.erase(recording_id);
  }
  if (!plan) {
    try {
      plan = make_plan(recording);
    } catch (const Error&) {
    }
  }
  // Without a plan the pieces cannot be named, so the stop is then treated like one with nothing
  // recorded.
  if (plan && has_recorded_data(*plan, pieces_of(recording_id))) {
    Job job;
    job.plan = *plan;
    // A job without a recorder, made so that finishing works as after a normal stop. If it needs a
    // process, poll_job() completes it later.
    job.manual_stop = true;
    job.by_user = by_user;
    job.last_sample_at = now();
    {
      std::lock_guard guard(maps_lock_);
      jobs_[recording_id] = std::move(job);
    }
    power_.work_began(recording_id);
    RuntimeEvents events{stopping_event};
    const RuntimeEvents more = begin_finishing(recording, jobs_.at(recording_id), true);
    events.insert(events.end(), more.begin(), more.end());
    return events;
  }
  return stopped_with_nothing_saved(recording_id, by_user);
}

// Nothing was written: the stop says so instead of claiming a saved file.
RuntimeEvents LiveRuntime::stopped_with_nothing_saved(qint64 recording_id, bool by_user) {
  const QString text = by_user ? runtime_text::STOPPED_BY_USER : runtime_text::STOPPED_AT_SHUTDOWN;
  RecordingUpdate update;
  update.status = RecordingStatus::stopped;
  update.speed_bytes_per_second = 0;
  update.error = text;
  const LiveRecording done = store_.update_recording(recording_id, update, now());
  set_capture(done.capture_request_id, CaptureStatus::cancelled, std::nullopt, text);
  forget(recording_id);
  return {recording_event(runtime_event_kind::STOPPED, runtime_text::STOPPED, done)};
}

RuntimeEvents LiveRuntime::stop_all() {
  RuntimeEvents events;
  auto add = [&](const RuntimeEvents& more) { events.insert(events.end(), more.begin(), more.end()); };
  // Running jobs are asked first, then the waiting ones. A waiting recording with data becomes a
  // job through stop_one(), so the wait below covers its finishing too.
  for (qint64 id : active_recording_ids()) {
    try {
      add(stop_one(id, false, false));
    } catch (const NotFound&) {
      forget(id);
    }
  }
  for (qint64 id : pending_recording_ids()) {
    try {
      add(stop_one(id, false, false));
    } catch (const NotFound&) {
      forget(id);
    }
  }
  // Measured on the monotonic clock, so a change of the system time neither shortens nor stretches
  // the wait.
  const double deadline = clock_->monotonic() + config_.shutdown_wait_seconds;
  // Nobody sets this flag, so waiting on it is a plain pause between two polls.
  EventFlag never;
  while (active_count() > 0 && clock_->monotonic() < deadline) {
    add(poll_jobs());
    // Spares the last pause once everything has finished.
    if (active_count() == 0) break;
    clock_->wait(never, config_.shutdown_poll_seconds);
  }
  for (qint64 id : active_recording_ids()) {
    Job& job = jobs_.at(id);
    if (job.process) job.process->terminate();
    if (job.finalisation) abandon_finalisation(*job.finalisation);
    // Every piece stays where it is, and the next start finishes them.
    RecordingUpdate update;
    // Together with the text below, this is the exact pair start() looks for to finish the
    // recording instead of resuming it.
    update.status = RecordingStatus::interrupted;
    update.speed_bytes_per_second = 0;
    update.error = runtime_text::SHUTDOWN_TIMEOUT;
    try {
      store_.update_recording(id, update, now());
    } catch (const NotFound&) {
    }
    forget(id);
    events.push_back(shutdown_timeout_event(id));
  }
  return events;
}

RuntimeEvents LiveRuntime::remove_follow(qint64 follow_id, bool* deleted) {
  // Called for its NotFound: an unknown follow is refused before any recording is stopped.
  store_.get_follow(follow_id);
  RuntimeEvents events;
  for (const LiveRecording& recording : store_.list_recordings(std::nullopt, true)) {
    // A recording without a follow holds an empty optional, which equals no id and is skipped.
    if (recording.follow_id != follow_id) continue;
    // The user's decision, saved like any user stop; a pause would go with
    // the follow, so none is set.
    const RuntimeEvents more = stop_one(recording.id, false, true);
    events.insert(events.end(), more.begin(), more.end());
  }
  // Follows the stops, which still read the follow's recordings. A job carries its own plan with
  // folder and format, so its saving does not depend on the follow.
  const bool gone = store_.delete_follow(follow_id);
  if (deleted) *deleted = gone;
  return events;
}

// ---------------------------------------------------------------- helpers

RecordingCommandPlan LiveRuntime::make_plan(const LiveRecording& recording,
                                            const std::optional<QString>& working_folder) {
  const LiveChannel channel = store_.get_channel(recording.channel_id);
  const Owner owner = owner_of(recording);
  RecordingPlanOptions options;
  options.stream_id = recording.stream_id;
  options.title = recording.title;
  options.yt_dlp_path = config_.yt_dlp_path;
  options.streamlink_path = config_.streamlink_path;
  options.streamlink_command_prefix = config_.streamlink_command_prefix;
  options.ffmpeg_path = config_.ffmpeg_path;
  {
    std::lock_guard guard(maps_lock_);
    // A given working_folder wins over the current setting; adopt_working_files() uses that to
    // plan for the previous folder.
    options.temporary_directory = working_folder ? working_folder : temporary_directory_;
  }
  options.existing_destination = recording.destination;
  // Follows and captures carry the same recording choices.
  auto take_choices = [&](const auto& owner_record, const QString& url) {
    options.url = url;
    options.output_directory = owner_record.output_directory;
    options.quality = owner_record.preferred_quality;
    options.mode = owner_record.recording_mode;
    options.video_container = owner_record.video_container;
    options.audio_format = owner_record.audio_format;
  };
  // A follow takes precedence over a capture. Without either, the stored destination must serve:
  // "/rec/show.mp4" gives the folder "/rec" and the container "mp4", while quality and mode keep
  // their defaults.
  if (owner.follow) {
    take_choices(*owner.follow, channel.canonical_url);
  } else if (owner.capture) {
    take_choices(*owner.capture, owner.capture->requested_url);
  } else if (recording.destination) {
    // The owner is gone; the recording keeps its file name and format.
    options.url = channel.canonical_url;
    options.output_directory = folder_of(*recording.destination);
    options.video_container = QFileInfo(*recording.destination).suffix();
  } else {
    // Neither an owner nor a destination from an earlier launch: there is no folder to record
    // into.
    throw InvalidArgument(QStringLiteral("Live recording has no owner"));
  }
  return build_recording_plan(adapter_for(channel), channel, options);
}

LiveRuntime::Owner LiveRuntime::owner_of(const LiveRecording& recording) {
  Owner owner;
  // A deleted owner is no error here. Its member stays empty and the caller decides what to do
  // without it.
  try {
    if (recording.follow_id) owner.follow = store_.get_follow(*recording.follow_id);
    if (recording.capture_request_id) owner.capture = store_.get_capture_request(*recording.capture_request_id);
  } catch (const NotFound&) {
  }
  return owner;
}

void LiveRuntime::set_capture(const std::optional<qint64>& capture_id, CaptureStatus status,
                              const std::optional<QString>& stream_id, const std::optional<QString>& error) {
  // Recordings made for a follow carry no capture id, so callers can pass theirs without checking.
  // A capture deleted meanwhile is ignored as well.
  if (!capture_id) return;
  try {
    store_.update_capture_request(*capture_id, status, stream_id, error, now());
  } catch (const NotFound&) {
  }
}

// Ends the row, its capture and the waiting bookkeeping but leaves jobs_ alone: a caller with a
// job must drop it before or call forget() afterwards.
void LiveRuntime::fail_recording(const LiveRecording& recording, const QString& error) {
  RecordingUpdate update;
  update.status = RecordingStatus::error;
  update.speed_bytes_per_second = 0;
  update.error = error;
  store_.update_recording(recording.id, update, now());
  set_capture(recording.capture_request_id, CaptureStatus::error, std::nullopt, error);
  std::lock_guard guard(maps_lock_);
  pending_.erase(recording.id);
  series_.erase(recording.id);
  // The files stay in the working folder; only the bookkeeping goes.
  pieces_.erase(recording.id);
}

// Ends the job alone; pieces, series and a waiting plan stay, which is what a retry needs. Calling
// it for an id without a job does nothing, so power holds are not given back twice.
void LiveRuntime::drop_job(qint64 recording_id) {
  std::optional<Job> gone;
  {
    std::lock_guard guard(maps_lock_);
    const auto it = jobs_.find(recording_id);
    if (it == jobs_.end()) return;
    // Moved out under the lock and destroyed after it, so other threads asking for counts or rows
    // are not held up.
    gone = std::move(it->second);
    jobs_.erase(it);
  }
  const bool finalising = gone->stage == Stage::finalize;
  // Ending a process may wait for its reader thread: never under the lock.
  gone.reset();
  if (finalising) power_.finalisation_ended(recording_id);
  power_.work_ended(recording_id);
}

// For a recording that is over: besides the job, everything kept for a further attempt goes. The
// files on disk are not touched.
void LiveRuntime::forget(qint64 recording_id) {
  drop_job(recording_id);
  std::lock_guard guard(maps_lock_);
  pending_.erase(recording_id);
  series_.erase(recording_id);
  pieces_.erase(recording_id);
}

// ---------------------------------------------------------------- rows

std::vector<QVariantMap> LiveRuntime::snapshot_rows() {
  std::vector<QVariantMap> rows;
  std::map<qint64, LiveChannel> channels;
  for (const LiveChannel& channel : store_.list_channels()) channels[channel.id] = channel;
  const std::vector<LiveRecording> recordings = store_.list_recordings();
  std::map<qint64, QString> active_folders;
  std::map<qint64, QString> pending_folders;
  {
    // The folders are copied under the lock and the rows built without it, so building a long list
    // does not block the recording work.
    std::lock_guard guard(maps_lock_);
    for (const auto& [id, job] : jobs_) active_folders[id] = folder_of(job.plan.working_destination);
    for (const auto& [id, plan] : pending_) pending_folders[id] = folder_of(plan.working_destination);
  }
  auto platform_name = [&](const LiveChannel& channel) {
    try {
      QString name = registry_.get(channel.platform).display_name;
      // Works on a copy of the name: a display name like "Kick Live" would be shown as "Kick".
      return name.replace(QStringLiteral(" Live"), QString());
    } catch (const Error&) {
      // A row with a platform id the registry does not know is still listed, under the raw id.
      return channel.platform;
    }
  };
  auto shown_recording = [&](auto owns, const std::optional<QString>& stream_id, qint64 channel_id) {
    const LiveRecording* shown = nullptr;
    for (const LiveRecording& recording : recordings) {
      if (owns(recording)) shown = &recording;  // ordered by id: the newest wins
    }
    // No recording belongs to this owner, but another follow or capture may have had the same
    // stream recorded; that recording is shown then, again the newest.
    if (!shown && stream_id) {
      for (const LiveRecording& recording : recordings) {
        if (recording.channel_id == channel_id && recording.stream_id == *stream_id) shown = &recording;
      }
    }
    return shown;
  };
  auto fill = [&](QVariantMap& row, const LiveChannel& channel, const LiveRecording* recording,
                  const std::optional<QString>& owner_error, const QString& owner_folder) {
    const QString channel_name = channel.display_name.value_or(QString()).trimmed();
    row[QStringLiteral("platform")] = platform_name(channel);
    row[QStringLiteral("channel")] = channel_name.isEmpty() ? channel.channel_key : channel_name;
    row[QStringLiteral("channel_url")] = channel.canonical_url;
    QString title = recording && recording->title ? *recording->title : QString();
    // A title falls back from the recording's own to the channel's name and last to its key, so a
    // row has something to show even before a first recording.
    if (title.trimmed().isEmpty()) title = channel_name.isEmpty() ? channel.channel_key : channel_name;
    row[QStringLiteral("title")] = title;
    row[QStringLiteral("downloaded_bytes")] = recording ? recording->downloaded_bytes : qint64(0);
    // An empty value means the speed is unknown, which differs from a stored 0 for a recording
    // that has ended.
    row[QStringLiteral("speed_bytes_per_second")] =
        recording && recording->speed_bytes_per_second ? QVariant(*recording->speed_bytes_per_second) : QVariant();
    const bool active = recording && active_folders.count(recording->id) > 0;
    row[QStringLiteral("activity")] = active;
    row[QStringLiteral("active")] = active;
    // Once there is a recording, its text counts even when empty; the owner's last error is shown
    // only without one.
    row[QStringLiteral("detail")] =
        recording ? recording->last_error.value_or(QString()) : owner_error.value_or(QString());
    row[QStringLiteral("recording_id")] = recording ? QVariant(recording->id) : QVariant();
    row[QStringLiteral("destination")] = recording ? recording->destination.value_or(QString()) : QString();
    // Points to where the files are now: the working folder while recording or waiting, the
    // destination's folder afterwards, and the owner's output folder when there is no recording or
    // it has no destination.
    QString folder = owner_folder;
    if (recording) {
      if (active) {
        folder = active_folders[recording->id];
      } else if (pending_folders.count(recording->id)) {
        folder = pending_folders[recording->id];
      } else if (recording->destination) {
        folder = folder_of(*recording->destination);
      }
    }
    row[QStringLiteral("folder_path")] = folder;
    // Replaces the owner's status, so callers have to set that one before calling fill().
    if (recording) row[QStringLiteral("status")] = to_text(recording->status);
  };
  for (const LiveFollow& follow : store_.list_follows()) {
    const auto channel = channels.find(follow.channel_id);
    // An owner whose channel is not in the list is left out, since the row could not be named.
    if (channel == channels.end()) continue;
    const LiveRecording* recording = shown_recording([&](const LiveRecording& r) { return r.follow_id == follow.id; },
                                                     follow.active_stream_id, follow.channel_id);
    QVariantMap row;
    // The prefix keeps row ids apart: follow 1 and capture 1 become "follow:1" and "capture:1".
    row[QStringLiteral("id")] = QStringLiteral("follow:%1").arg(follow.id);
    // An offline follow is shown as waiting for its channel to go live. The text stands if fill()
    // finds no recording.
    row[QStringLiteral("status")] =
        follow.status == FollowStatus::offline ? QStringLiteral("waiting_live") : to_text(follow.status);
    fill(row, channel->second, recording, follow.last_error, follow.output_directory);
    row[QStringLiteral("source")] = QStringLiteral("follow");
    row[QStringLiteral("follow_id")] = follow.id;
    row[QStringLiteral("capture_request_id")] = QVariant();
    row[QStringLiteral("quality")] = follow.preferred_quality;
    row[QStringLiteral("recording_mode")] = to_text(follow.recording_mode);
    row[QStringLiteral("enabled")] = follow.enabled;
    rows.push_back(row);
  }
  for (const LiveCaptureRequest& capture : store_.list_capture_requests()) {
    const auto channel = channels.find(capture.channel_id);
    if (channel == channels.end()) continue;
    // May find the same recording as a follow's row when a capture joined it; both rows then show
    // its progress.
    const LiveRecording* recording =
        shown_recording([&](const LiveRecording& r) { return r.capture_request_id == capture.id; }, capture.stream_id,
                        capture.channel_id);
    QVariantMap row;
    row[QStringLiteral("id")] = QStringLiteral("capture:%1").arg(capture.id);
    row[QStringLiteral("status")] = to_text(capture.status);
    fill(row, channel->second, recording, capture.last_error, capture.output_directory);
    row[QStringLiteral("source")] = QStringLiteral("one_shot");
    row[QStringLiteral("follow_id")] = QVariant();
    row[QStringLiteral("capture_request_id")] = capture.id;
    row[QStringLiteral("quality")] = capture.preferred_quality;
    row[QStringLiteral("recording_mode")] = to_text(capture.recording_mode);
    // A capture has no switch of its own; the fixed value gives both kinds of row the same keys.
    row[QStringLiteral("enabled")] = true;
    rows.push_back(row);
  }
  return rows;
}

}  // namespace velmora
