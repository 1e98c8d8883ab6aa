/*
 * Decides when YouTube downloads may run, what happens to a row that fails an access check, and
 * which browser cookies are used. A failed job passes through failure_outcome(), which picks the
 * transition, and then outcome_stored(), which acts on it once the queue holds it. Stable mode
 * retries after growing cooldowns kept in the pacing state; any other mode pauses the rows and
 * closes a gate over the whole queue. The verification steps open a separate browser profile,
 * probe it and save the choice, after which prepare_resume() reopens the gate. mutex_ guards the
 * gate, the pacing and the pending browser, and the database rows remain the record from which the
 * gate is rebuilt at startup.
 */
#include "controller/youtube_access.h"

#include <QDir>
#include <algorithm>

#include "app/platform.h"
#include "app/settings.h"
#include "base/clock.h"
#include "base/errors.h"
#include "base/text.h"
#include "controller/reporter.h"
#include "engine/browser_auth.h"
#include "engine/errors.h"
#include "engine/preflight_error.h"
#include "planning/queue.h"

namespace velmora {
namespace {

using Target = QueueTransition::Target;

const QString MANUAL = QStringLiteral("manual");
const QString STABLE = QStringLiteral("stable");
const QString NO_COOKIE_BROWSER = QStringLiteral("none");
const QString AUTO = QStringLiteral("auto");
const QString DETAIL_KEY = QStringLiteral("verification_url=");

// The first entry is also the fallback for unknown names. The lists in braces are the cooldowns in
// seconds, indexed by a level from 0 to 3, so each needs four values.
const std::array<YoutubeSafeProfile, 3> PROFILES{{
    {"balanced", 2, 2, {300, 600, 1200, 2700}, 8},
    {"careful", 1, 5, {600, 1200, 2700, 5400}, 12},
    {"overnight", 1, 8, {900, 1800, 3600, 7200}, 20},
}};

// The stored error text is the only mark of an access check on a row. Transitions that should
// leave a row recognisable must therefore hand last_error on.
bool carries_access_check(const QueueItem& item) {
  return item.last_error && is_youtube_access_check(*item.last_error);
}

class InstalledBrowsers final : public VerificationBrowsers {
 public:
  QStringList available() override { return available_verification_browsers(); }
  std::optional<QString> system_default() override { return windows_default_browser(); }
  QString resolve(const QString& choice) override { return resolve_verification_browser(choice); }
  // The namespace qualifier is needed: the bare name would find this member first and call itself
  // without end.
  QString resolve_cookie_browser(const QString& choice) override { return velmora::resolve_cookie_browser(choice); }
  void open(const QString& key, const QString& profile, const QString& link) override {
    launch_verification_browser(key, profile, link);
  }
};

}  // namespace

// Trims and folds the name, so " Careful " finds "careful"; an empty or unknown name gives
// "balanced". The reference points into the static table and stays valid.
const YoutubeSafeProfile& youtube_safe_profile(const QString& name) {
  const QString key = case_fold(name.trimmed());
  for (const YoutubeSafeProfile& profile : PROFILES) {
    if (key == QLatin1String(profile.name)) return profile;
  }
  return PROFILES[0];
}

QString verification_detail(const QString& source, const QString& message) {
  return DETAIL_KEY + source + QLatin1Char('\n') + message.trimmed();
}

// Returns the first marked line whose value is a web address. A row's value can also be search
// text; such a line is passed over, and callers get nullopt and choose their own fallback.
std::optional<QString> verification_url_from_detail(const QString& detail) {
  for (const QString& line : detail.split(QLatin1Char('\n'))) {
    if (!line.startsWith(DETAIL_KEY)) continue;
    const QString rest = line.mid(DETAIL_KEY.size()).trimmed();
    if (rest.startsWith(QStringLiteral("https://"), Qt::CaseInsensitive) ||
        rest.startsWith(QStringLiteral("http://"), Qt::CaseInsensitive)) {
      return rest;
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Pacing rules

double YoutubePacing::access_check(double now, const YoutubeSafeProfile& profile) {
  // With "balanced", the first check waits 300 s, the next 600, then 1200, and the fourth and all
  // later ones 2700, since the level stops at 3.
  const double delay = profile.cooldowns[std::min(cooldown_level_, 3)];
  cooldown_level_ = std::min(cooldown_level_ + 1, 3);
  successes_since_gate_ = 0;
  // Taking the maximum means a new check can't shorten a wait already set. A first check at 1000
  // holds until 1300; a second at 1010 waits 600 s and moves that to 1610.
  cooldown_until_ = std::max(cooldown_until_, now + delay);
  next_start_at_ = std::max(next_start_at_, cooldown_until_);
  return delay;
}

// Counts successes since the last access check. "balanced" needs 8 in a row to go back to the
// shortest cooldown; one check in between restarts the count. A cooldown still running is not cut
// short.
void YoutubePacing::success(const YoutubeSafeProfile& profile) {
  if (++successes_since_gate_ < profile.recovery_successes) return;
  successes_since_gate_ = 0;
  cooldown_level_ = 0;
}

void YoutubePacing::job_reaped(double now, const YoutubeSafeProfile& profile) {
  // The gap counts from the end of a job. The maximum keeps it from pulling the next start forward
  // out of a cooldown.
  next_start_at_ = std::max(next_start_at_, now + profile.start_gap_seconds);
}

bool YoutubePacing::youtube_must_wait(double now, int running_youtube, const YoutubeSafeProfile& profile) const {
  // A start is allowed at exactly the stored time, as the comparisons are strict. The cooldown is
  // tested on its own although access_check() also raises next_start_at_, so it holds even when
  // the next start time is dropped.
  return running_youtube >= profile.max_concurrent || now < next_start_at_ || now < cooldown_until_;
}

void YoutubePacing::reset() {
  next_start_at_ = 0.0;
  cooldown_until_ = 0.0;
  cooldown_level_ = 0;
  successes_since_gate_ = 0;
}

std::shared_ptr<VerificationBrowsers> installed_verification_browsers() {
  return std::make_shared<InstalledBrowsers>();
}

// ---------------------------------------------------------------------------
// Access safety

YoutubeAccess::YoutubeAccess(Parts parts) : p_(std::move(parts)) {
  // After this, p_.browsers is set, and the other methods use it without a null check.
  if (!p_.browsers) p_.browsers = installed_verification_browsers();
}

bool YoutubeAccess::stable() const {
  // Read anew on each call, so a changed setting counts from the next decision on. Callers may
  // already hold mutex_, so this must not lock it.
  return p_.settings.snapshot().youtube_access_mode == STABLE;
}

const YoutubeSafeProfile& YoutubeAccess::profile() const {
  return youtube_safe_profile(p_.settings.snapshot().youtube_safe_profile);
}

QString YoutubeAccess::profile_folder(const QString& key) const {
  return verification_profile_path(p_.profiles_root, key);
}

// The three steps build on each other: step 2 turns set-aside access checks into paused rows, and
// step 3 then finds them among the paused ones. Returns the notices for the user, empty when
// nothing was recovered.
QStringList YoutubeAccess::recover_at_startup() {
  QStringList notices;
  // 1. Rows held back only because the chosen browser's cookie store is gone.
  std::vector<QueueItem> missing_store;
  for (const QueueItem& item : p_.queue.list_items(QStringList{queue_status::RETRY_WAIT})) {
    if (item.last_error && is_missing_cookie_store(*item.last_error)) missing_store.push_back(item);
  }
  if (!missing_store.empty()) {
    // The setting is switched before the rows are released; a row retried earlier could ask for
    // the same missing cookie store again.
    if (p_.settings.snapshot().youtube_cookies_from_browser != NO_COOKIE_BROWSER) {
      try {
        p_.settings.update_and_save([](Settings& s) { s.youtube_cookies_from_browser = NO_COOKIE_BROWSER; });
      } catch (const FileError&) {
        // The switch holds for this run all the same.
      }
    }
    for (const QueueItem& item : missing_store) {
      p_.queue.transition(item.id, queue_status::RETRY_WAIT, QueueTransition::retry_in(0.0, std::nullopt));
    }
    notices << QStringLiteral("%1 Download(s) ohne die nicht verfügbare Browser-Anmeldung erneut freigegeben.")
                   .arg(missing_store.size());
  }
  // 2. Items an older version set aside for an access check are not broken.
  int parked = 0;
  for (const QueueItem& item : p_.queue.list_items(QStringList{queue_status::NEEDS_ATTENTION, queue_status::FAILED})) {
    if (!carries_access_check(item)) continue;
    // The error is carried over, since step 3 recognises the row by it. Only transitions that the
    // queue accepted are counted.
    if (p_.queue.transition(item.id, item.status, QueueTransition::set_to(Target::paused, item.last_error))) ++parked;
  }
  if (parked > 0) {
    notices << (stable() ? QStringLiteral("%1 wegen einer YouTube-Zugriffsprüfung zur automatischen Fortsetzung "
                                          "vorgemerkt.")
                               .arg(parked)
                         : QStringLiteral("%1 wegen einer YouTube-Zugriffsprüfung quarantänisierte Download(s) wurden "
                                          "sicher pausiert. Browser-Anmeldung wählen und dann fortsetzen.")
                               .arg(parked));
  }
  // 3. Paused access checks: stable mode retries them, manual mode holds the gate.
  for (const QueueItem& item : p_.queue.list_items(QStringList{queue_status::PAUSED})) {
    if (!carries_access_check(item)) continue;
    if (stable()) {
      p_.queue.transition(item.id, queue_status::PAUSED, QueueTransition::retry_in(0.0, item.last_error));
      continue;
    }
    // One such row is enough to hold the whole queue, so the loop ends here. The address comes
    // from the stored detail, or from the row's own value when the detail has none.
    close_gate(verification_url_from_detail(*item.last_error).value_or(item.value));
    break;
  }
  return notices;
}

// Gives nullopt when the message is neither a missing cookie store nor an access check, leaving
// the outcome to the caller. The missing store is tested first and is retried at once in both
// modes.
std::optional<QueueTransition> YoutubeAccess::failure_outcome(const QueueItem& item, const QString& message) {
  if (is_missing_cookie_store(message)) {
    // Retried at once without cookies; said once, by the job that switched.
    bool switched = false;
    {
      // Reading and switching the setting happen under one lock, so when two jobs fail together
      // only the first sees the old value and reports it.
      std::lock_guard guard(mutex_);
      if (p_.settings.snapshot().youtube_cookies_from_browser != NO_COOKIE_BROWSER) {
        switched = true;
        try {
          p_.settings.update_and_save([](Settings& s) { s.youtube_cookies_from_browser = NO_COOKIE_BROWSER; });
        } catch (const FileError&) {
        }
      }
    }
    if (switched) {
      p_.reporter.log(
          QStringLiteral("Die ausgewählte Browser-Anmeldung ist auf diesem PC nicht verfügbar. Die "
                         "Warteschlange wird automatisch ohne Browser-Cookies fortgesetzt."));
      p_.reporter.status(
          QStringLiteral("Browser-Anmeldung nicht gefunden – Downloads laufen ohne Browser-Cookies weiter."));
    }
    return QueueTransition::retry_in(0.0, std::nullopt);
  }
  if (!is_youtube_access_check(message)) return std::nullopt;
  const QString detail = verification_detail(item.value, message);
  if (stable()) {
    double delay = 0.0;
    {
      std::lock_guard guard(mutex_);
      delay = pacing_.access_check(p_.clock.now(), profile());
    }
    // The detail stays on the waiting row, so apply_policy() can later find it and release it
    // early.
    QueueTransition outcome = QueueTransition::retry_in(delay, detail);
    outcome.attempt_given_back = true;
    return outcome;
  }
  return QueueTransition::set_to(Target::paused, detail);
}

void YoutubeAccess::outcome_stored(const QueueItem& item, const QueueTransition& stored, const QString& message) {
  (void)message;
  // A missing-store retry has a delay of 0 and is passed over here, because failure_outcome() has
  // already reported that switch.
  if (stored.to == Target::retry_wait && stored.delay_seconds > 0.0) {
    const QString duration = duration_text(stored.delay_seconds);
    p_.reporter.status(
        QStringLiteral("YouTube hat vorübergehend gebremst – automatische Fortsetzung in %1.").arg(duration));
    p_.reporter.log(QStringLiteral("YouTube-Zugriffsprüfung erkannt. Der stabile Nachtmodus wartet %1 und versucht "
                                   "danach automatisch weiter; andere Plattformen bleiben verfügbar.")
                        .arg(duration));
    return;
  }
  if (stored.to != Target::paused) return;
  bool first = false;
  {
    std::lock_guard guard(mutex_);
    first = !access_blocked_;
    // The address of the row that closed the gate is kept when more jobs fail after it, so the
    // prompt doesn't jump between links. It is replaced only while empty.
    if (first || access_url_.isEmpty()) access_url_ = item.value;
    access_blocked_ = true;
    // Called under the lock so that prompts reach the window in the same order as the gate
    // changes. This can't stall, as the sink only posts the call.
    if (WindowSink* window = p_.reporter.window()) window->set_youtube_access_required(access_url_);
  }
  // After this row's own write, so the stop's "paused by user" never replaces
  // its verification detail.
  if (p_.stop_queue) p_.stop_queue();
  // Each paused job stops the queue, but only the one that closed the gate writes the messages.
  if (first) {
    p_.reporter.status(
        QStringLiteral("YouTube verlangt eine Zugriffsprüfung. Die gesamte Warteschlange wurde "
                       "pausiert."));
    p_.reporter.log(
        QStringLiteral("YouTube-Zugriffsprüfung erkannt. Die Warteschlange wurde pausiert; weitere "
                       "Einträge werden nicht quarantänisiert. Unter Einstellungen kann eine vorhandene "
                       "Browser-Anmeldung gewählt werden."));
  }
}

void YoutubeAccess::youtube_succeeded() {
  {
    std::lock_guard guard(mutex_);
    pacing_.success(profile());
    // The lock must end before open_gate_if_stale(), which takes mutex_ itself.
    if (stable() || !access_blocked_) return;
  }
  if (open_gate_if_stale()) {
    p_.reporter.log(
        QStringLiteral("Veralteter YouTube-Verifizierungshinweis wurde nach einem erfolgreichen "
                       "aktuellen Download entfernt."));
  }
}

// Stable mode leaves the total limit alone and holds back only YouTube rows. In manual mode, the
// cautious window after a confirmed session cuts the limit to 1 for the whole queue.
YoutubePace YoutubeAccess::pace(double now, int limit, int running_youtube) {
  std::lock_guard guard(mutex_);
  YoutubePace pace;
  pace.limit = limit;
  if (stable()) {
    const YoutubeSafeProfile& current = profile();
    pace.youtube_waits = pacing_.youtube_must_wait(now, running_youtube, current);
    pace.youtube_resumes_at = pacing_.youtube_resumes_at();
  } else if (pacing_.cautious(now)) {
    pace.limit = 1;
  }
  return pace;
}

void YoutubeAccess::youtube_job_reaped(double now) {
  std::lock_guard guard(mutex_);
  if (stable()) pacing_.job_reaped(now, profile());
}

// Gives nullopt when the queue may run, else the address to verify. A closed gate is first checked
// against the rows, so it can't outlive the last paused access check.
std::optional<QString> YoutubeAccess::closed_gate() {
  {
    std::lock_guard guard(mutex_);
    if (!access_blocked_) return std::nullopt;
  }
  // Rows the user removed or cleared no longer hold the queue.
  if (open_gate_if_stale()) return std::nullopt;
  std::lock_guard guard(mutex_);
  // Tested again because the lock was free in between and another thread may have opened the gate.
  if (!access_blocked_) return std::nullopt;
  return access_url_;
}

void YoutubeAccess::run_starting(bool after_stop) {
  std::lock_guard guard(mutex_);
  if (after_stop) pacing_.forget_next_start();
}

bool YoutubeAccess::open_gate_if_stale() {
  // Held over both the row check and the opening. A row paused after the list was read reaches
  // outcome_stored(), which waits for this lock and then closes the gate again; without it, that
  // closing could be wiped out.
  std::lock_guard guard(mutex_);
  if (!access_blocked_) return false;
  for (const QueueItem& item : p_.queue.list_items(QStringList{queue_status::PAUSED})) {
    if (carries_access_check(item)) return false;
  }
  if (p_.checkpoint) p_.checkpoint(RacePoint::access_gate_read, 0);
  open_gate_locked();
  return true;
}

void YoutubeAccess::open_gate() {
  std::lock_guard guard(mutex_);
  open_gate_locked();
}

// The caller must hold mutex_. An empty address clears the window's prompt.
void YoutubeAccess::open_gate_locked() {
  access_blocked_ = false;
  access_url_.clear();
  if (WindowSink* window = p_.reporter.window()) window->set_youtube_access_required(QString());
}

void YoutubeAccess::close_gate(const QString& address) {
  std::lock_guard guard(mutex_);
  access_blocked_ = true;
  access_url_ = address;
}

int YoutubeAccess::release_access_check_rows(const QStringList& statuses) {
  int released = 0;
  for (const QueueItem& item : p_.queue.list_items(statuses)) {
    if (!carries_access_check(item)) continue;
    // The row leaves the paused state, so it no longer holds the gate, but keeps its error and
    // stays recognisable as an access check.
    if (p_.queue.transition(item.id, item.status, QueueTransition::retry_in(0.0, item.last_error))) ++released;
  }
  return released;
}

int YoutubeAccess::apply_policy(const QString& previous_mode, const QString& previous_profile) {
  const Settings now = p_.settings.snapshot();
  // Profiles are compared after lookup, so "Careful" and "careful" are equal and an unknown name
  // equals "balanced". Such a rewrite doesn't throw away a running cooldown.
  const bool changed =
      now.youtube_access_mode != previous_mode ||
      youtube_safe_profile(now.youtube_safe_profile).name != youtube_safe_profile(previous_profile).name;
  if (changed) {
    std::lock_guard guard(mutex_);
    pacing_.reset();
  }
  int released = 0;
  if (now.youtube_access_mode == STABLE) {
    // Waiting rows carry delays from the old policy, e.g. 2700 s, so a change releases them too.
    // Without a change they keep their wait and only paused rows are freed.
    released = release_access_check_rows(changed ? QStringList{queue_status::PAUSED, queue_status::RETRY_WAIT}
                                                 : QStringList{queue_status::PAUSED});
    open_gate();
  } else if (changed) {
    // Manual mode with nothing changed skips this, so saving unrelated settings doesn't open a
    // closed gate.
    released = release_access_check_rows(QStringList{queue_status::PAUSED, queue_status::RETRY_WAIT});
    open_gate();
  }
  return released;
}

// ---------------------------------------------------------------------------
// Cookie choice

QString YoutubeAccess::verified_cookie_spec() {
  // Empty unless the browser is supported and its verification profile holds a cookie store. The
  // store is looked up on every call, so a deleted profile falls back to the configured browser.
  const QString key = case_fold(p_.settings.snapshot().youtube_session_browser.trimmed());
  if (!SUPPORTED_BROWSERS.contains(key)) return QString();
  const QString folder = profile_folder(key);
  if (!verification_cookie_store_exists(key, folder)) return QString();
  return yt_dlp_browser_spec(key, folder);
}

// The verified session wins over the configured browser. An empty result means access without
// cookies.
QString YoutubeAccess::active_cookie_spec() {
  const QString verified = verified_cookie_spec();
  if (!verified.isEmpty()) return verified;
  const QString key = p_.browsers->resolve_cookie_browser(p_.settings.snapshot().youtube_cookies_from_browser);
  return key == NO_COOKIE_BROWSER ? QString() : yt_dlp_browser_spec(key);
}

// ---------------------------------------------------------------------------
// Verification

YoutubeVerificationBrowserChoices YoutubeAccess::browser_choices() {
  YoutubeVerificationBrowserChoices choices;
  const QStringList available = p_.browsers->available();
  for (const QString& key : SUPPORTED_BROWSERS) {
    if (available.contains(key)) choices.browsers.push_back(BrowserChoice{key, browser_display_name(key)});
  }
  const Settings s = p_.settings.snapshot();
  const std::optional<QString> system = p_.browsers->system_default();
  // The system's default browser is preferred, then the configured one. If neither is available
  // the key stays empty, and open_verification() resolves "auto" instead.
  if (system && available.contains(*system)) {
    choices.default_key = *system;
  } else {
    const QString configured = p_.browsers->resolve(s.youtube_cookies_from_browser);
    if (available.contains(configured)) choices.default_key = configured;
  }
  const QString session = case_fold(s.youtube_session_browser.trimmed());
  choices.selected = available.contains(session) ? session : AUTO;
  return choices;
}

YoutubeVerificationOpenResult YoutubeAccess::open_verification(const QString& source, const QString& choice) {
  QString wanted = case_fold(choice.trimmed());
  QString key;
  if (wanted.isEmpty() || wanted == AUTO) {
    key = browser_choices().default_key;
    if (key.isEmpty()) key = p_.browsers->resolve(AUTO);
  } else {
    key = p_.browsers->resolve(wanted);
  }
  YoutubeVerificationOpenResult result;
  result.browser = browser_display_name(key);
  if (key.isEmpty() || key == NO_COOKIE_BROWSER) {
    result.reason = QStringLiteral("browser_unavailable");
    return result;
  }
  try {
    p_.browsers->open(key, profile_folder(key), source);
  } catch (const std::exception& error) {
    p_.reporter.log(QStringLiteral("YouTube-Verifizierungsbrowser konnte nicht geöffnet werden (%1): %2")
                        .arg(result.browser, error_message(error)),
                    QStringLiteral("Das separate YouTube-Verifizierungsfenster in %1 konnte nicht geöffnet werden.")
                        .arg(result.browser));
    result.reason = QStringLiteral("open_failed");
    return result;
  }
  {
    std::lock_guard guard(mutex_);
    // Remembered only once the window has opened, so that check_access() without a choice tests
    // the browser the user has just signed in with.
    pending_browser_ = key;
  }
  p_.reporter.log(QStringLiteral("Separates YouTube-Verifizierungsprofil geöffnet (%1).").arg(result.browser),
                  QStringLiteral("Separates YouTube-Verifizierungsfenster in %1 geöffnet.").arg(result.browser));
  result.ok = true;
  result.reason = QStringLiteral("opened");
  result.browser_key = key;
  return result;
}

YoutubeAccessCheckResult YoutubeAccess::check_access(const QString& source, const std::optional<QString>& choice) {
  const Settings s = p_.settings.snapshot();
  QString address = source.trimmed();
  QString requested = choice.value_or(QString()).trimmed();
  {
    // The first value that isn't empty wins. The address comes from the argument, then the closed
    // gate; the browser from the argument, the window last opened, the verified session, then the
    // cookie setting. The lock ends here, so the slow probe doesn't block the queue's threads.
    std::lock_guard guard(mutex_);
    if (address.isEmpty()) address = access_url_.trimmed();
    if (requested.isEmpty()) requested = pending_browser_;
  }
  if (requested.isEmpty()) requested = s.youtube_session_browser.trimmed();
  if (requested.isEmpty()) requested = s.youtube_cookies_from_browser;
  const QString key = p_.browsers->resolve(requested);
  YoutubeAccessCheckResult result;
  result.browser = browser_display_name(key);
  const QString name = result.browser;
  if (address.isEmpty()) {
    result.reason = QStringLiteral("missing_url");
    return result;
  }
  const QString folder = profile_folder(key);
  if (key == NO_COOKIE_BROWSER || !verification_cookie_store_exists(key, folder)) {
    p_.reporter.log(QStringLiteral("YouTube-Sitzungsprüfung abgebrochen: Im separaten Verifizierungsprofil wurde "
                                   "noch keine Sitzung gefunden."),
                    QStringLiteral("Im separaten Verifizierungsfenster wurde noch keine YouTube-Sitzung gefunden."));
    result.reason = QStringLiteral("browser_unavailable");
    return result;
  }
  try {
    // Returning without an exception is what counts as a confirmed session.
    p_.probe(address, yt_dlp_browser_spec(key, folder));
  } catch (const ProbeTimeout& timeout) {
    p_.reporter.log(
        QStringLiteral("YouTube-Sitzungsprüfung abgebrochen: Zeitüberschreitung (%1).").arg(timeout.message()),
        QStringLiteral("Die YouTube-Sitzungsprüfung hat zu lange gedauert."));
    result.reason = QStringLiteral("timeout");
    return result;
  } catch (const PreflightError& failure) {
    const QString detail = failure.message();
    const QString d = case_fold(detail);
    QString display;
    // The order matters: a locked database also mentions cookies, and here the user only has to
    // close the browser. The search words are lower case, hence the folded text.
    if ((d.contains(QLatin1String("could not copy")) && d.contains(QLatin1String("cookie database"))) ||
        (d.contains(QLatin1String("database is locked")) && d.contains(QLatin1String("cookie")))) {
      result.reason = QStringLiteral("browser_running");
      display = QStringLiteral("%1 ist noch geöffnet und sperrt die Cookie-Datenbank.").arg(name);
    } else if (is_missing_cookie_store(d) ||
               (d.contains(QLatin1String("cookie")) && d.contains(QLatin1String("not found")))) {
      result.reason = QStringLiteral("browser_unavailable");
      display = QStringLiteral("Die Cookie-Datenbank von %1 wurde nicht gefunden.").arg(name);
    } else if (is_youtube_access_check(detail)) {
      result.reason = QStringLiteral("still_blocked");
      display = QStringLiteral("YouTube akzeptiert die ausgewählte Browser-Sitzung noch nicht.");
    } else {
      result.reason = QStringLiteral("probe_failed");
      display = QStringLiteral("Die Browser-Sitzung konnte noch nicht bestätigt werden.");
    }
    p_.reporter.log(QStringLiteral("YouTube-Sitzungsprüfung fehlgeschlagen (%1): %2").arg(name, detail), display);
    return result;
  } catch (const std::exception& error) {
    p_.reporter.log(
        QStringLiteral("YouTube-Sitzungsprüfung konnte nicht gestartet werden: %1").arg(error_message(error)),
        QStringLiteral("Die YouTube-Sitzungsprüfung konnte nicht gestartet werden."));
    result.reason = QStringLiteral("probe_failed");
    return result;
  }
  p_.reporter.log(QStringLiteral("YouTube-Sitzung erfolgreich geprüft (%1).").arg(name));
  try {
    // The two settings serve different lookups: the session browser selects the verification
    // profile, the other is the fallback in active_cookie_spec(). If a missing store later sets
    // the fallback to "none", the verified session remains.
    p_.settings.update_and_save([&](Settings& changed) {
      changed.youtube_session_browser = key;
      changed.youtube_cookies_from_browser = key;
    });
  } catch (const FileError&) {
    // The verified session is used for this run all the same.
  }
  {
    std::lock_guard guard(mutex_);
    // Cleared only on success, so after a failed check the next try uses the same browser.
    pending_browser_.clear();
  }
  result.ok = true;
  result.reason = QStringLiteral("verified");
  return result;
}

// Call this after a successful check_access(), which itself leaves the gate closed. Returns how
// many paused rows got a fresh attempt count.
int YoutubeAccess::prepare_resume() {
  const int refreshed = p_.queue.reset_attempts(QStringList{queue_status::PAUSED});
  {
    std::lock_guard guard(mutex_);
    // Opened before the gate, so in manual mode the first start the gate lets through already sees
    // the limit of 1.
    pacing_.open_cautious_window(p_.clock.now());
  }
  open_gate();
  p_.reporter.log(QStringLiteral("YouTube-Sitzung bestätigt. Die Warteschlange läuft vorübergehend mit einem "
                                 "Download gleichzeitig weiter; %1 pausierte Einträge haben einen frischen "
                                 "Versuchszähler erhalten.")
                      .arg(refreshed));
  return refreshed;
}

// Returns a copy taken under the lock, so the caller can read it while jobs go on changing the
// pacing.
YoutubePacing YoutubeAccess::pacing_snapshot() const {
  std::lock_guard guard(mutex_);
  return pacing_;
}

}  // namespace velmora
