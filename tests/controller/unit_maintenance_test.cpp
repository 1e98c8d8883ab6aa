#include <gtest/gtest.h>

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <atomic>
#include <thread>

#include "app/shell_integration.h"
#include "base/download_layout.h"
#include "controller/maintenance.h"
#include "controller_fixture.h"

namespace velmora {
namespace {

using test::ControllerFixture;
using test::Gate;

// A window that keeps the preferences it was handed.
class PreferencesWindow final : public test::RecordingWindow {
 public:
  void apply_preferences(const Settings& settings) override {
    std::lock_guard guard(mutex);
    applied.push_back(settings);
  }
  std::vector<Settings> applied;
};

QJsonObject settings_file(const ControllerFixture& f) {
  return QJsonDocument::fromJson(test::read_text(f.paths.settings()).toUtf8()).object();
}

// An update waits for the running engine processes, keeps new ones out while
// it swaps, and lets them go on afterwards.
TEST(EngineUseGate, SwapWaitsForUsersAndHoldsNewOnesUntilDone) {
  EngineUseGate gate;
  std::optional<EngineUseGate::Lease> running = gate.enter();
  ASSERT_TRUE(running);

  std::atomic<int> waiting_users{-1};
  std::atomic<bool> swapped{false};
  std::thread update([&] { gate.exclusive([&](int users) { waiting_users = users; }, [&] { swapped = true; }); });
  ASSERT_TRUE(ControllerFixture::eventually([&] { return gate.swap_pending(); }));

  // A job claimed now must not start the engine before the swap.
  std::atomic<bool> entered_after_swap{false};
  std::atomic<bool> entered{false};
  std::thread next_job([&] {
    std::optional<EngineUseGate::Lease> lease = gate.enter();
    entered_after_swap = swapped.load();
    entered = lease.has_value();
  });
  // A cancelled job waiting at the gate gives up without a lease.
  EventFlag cancel;
  cancel.set();
  EXPECT_FALSE(gate.enter(&cancel).has_value());

  EXPECT_FALSE(swapped);
  running.reset();  // the running download ends
  update.join();
  next_job.join();
  EXPECT_EQ(waiting_users, 1);
  EXPECT_TRUE(swapped);
  EXPECT_TRUE(entered);
  EXPECT_TRUE(entered_after_swap);
  EXPECT_EQ(gate.users(), 0);
  EXPECT_FALSE(gate.swap_pending());
}

// Without users the swap runs at once, and a failing swap opens the gate again.
TEST(EngineUseGate, IdleSwapRunsAtOnceAndFailureReopens) {
  EngineUseGate gate;
  bool waited = false;
  EXPECT_THROW(gate.exclusive([&](int) { waited = true; }, [] { throw FileError(QStringLiteral("disk full")); }),
               FileError);
  EXPECT_FALSE(waited);
  EXPECT_FALSE(gate.swap_pending());
  EXPECT_TRUE(gate.enter().has_value());
}

TEST(SaveSettings, ClampsSavesAndHandsTheRecordToTheWindow) {
  // Declared first, so it outlives the controller whose live thread reports to it.
  PreferencesWindow window;
  ControllerFixture f;
  std::vector<bool> sign_in_calls;
  ControllerOptions options = f.options();
  options.set_sign_in_launch = [&](bool enabled) { sign_in_calls.push_back(enabled); };
  f.controller = std::make_unique<LocalDownloadController>(f.paths, options);
  f.controller->attach_window(&window);
  window.applied.clear();

  const QString folder = f.dir.file(QStringLiteral("elsewhere"));
  f.controller->save_settings({{QStringLiteral("max_concurrent_downloads"), 9},
                               {QStringLiteral("language"), QStringLiteral(" EN ")},
                               {QStringLiteral("ui_scale"), 1.5},
                               {QStringLiteral("start_with_windows"), true},
                               {QStringLiteral("download_directory"), folder},
                               {QStringLiteral("live_temp_directory"), QStringLiteral("/anywhere")},
                               {QStringLiteral("no_such_field"), 1}});

  const Settings live = f.controller->settings();
  EXPECT_EQ(live.max_concurrent_downloads, 3);
  EXPECT_EQ(live.language, QStringLiteral("en"));
  EXPECT_TRUE(live.start_with_windows);
  EXPECT_EQ(sign_in_calls, std::vector<bool>{true});
  // The live folders always follow the download folder.
  EXPECT_EQ(live.live_temp_directory, download_layout(folder, false).live_working_directory);
  EXPECT_EQ(live.live_download_directory, download_layout(folder, false).live_directory);
  const QJsonObject file = settings_file(f);
  EXPECT_EQ(file.value(QStringLiteral("max_concurrent_downloads")).toInt(), 3);
  EXPECT_EQ(file.value(QStringLiteral("ui_scale")).toDouble(), 1.5);
  EXPECT_FALSE(file.contains(QStringLiteral("no_such_field")));
  ASSERT_EQ(window.applied.size(), 1u);
  EXPECT_EQ(window.applied.front(), live);
  EXPECT_TRUE(window.log_lines().contains(QStringLiteral("Einstellungen gespeichert.")));
}

TEST(SaveSettings, FailingSignInEntryKeepsThePreviousChoice) {
  ControllerFixture f;
  ControllerOptions options = f.options();
  options.set_sign_in_launch = [](bool) {
    throw AutoStartError(QStringLiteral("Windows-Autostart konnte nicht geändert werden: read-only"));
  };
  f.controller = std::make_unique<LocalDownloadController>(f.paths, options);
  f.controller->attach_window(&f.window);

  f.controller->save_settings(
      {{QStringLiteral("start_with_windows"), true}, {QStringLiteral("notifications_enabled"), true}});
  EXPECT_FALSE(f.controller->settings().start_with_windows);
  EXPECT_TRUE(f.controller->settings().notifications_enabled);  // the rest is saved
  EXPECT_FALSE(settings_file(f).value(QStringLiteral("start_with_windows")).toBool());
  EXPECT_TRUE(
      f.window.status_lines().contains(QStringLiteral("Windows-Autostart konnte nicht geändert werden: read-only")));
}

// A value that cannot be converted would make loading fall back to every
// default; the save is refused instead and nothing changes.
TEST(SaveSettings, UnconvertibleValueIsRefusedAndNothingChanges) {
  ControllerFixture f;
  f.make();
  f.controller->save_settings({{QStringLiteral("language"), QStringLiteral("de")}});
  const QString before = test::read_text(f.paths.settings());
  EXPECT_THROW(f.controller->save_settings({{QStringLiteral("max_concurrent_downloads"), QStringLiteral("many")},
                                            {QStringLiteral("language"), QStringLiteral("fr")}}),
               InvalidArgument);
  EXPECT_EQ(test::read_text(f.paths.settings()), before);
  EXPECT_EQ(f.controller->settings().language, QStringLiteral("de"));
}

// A new limit is used by the scheduler's next claim.
TEST(SaveSettings, NewDownloadLimitIsUsedByTheNextClaim) {
  ControllerFixture f;
  f.make();
  Gate first_running, second_running;
  f.engine.on(test::youtube(QStringLiteral("AAAAAAAAAAA")),
              [&](const DownloadRequest& r, const ProgressObserver&, const EventFlag*) {
                first_running.arrive_and_wait();
                return test::write_media(r, QStringLiteral("one"), QStringLiteral("AAAAAAAAAAA"));
              });
  f.engine.on(test::youtube(QStringLiteral("BBBBBBBBBBB")),
              [&](const DownloadRequest& r, const ProgressObserver&, const EventFlag*) {
                second_running.arrive_and_wait();
                return test::write_media(r, QStringLiteral("two"), QStringLiteral("BBBBBBBBBBB"));
              });
  const qint64 a = f.add(test::youtube(QStringLiteral("AAAAAAAAAAA")));
  const qint64 b = f.add(test::youtube(QStringLiteral("BBBBBBBBBBB")));
  f.controller->start();
  ASSERT_TRUE(first_running.wait_arrived());
  EXPECT_EQ(f.status_of(b), queue_status::PENDING);  // limit 1

  f.controller->save_settings({{QStringLiteral("max_concurrent_downloads"), 2}});
  // The second job starts while the first still runs.
  EXPECT_TRUE(second_running.wait_arrived());
  EXPECT_EQ(f.status_of(a), queue_status::RUNNING);
  first_running.release();
  second_running.release();
  EXPECT_TRUE(f.controller->wait_until_idle(10));
}

TEST(Diagnostics, ProblemRowsAndLogRows) {
  ControllerFixture f;
  f.make();
  const qint64 id = f.add(test::youtube(QStringLiteral("CCCCCCCCCCC")));
  ASSERT_TRUE(f.controller->queue().transition(
      id, queue_status::PENDING,
      QueueTransition::set_to(QueueTransition::Target::needs_attention, QStringLiteral("HTTP Error 403"))));
  f.add(test::youtube(QStringLiteral("DDDDDDDDDDD")));  // no error: not a problem

  const std::vector<ProblemLogRow> problems = f.controller->problem_log_rows();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].id, id);
  EXPECT_EQ(problems[0].title, QStringLiteral("Titel noch nicht verfügbar"));
  EXPECT_EQ(problems[0].status, queue_status::NEEDS_ATTENTION);
  EXPECT_EQ(problems[0].reason, QStringLiteral("HTTP Error 403"));

  f.controller->persist_status_log(QStringLiteral("  Bereit  "));
  f.controller->persist_status_log(QStringLiteral("   "));
  const std::vector<DiagnosticLogRow> rows = f.controller->diagnostic_log_rows();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().message, QStringLiteral("Bereit"));
  EXPECT_FALSE(rows.back().timestamp.isEmpty());
  // Unchanged log: the same rows; a new line shows at the next read.
  EXPECT_EQ(f.controller->diagnostic_log_rows(), rows);
  f.controller->persist_status_log(QStringLiteral("Läuft"));
  EXPECT_EQ(f.controller->diagnostic_log_rows().back().message, QStringLiteral("Läuft"));
}

// The release channel is asked at most once per interval unless forced; a
// failure still moves the check time; skipped and older versions are absent.
TEST(ApplicationUpdates, IntervalSkipAndFailure) {
  ControllerFixture f;
  int asked = 0;
  std::optional<QString> failure;
  QString version = QStringLiteral("99.0.0.1");
  ControllerOptions options = f.options();
  options.latest_application_release = [&] {
    ++asked;
    if (failure) throw ApplicationUpdateError(*failure);
    ApplicationRelease release;
    release.version = version;
    release.notes = QStringLiteral("notes");
    return release;
  };
  f.controller = std::make_unique<LocalDownloadController>(f.paths, options);
  f.controller->attach_window(&f.window);
  f.clock.set(1'000'000.0);

  std::optional<ApplicationReleaseInfo> found = f.controller->application_update_release(false);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->version, version);
  EXPECT_EQ(f.controller->settings().last_application_check_epoch, 1'000'000.0);

  f.clock.set(1'000'000.0 + 3600);  // one hour later: within the 24 hours
  EXPECT_FALSE(f.controller->application_update_release(false));
  EXPECT_EQ(asked, 1);

  f.controller->skip_application_release(QStringLiteral("  99.0.0.1 "));
  EXPECT_EQ(f.controller->settings().skipped_application_version, QStringLiteral("99.0.0.1"));
  EXPECT_TRUE(f.controller->application_update_release(true));  // forced: asked, skip ignored
  EXPECT_EQ(asked, 2);
  f.clock.set(1'000'000.0 + 30 * 3600);
  EXPECT_FALSE(f.controller->application_update_release(false));  // skipped
  EXPECT_EQ(asked, 3);

  version = APPLICATION_VERSION;  // not newer
  EXPECT_FALSE(f.controller->application_update_release(true));

  failure = QStringLiteral("Der GitHub-Release-Kanal konnte nicht erreicht werden: timeout");
  f.clock.set(1'000'000.0 + 60 * 3600);
  EXPECT_THROW(f.controller->application_update_release(false), ApplicationUpdateError);
  EXPECT_EQ(f.controller->settings().last_application_check_epoch, 1'000'000.0 + 60 * 3600);

  f.controller->save_settings({{QStringLiteral("application_update_mode"), QStringLiteral("off")}});
  f.clock.set(1'000'000.0 + 90 * 3600);
  const int before = asked;
  EXPECT_FALSE(f.controller->application_update_release(false));
  EXPECT_EQ(asked, before);

  // Only a package this run downloaded can be handed over.
  EXPECT_THROW(f.controller->apply_application_release(DownloadedApplicationUpdateInfo{
                   {version, QString(), QString()}, QStringLiteral("/tmp/elsewhere.exe")}),
               ApplicationUpdateError);
}

}  // namespace
}  // namespace velmora
