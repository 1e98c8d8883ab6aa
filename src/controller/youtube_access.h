#pragma once

// YouTube access safety: access checks pause YouTube work instead of setting
// items aside. In manual mode one check closes a gate that holds the whole
// queue until the user has verified a browser session in an isolated browser
// profile; in stable mode only YouTube cools down, longer with each check,
// while other sites go on. The pure pacing rules sit in `YoutubePacing`, on
// times passed in, so they can be checked on a hand-moved clock.

#include <QString>
#include <QStringList>
#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "controller/download_job.h"
#include "controller/job_registry.h"
#include "controller/window_contract.h"

namespace velmora {

class Clock;
class ControllerReporter;
class DownloadQueue;
class SharedSettings;

struct YoutubeSafeProfile {
  const char* name;
  int max_concurrent;
  double start_gap_seconds;
  std::array<double, 4> cooldowns;  // seconds, by cooldown level 0..3
  int recovery_successes;
};

// The profile of `youtube_safe_profile`; an unknown name gives "balanced".
const YoutubeSafeProfile& youtube_safe_profile(const QString& name);

// The last error stored for a row held back by an access check, and the
// verification address read back from it (only an absolute http(s) link).
QString verification_detail(const QString& source, const QString& message);
std::optional<QString> verification_url_from_detail(const QString& detail);

// The stable-mode pacing and the manual-mode cautious window. Not locked:
// its owner guards it.
class YoutubePacing {
 public:
  static constexpr double YOUTUBE_VERIFICATION_STABILITY_SECONDS = 900;

  // An access check in stable mode: escalates the cooldown and gives its length.
  double access_check(double now, const YoutubeSafeProfile& profile);
  // A YouTube success; enough in a row bring the level back to 0 (a running
  // cooldown is not shortened).
  void success(const YoutubeSafeProfile& profile);
  // A YouTube job ended in stable mode: the next one keeps the start gap.
  void job_reaped(double now, const YoutubeSafeProfile& profile);
  bool youtube_must_wait(double now, int running_youtube, const YoutubeSafeProfile& profile) const;
  // When YouTube may start again after a gap or cooldown.
  double youtube_resumes_at() const { return std::max(next_start_at_, cooldown_until_); }
  void open_cautious_window(double now) { cautious_until_ = now + YOUTUBE_VERIFICATION_STABILITY_SECONDS; }
  bool cautious(double now) const { return now < cautious_until_; }
  // A changed policy starts from scratch.
  void reset();
  void forget_next_start() { next_start_at_ = 0.0; }

  int cooldown_level() const { return cooldown_level_; }
  int successes_since_gate() const { return successes_since_gate_; }
  double cooldown_until() const { return cooldown_until_; }
  double next_start_at() const { return next_start_at_; }

 private:
  double cautious_until_ = 0.0;
  double next_start_at_ = 0.0;
  double cooldown_until_ = 0.0;
  int cooldown_level_ = 0;
  int successes_since_gate_ = 0;
};

// The browsers of the verification window; the default one works on the
// installed browsers, tests substitute their own.
class VerificationBrowsers {
 public:
  virtual ~VerificationBrowsers() = default;
  // Keys of the browsers that can be started, in their fixed order.
  virtual QStringList available() = 0;
  // The system's default browser, when known.
  virtual std::optional<QString> system_default() = 0;
  // A key or "none"; "auto" takes the default, else the first available.
  virtual QString resolve(const QString& choice) = 0;
  // The browser whose normal profile lends cookies ("none" when none).
  virtual QString resolve_cookie_browser(const QString& choice) = 0;
  // Starts `link` in the isolated `profile`. Throws with a readable message.
  virtual void open(const QString& key, const QString& profile, const QString& link) = 0;
};
std::shared_ptr<VerificationBrowsers> installed_verification_browsers();

// Reads one source with the engine on a given cookie argument, strictly
// (no fallback to anonymous access). Throws PreflightError, ProbeTimeout, or
// another Error when the probe cannot start.
using StrictSessionProbe = std::function<void(const QString& source, const QString& cookie_spec)>;

class YoutubeAccess final : public YoutubeAccessSafety {
 public:
  struct Parts {
    DownloadQueue& queue;
    SharedSettings& settings;
    const ControllerReporter& reporter;
    Clock& clock;
    QString profiles_root;  // the data directory's "youtube-verification"
    std::shared_ptr<VerificationBrowsers> browsers;
    StrictSessionProbe probe;
    // Stops the scheduler and cancels its running jobs (they end paused).
    std::function<void()> stop_queue;
    RaceCheckpoint checkpoint;
  };
  explicit YoutubeAccess(Parts parts);

  // Start-up recoveries; gives the notices for the start-up message.
  QStringList recover_at_startup();

  // YoutubeAccessSafety
  std::optional<QueueTransition> failure_outcome(const QueueItem& item, const QString& message) override;
  void outcome_stored(const QueueItem& item, const QueueTransition& stored, const QString& message) override;
  void youtube_succeeded() override;
  YoutubePace pace(double now, int limit, int running_youtube) override;
  void youtube_job_reaped(double now) override;
  std::optional<QString> closed_gate() override;
  void run_starting(bool after_stop) override;

  // Verification, offered to the window.
  YoutubeVerificationBrowserChoices browser_choices();
  YoutubeVerificationOpenResult open_verification(const QString& source, const QString& choice);
  YoutubeAccessCheckResult check_access(const QString& source, const std::optional<QString>& choice);
  // Gives every paused row a fresh attempt count, opens the cautious window
  // and the gate; the caller then starts the queue. Gives how many rows.
  int prepare_resume();

  // Settings save: the access mode or profile may have changed. Gives how
  // many rows were released.
  int apply_policy(const QString& previous_mode, const QString& previous_profile);

  QString verified_cookie_spec() override;
  // That one, else the plain cookie argument of the configured browser.
  QString active_cookie_spec();

  YoutubePacing pacing_snapshot() const;

 private:
  bool stable() const;
  const YoutubeSafeProfile& profile() const;
  QString profile_folder(const QString& key) const;
  // Opens the gate when no paused row carries an access check any more. The
  // look at the rows and the opening are one step under the lock, and a check
  // closes the gate only after its row is stored, so an opening can never
  // hide a check that arrives meanwhile.
  bool open_gate_if_stale();
  void open_gate();
  // Under the lock; the window hears gate changes in the order they happen.
  void open_gate_locked();
  void close_gate(const QString& address);
  // Rows of `statuses` whose error is an access check go to retry_wait due now.
  int release_access_check_rows(const QStringList& statuses);

  Parts p_;
  mutable std::mutex mutex_;  // every field below
  YoutubePacing pacing_;
  bool access_blocked_ = false;
  QString access_url_;
  QString pending_browser_;
};

}  // namespace velmora
