/*
 * Watches Twitch subscriptions and records their broadcasts. A monitor thread polls the channels,
 * and a broadcast that can be claimed in the store gets a worker thread, which records it,
 * finalises its files and settles the stored state. Two helper threads accompany the worker, one
 * restarting an attempt that brings no data and one measuring file growth. The maps of running
 * recordings, flags, threads and displayed states are shared under lock_, while the store keeps
 * what must outlast the process. Stopping and discarding just set flags that the worker acts on.
 * Finished workers hand over their thread objects to be joined elsewhere.
 */
#include "live/twitch_service.h"

#include <QFileInfo>
#include <chrono>

#include "base/errors.h"
#include "base/text.h"
#include "live/twitch_finaliser.h"

namespace velmora {
namespace {

const QString ENDED_BY_STREAMER = QStringLiteral("Stream vom Streamer beendet");
const QString DISCARDED = QStringLiteral("Vom Benutzer zwangsweise verworfen.");
const QString RECORDING = QStringLiteral("Aufnahme läuft");

// Taken from a steady clock, so a change of the system time does not disturb deadlines or speeds.
// Just the difference between two readings has a meaning.
double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::chrono::milliseconds millis(double seconds) {
  return std::chrono::milliseconds(static_cast<qint64>(seconds * 1000));
}

// Builds an event from the subscription as it is now, so quality, folder and formats follow the
// current settings and not those at the time of an earlier poll.
LiveStreamEvent event_of(const TwitchSubscription& subscription, const QString& stream_id,
                         std::optional<QString> title = std::nullopt) {
  LiveStreamEvent event;
  event.subscription_id = subscription.id;
  event.channel_url = subscription.channel_url;
  event.stream_id = stream_id;
  event.preferred_quality = subscription.preferred_quality;
  event.output_directory = subscription.output_directory;
  event.title = std::move(title);
  event.recording_mode = subscription.recording_mode;
  event.video_container = subscription.video_container;
  event.audio_format = subscription.audio_format;
  return event;
}

// States after which a one-shot subscription is done. A session in "retry_wait" is not among them
// and keeps its subscription enabled.
bool session_ended(const QString& state) {
  return state == u"error" || state == u"finished" || state == u"stopped";
}

}  // namespace

// Speeds are weighted 72 to 28 towards the previous value: 1000 followed by 2000 gives 720 + 560 =
// 1280. The first reading, or one after zero, is taken as it is so that the display does not climb
// slowly from nothing.
SmoothedSpeed smooth_twitch_speed(std::optional<double> previous, std::optional<double> last_positive_at,
                                  std::optional<double> raw, double now) {
  if (raw && *raw > 0) {
    const double speed = !previous || *previous == 0 ? *raw : 0.72 * *previous + 0.28 * *raw;
    return {speed, now};
  }
  // Short gaps keep the old speed. With the last positive reading at 100, a gap at 112 still shows
  // it, while at 116 the 15 seconds are over and the speed becomes unknown.
  if (last_positive_at && now - *last_positive_at <= 15.0) return {previous, last_positive_at};
  return {std::nullopt, last_positive_at};
}

// What one recording run shares between the worker and its two helper threads. It lives on the
// worker's stack, so both helpers must be joined before run_worker leaves.
struct TwitchLiveService::Attempt {
  LiveStreamEvent event;
  TwitchRecordingSession session;
  QString folder;
  // Shared with stop_flags_, through which the user's stop request arrives.
  std::shared_ptr<EventFlag> stop;
  // Set by the watchdog to end this run without it counting as a stop by the user.
  EventFlag abort;
  // Tells both helper threads to finish.
  EventFlag ended;
  // Sizes of the broadcast's files before this run, so that watch_files counts growth and not what
  // was already there.
  std::map<QString, qint64> baseline;
  // Byte count reached by earlier attempts; this run's growth is added to it.
  qint64 starting_bytes = 0;
};

TwitchLiveService::TwitchLiveService(Parts parts) : p_(std::move(parts)) {
  // Built from the members of p_ and not from the parameter, which has been moved from by now.
  monitor_ = std::make_unique<TwitchMonitor>(p_.store, p_.probe);
}

// The monitor ends first so that it starts no more workers. The worker threads are moved out under
// the lock but joined outside it, because a worker needs lock_ for its own clean-up. Such a worker
// no longer finds itself in threads_ and skips the hand-over; those that had already handed over
// are joined by the last call.
TwitchLiveService::~TwitchLiveService() {
  stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard guard(lock_);
    for (auto& [id, flag] : stop_flags_) flag->set();
    for (auto& [id, thread] : threads_) threads.push_back(std::move(thread));
    threads_.clear();
  }
  for (std::thread& thread : threads) {
    if (thread.joinable()) thread.join();
  }
  join_finished_threads();
}

// An absent value leaves its setting alone, and a limit below 1 byte is raised to 1.
// apply_progress reads the limit under the same lock, so a change also applies to recordings under
// way.
void TwitchLiveService::configure(std::optional<bool> size_warning_enabled, std::optional<qint64> size_warning_bytes,
                                  std::optional<bool> prevent_sleep, std::optional<bool> block_shutdown) {
  {
    std::lock_guard guard(lock_);
    if (size_warning_enabled) p_.size_warning_enabled = *size_warning_enabled;
    if (size_warning_bytes) p_.size_warning_bytes = std::max<qint64>(1, *size_warning_bytes);
  }
  if (p_.lifecycle) p_.lifecycle->configure(prevent_sleep, block_shutdown);
}

// ---------------------------------------------------------------- monitor

void TwitchLiveService::start() {
  std::lock_guard guard(monitor_lock_);
  if (monitor_thread_.joinable()) {
    // With the monitor running there is nothing to do. A thread that was told to stop is joined
    // before the flag is cleared, since clearing it first could let the old loop carry on next to
    // the new one.
    if (!monitor_stop_.is_set()) return;
    monitor_thread_.join();
  }
  monitor_stop_.clear();
  // Done before the thread starts, because the first thing the loop does is look for sessions in
  // the state "interrupted".
  p_.store.recover_interrupted_recordings();
  monitor_thread_ = std::thread([this] { monitor_loop(); });
}

// Waits for the poll in progress to end, so it must not be called on the monitor thread itself.
// Recordings that already have a worker go on.
void TwitchLiveService::stop() {
  std::lock_guard guard(monitor_lock_);
  monitor_stop_.set();
  if (monitor_thread_.joinable()) monitor_thread_.join();
}

bool TwitchLiveService::monitor_running() const {
  return !monitor_stop_.is_set() && monitor_thread_.joinable();
}

// Recovery and each poll have their own try block: a failure is logged and the loop continues,
// whereas an exception leaving the thread would end the program. The pause waits on the stop flag,
// so stop does not have to sit out the full interval.
void TwitchLiveService::monitor_loop() {
  try {
    finish_recovered_recordings();
  } catch (const std::exception& error) {
    log(QStringLiteral("Twitch-Überwachung: ") + error_message(error));
  }
  while (!monitor_stop_.is_set()) {
    try {
      poll_once();
    } catch (const std::exception& error) {
      log(QStringLiteral("Twitch-Überwachung: ") + error_message(error));
    }
    // Workers cannot join themselves, so their finished threads are collected here once per round.
    join_finished_threads();
    monitor_stop_.wait(millis(p_.poll_wait_seconds));
  }
}

// A recording an earlier run left behind: a subscription that is still
// polled is checked at once (live goes on, offline is finished); one that is
// no longer polled only gets its files finished.
void TwitchLiveService::finish_recovered_recordings() {
  for (const TwitchSubscription& subscription : p_.store.list()) {
    // Checked between subscriptions, so a shutdown does not wait for the whole list to be probed
    // and finalised.
    if (monitor_stop_.is_set()) return;
    const auto session = p_.store.latest_recording(subscription.id);
    if (!session || session->state != u"interrupted") continue;
    if (subscription.enabled && subscription.record_automatically) {
      probe_now(subscription.id);
    } else {
      finish_leftover(subscription);
    }
  }
}

// New broadcasts come first. resume_due then claims live subscriptions that have no worker, such
// as one whose attempt failed, and skips those just started because they are already in running_.
void TwitchLiveService::poll_once() {
  for (const LiveStreamEvent& event : monitor_->poll_due()) handle_new_broadcast(event);
  resume_due(std::nullopt);
  changed();
}

// Probes on the calling thread. No event does not by itself mean offline, so the stored status
// decides whether leftover files are finished. The resume step covers a channel that is live
// without being reported as new.
std::optional<LiveStreamEvent> TwitchLiveService::probe_now(qint64 subscription_id) {
  const std::optional<LiveStreamEvent> event = monitor_->poll_subscription(subscription_id, std::nullopt, true);
  if (event) {
    handle_new_broadcast(*event);
  } else if (const TwitchSubscription subscription = p_.store.get(subscription_id); subscription.status == u"offline") {
    finish_leftover(subscription);
  }
  resume_due(subscription_id);
  changed();
  return event;
}

// The log entry and the notification come before the check for automatic recording, so a channel
// that is merely watched is announced as well.
void TwitchLiveService::handle_new_broadcast(const LiveStreamEvent& event) {
  log(QStringLiteral("Twitch live erkannt: ") + event.channel_url +
      (event.title ? QStringLiteral(" – ") + *event.title : QString()));
  if (p_.notify) p_.notify(QStringLiteral("Twitch live"), event.title.value_or(event.channel_url));
  const TwitchSubscription subscription = p_.store.get(event.subscription_id);
  if (!subscription.record_automatically) {
    log(QStringLiteral("Automatische Aufnahme ist für diesen Kanal deaktiviert."));
    return;
  }
  // The store may refuse the claim, and then no worker is started.
  if (const auto session = p_.store.claim_recording_start(event)) start_recording(event, *session);
}

// With an id, just that subscription is looked at, and it is fetched whatever its settings are.
// This is why enabled is tested again below.
void TwitchLiveService::resume_due(std::optional<qint64> only) {
  std::vector<TwitchSubscription> subscriptions;
  if (only) {
    subscriptions.push_back(p_.store.get(*only));
  } else {
    subscriptions = p_.store.list(true);
  }
  for (const TwitchSubscription& subscription : subscriptions) {
    if (!subscription.enabled || !subscription.record_automatically || subscription.status != u"live" ||
        !subscription.active_stream_id) {
      continue;
    }
    {
      std::lock_guard guard(lock_);
      // Keeps a subscription with a worker from being claimed again. start_recording repeats the
      // test under the lock, since things can change between the two.
      if (running_.count(subscription.id)) continue;
    }
    const LiveStreamEvent event = event_of(subscription, *subscription.active_stream_id);
    if (const auto session = p_.store.claim_recording_start(event)) start_recording(event, *session);
  }
}

// ---------------------------------------------------------------- user actions

bool TwitchLiveService::stop_recording(qint64 subscription_id) {
  {
    std::lock_guard guard(lock_);
    if (!running_.count(subscription_id)) return false;
    // running_ and stop_flags_ are filled and emptied together under lock_, so at() finds a flag
    // for an id that passed the test above.
    stop_flags_.at(subscription_id)->set();
  }
  // set_state takes lock_ itself, so the lock above is released first.
  set_state(subscription_id, QStringLiteral("stopping"), QStringLiteral("Aufnahme wird gestoppt und finalisiert"));
  changed();
  return true;
}

// Ends the recording without finalising it. The clean-up in run_worker then removes the whole
// subscription from the store, not just the session. That also happens when the request comes
// after record_attempt has made its check, because the mark stays until the clean-up reads it.
bool TwitchLiveService::force_discard(qint64 subscription_id) {
  {
    std::lock_guard guard(lock_);
    if (!running_.count(subscription_id)) return false;
    // Marked before the flag is set, so a worker woken by the flag already finds the discard
    // request.
    discarded_.insert(subscription_id);
    stop_flags_.at(subscription_id)->set();
  }
  set_state(subscription_id, QStringLiteral("discarding"),
            QStringLiteral("Zwangsabbruch – Teil-Datei wird nicht finalisiert"));
  changed();
  return true;
}

bool TwitchLiveService::force_discard_requested(qint64 subscription_id) const {
  std::lock_guard guard(lock_);
  return discarded_.count(subscription_id) > 0;
}

// Gives an empty string for a subscription without an in-memory state.
QString TwitchLiveService::recording_status(qint64 subscription_id) const {
  std::lock_guard guard(lock_);
  const auto it = states_.find(subscription_id);
  return it == states_.end() ? QString() : it->second.state;
}

// The test and the removal happen under one lock. start_recording looks the subscription up again
// under that lock, so a worker cannot start for it in between or afterwards. "retry_wait" does not
// count as busy, and such a subscription can be removed.
bool TwitchLiveService::remove_unless_busy(qint64 subscription_id) {
  static const std::set<QString> busy{QStringLiteral("discarding"), QStringLiteral("finalizing"),
                                      QStringLiteral("recording"), QStringLiteral("starting"),
                                      QStringLiteral("stopping")};
  std::lock_guard guard(lock_);
  if (const auto it = states_.find(subscription_id); it != states_.end() && busy.count(it->second.state)) {
    return false;
  }
  p_.store.remove(subscription_id);
  states_.erase(subscription_id);
  return true;
}

std::optional<LiveRecordingState> TwitchLiveService::state_of(qint64 subscription_id) const {
  std::lock_guard guard(lock_);
  const auto it = states_.find(subscription_id);
  if (it == states_.end()) return std::nullopt;
  return it->second;
}

// A worker leaves threads_ before it settles the store, so false can be returned while the last
// one is still finishing that step.
bool TwitchLiveService::has_recording_threads() const {
  std::lock_guard guard(lock_);
  return !threads_.empty();
}

// The monitor ends first so that it cannot start another recording while the running ones are
// being stopped. Workers still busy at the deadline are not cut off; the destructor joins them.
void TwitchLiveService::stop_and_finalize(double timeout_seconds) {
  stop();
  std::vector<qint64> running;
  {
    std::lock_guard guard(lock_);
    running.assign(running_.begin(), running_.end());
  }
  for (qint64 id : running) stop_recording(id);
  const double deadline = monotonic_seconds() + timeout_seconds;
  for (;;) {
    std::shared_ptr<EventFlag> done;
    {
      std::lock_guard guard(lock_);
      if (thread_done_.empty()) break;
      // Takes whichever flag is first in the map. The shared pointer keeps it valid after the
      // worker has erased its entry.
      done = thread_done_.begin()->second;
    }
    const double left = deadline - monotonic_seconds();
    if (left <= 0) break;
    // Waits in slices of at most one second and then looks at the map again. With 0.3 seconds
    // left, the wait is 300 ms.
    done->wait(millis(std::min(1.0, left)));
  }
  join_finished_threads();
}

// ---------------------------------------------------------------- recording

void TwitchLiveService::start_recording(const LiveStreamEvent& event, const TwitchRecordingSession& session) {
  {
    std::lock_guard guard(lock_);
    // The claim was made without this lock, and both the monitor and probe_now can arrive here for
    // one subscription. The first to enter running_ gets the worker.
    if (running_.count(event.subscription_id)) return;
    // Removed since the claim: nothing is recorded for it any more.
    try {
      p_.store.get(event.subscription_id);
    } catch (const NotFound&) {
      return;
    }
    running_.insert(event.subscription_id);
    stop_flags_[event.subscription_id] = std::make_shared<EventFlag>();
    thread_done_[event.subscription_id] = std::make_shared<EventFlag>();
    LiveRecordingState& state = states_[event.subscription_id];
    // A retry of the same session keeps its byte count, speed and size-warning mark, so the
    // display goes on where it was and the warning is not repeated. A different session starts
    // from an empty state.
    if (state.recording_id != session.id) state = LiveRecordingState{};
    state.subscription_id = event.subscription_id;
    state.channel_url = event.channel_url;
    state.quality = event.preferred_quality;
    state.state = QStringLiteral("starting");
    state.detail = QStringLiteral("Live-Aufnahme wird gestartet …");
    state.title = event.title ? event.title : session.title;
    state.recording_id = session.id;
    state.stream_id = event.stream_id;
    // Inserted under the lock the worker's clean-up takes, so the worker
    // always finds its own thread.
    threads_[event.subscription_id] = std::thread([this, event, session] { run_worker(event, session); });
  }
  changed();
}

// Takes copies, because the thread outlives the caller's objects. It records first, then joins the
// helpers, clears the shared maps in one locked step, and settles the store last. Failures of the
// recording are caught here and turned into a retry.
void TwitchLiveService::run_worker(LiveStreamEvent event, TwitchRecordingSession session) {
  const qint64 id = event.subscription_id;
  Attempt attempt;
  attempt.session = session;
  {
    std::lock_guard guard(lock_);
    attempt.stop = stop_flags_.at(id);
    const LiveRecordingState& state = states_.at(id);
    // The in-memory count wins when there is one. After a program restart it is 0, and a stored
    // count of 5000000 becomes the starting point instead.
    attempt.starting_bytes = state.downloaded_bytes > 0 ? state.downloaded_bytes : session.downloaded_bytes;
  }
  std::thread watchdog;
  std::thread file_progress;
  try {
    const TwitchSubscription subscription = p_.store.get(id);
    // Read again from the store, so settings changed since the claim apply to this attempt.
    event = event_of(subscription, event.stream_id, event.title);
    attempt.event = event;
    attempt.folder = subscription.output_directory;
    for (const QString& piece : broadcast_pieces(attempt.folder, event.stream_id, QStringLiteral(".finalizing."))) {
      attempt.baseline[piece] = QFileInfo(piece).size();
    }
    // Both helpers read the event, folder and baseline without a lock, so these must be complete
    // before the threads start.
    watchdog = std::thread([this, &attempt] { watch_for_data(attempt); });
    file_progress = std::thread([this, &attempt] { watch_files(attempt); });
    record_attempt(attempt);
  } catch (const std::exception& error) {
    // A discard wins over the error that ended the run: the session is stored as stopped and no
    // retry is planned.
    const bool discarded = force_discard_requested(id);
    if (discarded) {
      try {
        p_.store.set_recording_state(session.id, QStringLiteral("stopped"), std::nullopt, DISCARDED, true);
      } catch (const NotFound&) {
      }
      log(QStringLiteral("Twitch-Aufnahme zwangsweise verworfen: ") + event.channel_url);
    } else {
      QString message = error_message(error).trimmed();
      if (message.isEmpty()) message = error_kind_name(error);
      try {
        // If the retry cannot be stored, the message below still reaches the display and the log.
        p_.store.schedule_recording_retry(session.id, message);
      } catch (const std::exception&) {
      }
      set_state(id, QStringLiteral("retry_wait"), message);
      log(QStringLiteral("Twitch-Aufnahme fehlgeschlagen: ") + event.channel_url + QStringLiteral(" – ") + message);
    }
  }
  // Needed for the path where record_attempt threw before it set the flag itself. Without it,
  // joining the file watcher would not return.
  attempt.ended.set();
  if (watchdog.joinable()) watchdog.join();
  if (file_progress.joinable()) file_progress.join();

  bool discarded = false;
  std::shared_ptr<EventFlag> done;
  {
    std::lock_guard guard(lock_);
    discarded = discarded_.erase(id) > 0;
    running_.erase(id);
    stop_flags_.erase(id);
    if (auto it = threads_.find(id); it != threads_.end()) {
      // The thread is still running this code and cannot join itself, so it passes its handle on
      // to join_finished_threads.
      finished_threads_.push_back(std::move(it->second));
      threads_.erase(it);
    }
    if (auto it = thread_done_.find(id); it != thread_done_.end()) {
      done = it->second;
      thread_done_.erase(it);
    }
  }
  try {
    // A discarded recording takes its subscription with it. Otherwise a one-shot subscription is
    // turned off once its session has ended, while one waiting for a retry stays enabled so that
    // resume_due can pick it up.
    if (discarded) {
      p_.store.remove(id);
      std::lock_guard guard(lock_);
      states_.erase(id);
    } else {
      const TwitchSubscription subscription = p_.store.get(id);
      const auto latest = p_.store.latest_recording(id, event.stream_id);
      if (!subscription.persistent_follow && latest && session_ended(latest->state)) {
        disable_one_shot(id);
        std::lock_guard guard(lock_);
        states_.erase(id);
      }
    }
  } catch (const NotFound&) {
  } catch (const std::exception& error) {
    log(QStringLiteral("Twitch-Aufnahme: ") + error_message(error));
  }
  // Set after the store is settled, and wakes a waiting stop_and_finalize.
  if (done) done->set();
  changed();
}

// Steps 4 to 9 of one attempt; failures go to the caller.
void TwitchLiveService::record_attempt(Attempt& attempt) {
  // Once the recorder returns, the outcome is tested in this order: discarded, stopped by the
  // user, exit code 0, another exit code. The user's requests come first because a process ended
  // on request also returns a code, which would otherwise be read as the end of the stream or as a
  // failure.
  const qint64 id = attempt.event.subscription_id;
  const qint64 session_id = attempt.session.id;
  const LiveStreamEvent& event = attempt.event;
  p_.store.set_recording_state(session_id, QStringLiteral("recording"));
  set_state(id, QStringLiteral("recording"), RECORDING);
  changed();

  // Invalid settings throw here and end up as a planned retry in run_worker.
  const TwitchRecordingRequest request =
      make_twitch_recording_request(event.channel_url, event.preferred_quality, attempt.folder, event.video_container,
                                    event.recording_mode, event.audio_format);
  TwitchRecordingResult result;
  // The begin call is matched by one end call on both ways out, with or without an exception.
  if (p_.lifecycle) p_.lifecycle->begin_recording();
  try {
    result = p_.recorder.record(
        request, [this, &attempt](const QString& line) { handle_line(attempt, line); }, *attempt.stop, attempt.abort);
  } catch (...) {
    if (p_.lifecycle) p_.lifecycle->end_recording();
    throw;
  }
  if (p_.lifecycle) p_.lifecycle->end_recording();
  // Ends the helpers before finalising starts. The file watcher would otherwise go on measuring
  // files and set the detail text back to the recording message.
  attempt.ended.set();

  // A path that is not on disk is dropped, so the steps below get an existing file or none.
  const std::optional<QString> file =
      result.destination && QFileInfo(*result.destination).isFile() ? result.destination : std::nullopt;
  // Has to precede the stop test, since a discard sets the stop flag too.
  if (force_discard_requested(id)) {
    p_.store.set_recording_state(session_id, QStringLiteral("stopped"), std::nullopt, DISCARDED, true);
    return;
  }
  if (attempt.stop->is_set()) {
    set_state(id, QStringLiteral("finalizing"), QStringLiteral("Aufnahme wird finalisiert"));
    changed();
    // Earlier attempts at this broadcast may have left files of their own, so the folder is
    // searched instead of taking just this run's file.
    const std::optional<QString> destination = finalize_all_pieces(event, attempt.folder, file);
    p_.store.set_recording_state(session_id, QStringLiteral("stopped"), destination, std::nullopt, true);
    set_state(id, QStringLiteral("stopped"), QStringLiteral("Aufnahme bis zum Stopp gesichert"), destination);
    return;
  }
  auto ended_by_streamer = [&](const std::optional<QString>& destination) {
    p_.store.set_recording_state(session_id, QStringLiteral("finished"), destination, ENDED_BY_STREAMER);
    set_state(id, QStringLiteral("finished"), ENDED_BY_STREAMER, destination);
    log(QStringLiteral("Twitch-Stream vom Streamer beendet: ") + destination.value_or(event.channel_url));
  };
  if (result.return_code == 0) {
    set_state(id, QStringLiteral("finalizing"), QStringLiteral("Live-Aufnahme wird finalisiert"));
    changed();
    // Passes just this run's file, with merge set as for the last piece in finalize_all_pieces.
    const std::optional<QString> destination = finalize_one(event, file, true);
    ended_by_streamer(destination);
    // The offline result clears the active stream, so no poll resumes it.
    p_.store.record_probe(id, TwitchProbeResult{});
    return;
  }

  // An exit code other than 0 can mean a lost connection or the end of the stream, so the channel
  // is asked again. An unclear answer leads to a retry, not to a finished recording.
  std::optional<TwitchProbeResult> probed;
  try {
    const TwitchProbeAnswer answer = p_.probe(event.channel_url);
    probed = std::holds_alternative<TwitchProbeResult>(answer)
                 ? std::get<TwitchProbeResult>(answer)
                 : probe_result_from_metadata(std::get<QJsonObject>(answer));
    p_.store.record_probe(id, *probed);
  } catch (const std::exception& error) {
    log(QStringLiteral("Twitch-Status nach Aufnahmeende nicht eindeutig: ") + error_message(error));
    // record_probe can throw after the value was assigned. Clearing it treats an answer that could
    // not be stored as no answer.
    probed.reset();
  }
  // A live channel with another stream id also means that this broadcast is over. If stream 41 was
  // being recorded and the probe reports 42, the files of 41 are finished here.
  if (probed && (!probed->is_live || probed->stream_id != event.stream_id)) {
    set_state(id, QStringLiteral("finalizing"), QStringLiteral("Live-Aufnahme wird finalisiert"));
    changed();
    ended_by_streamer(finalize_all_pieces(event, attempt.folder, file));
    return;
  }
  // The broadcast goes on or may go on, so this piece is finalised without merging.
  if (file) finalize_one(event, file, false);
  const QString detail =
      probed ? QStringLiteral(
                   "Verbindung kurz unterbrochen – Stream ist weiterhin live; Aufnahme wird "
                   "fortgesetzt")
             : QStringLiteral("Aufnahme unterbrochen (Code %1) – Prüfung wird wiederholt").arg(result.return_code);
  const TwitchRecordingSession retried = p_.store.schedule_recording_retry(session_id, detail);
  set_state(id, QStringLiteral("retry_wait"), retried.last_error.value_or(QStringLiteral("Wiederholung geplant")));
  log(QStringLiteral("Twitch-Aufnahme wird fortgesetzt: ") + event.channel_url);
}

// Runs on the worker thread from inside record. The first matching kind of line is handled:
// progress, an advertising notice, or an error.
void TwitchLiveService::handle_line(Attempt& attempt, const QString& line) {
  const qint64 id = attempt.event.subscription_id;
  if (const auto progress = parse_twitch_live_progress(line)) {
    apply_progress(attempt, progress->downloaded_bytes, progress->speed_bytes_per_second);
    return;
  }
  if (case_fold(line).contains(QStringLiteral("commercial break in progress"))) {
    // Keeps the current state and changes just the text, which the next progress report replaces
    // again.
    set_state(id, recording_status(id),
              QStringLiteral("Twitch liefert eine Werbe-/Platzhalterspur; Aufnahme läuft weiter"));
    log(
        QStringLiteral("Twitch meldet „Commercial Break in Progress“. Der Recorder kann nur die von Twitch "
                       "gelieferte öffentliche Spur sichern."));
    changed();
    return;
  }
  // Errors are logged and nothing more; the exit code decides how the attempt ends.
  if (line.contains(QStringLiteral("ERROR:"))) log(QStringLiteral("Twitch: ") + line);
}

// Progress from a line (the parsed count) or from the files (never lower).
void TwitchLiveService::apply_progress(Attempt& attempt, qint64 bytes, std::optional<double> raw_speed) {
  const qint64 id = attempt.event.subscription_id;
  // These values are copied out under the lock and used after it is released, so that neither the
  // store nor the callbacks run while lock_ is held.
  std::optional<LiveRecordingState> warning;
  qint64 stored_bytes = 0;
  std::optional<double> speed;
  {
    std::lock_guard guard(lock_);
    const auto it = states_.find(id);
    // The subscription may have been removed meanwhile; late progress must not bring its state
    // back.
    if (it == states_.end()) return;
    LiveRecordingState& state = it->second;
    state.downloaded_bytes = bytes;
    const SmoothedSpeed smoothed =
        smooth_twitch_speed(state.speed_bytes_per_second, state.last_positive_speed_at, raw_speed, monotonic_seconds());
    state.speed_bytes_per_second = smoothed.speed;
    state.last_positive_speed_at = smoothed.last_positive_at;
    state.detail = RECORDING;
    // Given once per session, as the mark outlasts a retry. With a limit of 1000, counts of 900,
    // 1000 and 1100 warn at 1000 alone.
    if (p_.size_warning_enabled && !state.size_warning_emitted && state.downloaded_bytes >= p_.size_warning_bytes) {
      state.size_warning_emitted = true;
      warning = state;
    }
    stored_bytes = state.downloaded_bytes;
    speed = state.speed_bytes_per_second;
  }
  try {
    // One lost progress entry does not matter, but an exception would. It would break off record
    // when it came from a line, and end the program when it came from the file watcher's thread.
    p_.store.update_recording_progress(attempt.session.id, stored_bytes, speed.value_or(0));
  } catch (const std::exception&) {
  }
  if (warning && p_.on_size_warning) {
    try {
      p_.on_size_warning(*warning);
    } catch (const std::exception&) {
    }
  }
  changed();
}

// Checks once, after no_data_seconds, whether this attempt has brought data. If not, abort makes
// the recorder end the process, and since stop stays unset, record_attempt goes by the exit code
// and normally ends in a retry or a finished broadcast.
void TwitchLiveService::watch_for_data(Attempt& attempt) {
  if (attempt.ended.wait(millis(p_.no_data_seconds))) return;
  if (attempt.stop->is_set()) return;
  const qint64 id = attempt.event.subscription_id;
  {
    std::lock_guard guard(lock_);
    const auto it = states_.find(id);
    // Compared with the starting count and not with zero: an attempt that resumes at 5000000 bytes
    // and still shows 5000000 has received nothing.
    if (it == states_.end() || it->second.downloaded_bytes > attempt.starting_bytes) return;
  }
  set_state(id, QStringLiteral("retry_wait"), QStringLiteral("Keine Daten empfangen – Aufnahme wird neu gestartet"));
  log(QStringLiteral("Twitch-Aufnahme ohne Daten abgebrochen, Wiederholung folgt: ") + attempt.event.channel_url);
  // Said before the attempt ends: once aborted, the worker moves the state on
  // and the reason would never reach the window.
  changed();
  attempt.abort.set();
}

// Measures progress by the growth of the broadcast's files. With a start of 1000, a file grown
// from 400 to 700 and a new file of 200, the total is 1000 + 300 + 200 = 1500.
void TwitchLiveService::watch_files(Attempt& attempt) {
  qint64 last = attempt.starting_bytes;
  double last_at = monotonic_seconds();
  double last_growth_at = last_at;
  double shown = 0;
  while (!attempt.ended.wait(millis(p_.file_progress_seconds))) {
    qint64 grown = 0;
    for (const QString& piece :
         broadcast_pieces(attempt.folder, attempt.event.stream_id, QStringLiteral(".finalizing."))) {
      const auto before = attempt.baseline.find(piece);
      const qint64 size = QFileInfo(piece).size();
      // A new file counts in full and an old one by its growth; a file that shrank counts as 0 and
      // does not lower the sum.
      grown += before == attempt.baseline.end() ? size : std::max<qint64>(0, size - before->second);
    }
    const qint64 downloaded = attempt.starting_bytes + grown;
    const double now = monotonic_seconds();
    if (downloaded > last) {
      // The lower bound for the time avoids a division by zero. The result is smoothed 65 to 35: a
      // shown 1000 and a new 2000 give 650 + 700 = 1350.
      const double instant = static_cast<double>(downloaded - last) / std::max(0.001, now - last_at);
      shown = shown == 0 ? instant : 0.65 * shown + 0.35 * instant;
      last_growth_at = now;
    } else if (now - last_growth_at > 5.0) {
      // Files often grow in bursts, so the speed is kept for five seconds without growth. After
      // that, smooth_twitch_speed still holds the last positive value for its own 15 seconds.
      shown = 0;
    }
    const qint64 previous = last;
    last = downloaded;
    last_at = now;
    // Silent until something has grown, so an attempt without data leaves the count as it was for
    // the watchdog. The previous value allows one more report if the total drops back to the
    // start.
    if (downloaded > attempt.starting_bytes || previous > attempt.starting_bytes) {
      qint64 known = 0;
      {
        std::lock_guard guard(lock_);
        const auto it = states_.find(attempt.event.subscription_id);
        if (it != states_.end()) known = it->second.downloaded_bytes;
      }
      // The larger count is passed on, so measuring the files does not undo a higher count from a
      // progress line.
      apply_progress(attempt, std::max(known, downloaded), shown);
    }
  }
}

// ---------------------------------------------------------------- finalisation

std::optional<QString> TwitchLiveService::finalize_one(const LiveStreamEvent& event, const std::optional<QString>& file,
                                                       bool merge) {
  // The end call is made on both ways out; without it a failed finalisation would stay registered
  // as running.
  if (p_.lifecycle) p_.lifecycle->begin_finalization();
  try {
    std::optional<QString> result = p_.finalize_destination(event, file, merge);
    if (p_.lifecycle) p_.lifecycle->end_finalization();
    return result;
  } catch (...) {
    if (p_.lifecycle) p_.lifecycle->end_finalization();
    throw;
  }
}

// Finalises the files one after another and asks for merging with the last one alone, so three
// pieces are passed with false, false and true. The result of that last call is returned. An
// exception leaves the remaining pieces for a later attempt.
std::optional<QString> TwitchLiveService::finalize_all_pieces(const LiveStreamEvent& event, const QString& folder,
                                                              const std::optional<QString>& recorder_file) {
  QStringList pieces = broadcast_pieces(folder, event.stream_id, QStringLiteral(".finalizing."));
  if (recorder_file && QFileInfo(*recorder_file).isFile()) {
    const QString absolute = QFileInfo(*recorder_file).absoluteFilePath();
    // Compared as absolute paths, so a file the search already found is not finalised twice.
    if (!pieces.contains(absolute)) pieces << absolute;
  }
  // The finalising step is still called when no file was found, so that it can decide on the
  // result.
  if (pieces.isEmpty()) return finalize_one(event, recorder_file, true);
  std::optional<QString> last;
  for (qsizetype i = 0; i < pieces.size(); ++i) last = finalize_one(event, pieces[i], i + 1 == pieces.size());
  return last;
}

void TwitchLiveService::finish_leftover(const TwitchSubscription& subscription) {
  {
    std::lock_guard guard(lock_);
    // A running worker finishes its own files, and two finalisations of the same pieces must not
    // overlap.
    if (running_.count(subscription.id)) return;
  }
  const auto session = p_.store.latest_recording(subscription.id);
  // Sessions already finished or stopped are left alone; other states, including "error", are
  // completed here.
  if (session && session->state != u"finished" && session->state != u"stopped") {
    const LiveStreamEvent event = event_of(subscription, session->stream_id, session->title);
    const std::optional<QString> destination = finalize_all_pieces(event, subscription.output_directory, std::nullopt);
    p_.store.set_recording_state(session->id, QStringLiteral("finished"), destination, ENDED_BY_STREAMER);
    log(QStringLiteral("Twitch-Stream vom Streamer beendet: ") + destination.value_or(subscription.channel_url));
  }
  // Also done when there was no session to finish: a one-shot subscription found offline is turned
  // off.
  if (!subscription.persistent_follow) disable_one_shot(subscription.id);
}

// Turns the subscription off and keeps its store entry. snapshot_rows leaves it out once its
// in-memory state is gone.
void TwitchLiveService::disable_one_shot(qint64 subscription_id) {
  TwitchSubscriptionChanges changes;
  changes.enabled = false;
  p_.store.update(subscription_id, changes);
}

// ---------------------------------------------------------------- state

void TwitchLiveService::set_state(qint64 subscription_id, const QString& state, const QString& detail,
                                  std::optional<QString> destination) {
  std::lock_guard guard(lock_);
  const auto it = states_.find(subscription_id);
  // States are created in start_recording alone, so a late call for a removed subscription has no
  // effect.
  if (it == states_.end()) return;
  it->second.state = state;
  it->second.detail = detail;
  // Without a new destination the earlier one stays on display.
  if (destination) it->second.destination = std::move(destination);
}

void TwitchLiveService::changed() {
  // Called without lock_ held, so the callback may ask for snapshot_rows. Its exceptions are
  // dropped, because they would otherwise disturb the recording that reported the change.
  if (!p_.state_changed) return;
  try {
    p_.state_changed();
  } catch (const std::exception&) {
  }
}

void TwitchLiveService::log(const QString& text) const {
  if (p_.log) p_.log(text);
}

void TwitchLiveService::join_finished_threads() {
  std::vector<std::thread> finished;
  {
    std::lock_guard guard(lock_);
    // The handles are taken out under the lock and joined outside it. A worker in this list may
    // still be settling the store and need lock_ for that, so joining under the lock could wait
    // forever.
    finished.swap(finished_threads_);
  }
  for (std::thread& thread : finished) {
    if (thread.joinable()) thread.join();
  }
}

// Each row takes its live values from the in-memory state, else from the stored session of the
// active stream, else from the subscription. The lock is taken anew for each subscription, so rows
// can stem from slightly different moments.
std::vector<QVariantMap> TwitchLiveService::snapshot_rows() {
  std::vector<QVariantMap> rows;
  for (const TwitchSubscription& subscription : p_.store.list()) {
    std::optional<LiveRecordingState> state;
    bool active = false;
    {
      std::lock_guard guard(lock_);
      if (const auto it = states_.find(subscription.id); it != states_.end()) state = it->second;
      active = running_.count(subscription.id) > 0;
    }
    std::optional<TwitchRecordingSession> session;
    if (subscription.active_stream_id) {
      session = p_.store.latest_recording(subscription.id, subscription.active_stream_id);
    }
    // A one-shot subscription without an in-memory state is hidden once it is turned off or its
    // session has ended. Persistent ones stay listed.
    if (!subscription.persistent_follow && !state) {
      if (!subscription.enabled) continue;
      if (session && (session->state == u"finished" || session->state == u"stopped")) continue;
    }
    QVariantMap row;
    row[QStringLiteral("id")] = subscription.id;
    row[QStringLiteral("platform")] = QStringLiteral("Twitch");
    row[QStringLiteral("channel_url")] = subscription.channel_url;
    row[QStringLiteral("quality")] = subscription.preferred_quality;
    row[QStringLiteral("recording_mode")] = subscription.recording_mode;
    row[QStringLiteral("video_container")] = subscription.video_container;
    row[QStringLiteral("audio_format")] = subscription.audio_format;
    row[QStringLiteral("enabled")] = subscription.enabled;
    // Title and speed stay null when they are unknown, which keeps them apart from an empty title
    // or a speed of 0.
    QVariant title;
    QVariant speed;
    QString status;
    QString detail;
    QString destination;
    qint64 bytes = 0;
    if (state) {
      if (state->title) title = *state->title;
      status = state->state;
      detail = state->detail;
      destination = state->destination.value_or(QString());
      bytes = state->downloaded_bytes;
      if (state->speed_bytes_per_second) speed = *state->speed_bytes_per_second;
    } else if (session) {
      if (session->title) title = *session->title;
      status = session->state;
      detail = session->last_error.value_or(QString());
      destination = session->destination.value_or(QString());
      bytes = session->downloaded_bytes;
      if (session->speed_bytes_per_second) speed = *session->speed_bytes_per_second;
    } else {
      // An offline channel is shown as waiting, since the subscription is still there to catch its
      // next broadcast.
      status = subscription.status == u"offline" ? QStringLiteral("waiting_live") : subscription.status;
      detail = subscription.last_error.value_or(QString());
    }
    row[QStringLiteral("title")] = title;
    row[QStringLiteral("status")] = status;
    row[QStringLiteral("detail")] = detail;
    row[QStringLiteral("destination")] = destination;
    row[QStringLiteral("downloaded_bytes")] = bytes;
    row[QStringLiteral("speed_bytes_per_second")] = speed;
    // True just while a worker exists and its status is "recording", so starting, stopping and
    // finalising rows are not active.
    row[QStringLiteral("active")] = active && status == u"recording";
    rows.push_back(row);
  }
  return rows;
}

}  // namespace velmora
