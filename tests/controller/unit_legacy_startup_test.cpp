// Users of earlier versions keep their Twitch follows: the controller's start
// copies them into the live store once, drops old one-shots, stops the older
// store from recording what the scheduler now watches, and reports it.

#include <gtest/gtest.h>

#include "../live/live_runtime_fixture.h"
#include "app/settings.h"
#include "base/download_layout.h"
#include "controller_fixture.h"
#include "live/legacy_follow_migration.h"
#include "live/twitch_store.h"

namespace velmora {
namespace {

using test::ControllerFixture;

const QString MIGRATED =
    QStringLiteral("2 vorhandene Twitch-Follow(s) in die neue plattformübergreifende Live-Verwaltung übernommen.");

class LegacyStartupControllerTest : public ::testing::Test, public ControllerFixture {
 protected:
  void TearDown() override { controller.reset(); }

  void start() {
    controller.reset();
    write_settings(QStringLiteral("{\"download_directory\": \"%1\", \"live_quality\": \"720p\"}").arg(downloads));
    ControllerOptions o = options();
    o.live_prober = &prober;
    o.live_launcher = &launcher;
    o.live_power = &power;
    controller = std::make_unique<LocalDownloadController>(paths, o);
    seen_ = window.log_lines().size();
    controller->attach_window(&window);
  }
  // The log lines of the latest start.
  QStringList new_lines() { return window.log_lines().mid(seen_); }
  void old_store() {
    TwitchSubscriptionStore twitch(paths.twitch_database());
    twitch.add(QStringLiteral("https://www.twitch.tv/alpha"), QStringLiteral("/old"));
    twitch.add(QStringLiteral("https://www.twitch.tv/beta"), QStringLiteral("/old"), {.enabled = false});
    twitch.add(QStringLiteral("https://www.twitch.tv/once"), QStringLiteral("/old"), {.persistent_follow = false});
  }

  test::ScriptedProber prober;
  test::ScriptedLauncher launcher;
  test::CountingPower power;
  qsizetype seen_ = 0;
};

TEST_F(LegacyStartupControllerTest, FollowsMoveOnceAndTheOldStoreStopsRecordingThem) {
  old_store();
  start();
  EXPECT_TRUE(new_lines().contains(MIGRATED)) << new_lines().join(u'\n').toStdString();
  EXPECT_TRUE(new_lines().contains(QStringLiteral("1 alte Einmal-Live-Aufnahme(n) beim Programmstart verworfen.")));
  EXPECT_EQ(controller->live().store().list_follows().size(), 2u);
  TwitchSubscriptionStore* twitch = controller->live().twitch_store();
  ASSERT_NE(twitch, nullptr);
  const auto subscriptions = twitch->list();
  ASSERT_EQ(subscriptions.size(), 2u) << "the one-shot is gone";
  for (const TwitchSubscription& s : subscriptions) {
    EXPECT_FALSE(s.enabled);
    EXPECT_EQ(s.output_directory, controller->live().live_temp_directory());
  }

  // Saving the settings rewrites the old subscriptions' quality and folder too.
  const QString moved = dir.file(QStringLiteral("elsewhere"));
  controller->save_settings({{QStringLiteral("download_directory"), moved}});
  for (const TwitchSubscription& s : twitch->list()) {
    EXPECT_EQ(s.preferred_quality, QStringLiteral("720p"));
    EXPECT_EQ(s.output_directory, download_layout(moved, false).in_progress_directory);
  }

  start();
  EXPECT_FALSE(new_lines().contains(MIGRATED)) << "the second start copies nothing";
  EXPECT_EQ(controller->live().store().list_follows().size(), 2u);
}

TEST_F(LegacyStartupControllerTest, ABrokenOldFileIsLoggedAndLiveRecordingStillWorks) {
  test::write_text(paths.twitch_database(), QStringLiteral("this is not a database, only a text file of some size"));
  start();
  bool logged = false;
  for (const QString& line : new_lines()) logged = logged || line.startsWith(QStringLiteral("Live-Migration: "));
  EXPECT_TRUE(logged) << new_lines().join(u'\n').toStdString();
  EXPECT_EQ(controller->live().twitch_store(), nullptr);
  StreamerFollowRequest request;
  request.url = QStringLiteral("https://www.twitch.tv/alpha");
  request.platform_id = QStringLiteral("twitch");
  request.platform_name = QStringLiteral("Twitch");
  request.streamer_name = QStringLiteral("alpha");
  EXPECT_NO_THROW(controller->live().add_streamer_follow(request));
}

}  // namespace
}  // namespace velmora
