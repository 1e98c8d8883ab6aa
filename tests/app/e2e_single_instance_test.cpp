#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QUuid>
#include <csignal>
#include <memory>
#include <thread>

#include "base/sqlite.h"
#include "support.h"

namespace velmora {
namespace {

#ifdef VELMORA_EXECUTABLE

// One started application with its own data home and standard error.
struct Launch {
  std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
  QString data_home;

  QString data_directory() const { return data_home + QStringLiteral("/Velmora/Velmora Downloader"); }

  ~Launch() {
    if (process->state() != QProcess::NotRunning) {
      process->kill();
      process->waitForFinished(30000);
    }
  }
};

// Settings that keep the started application off the network: no update
// checks at launch (the engine on the search path counts as installed).
QString quiet_settings(const QString& download_directory) {
  return QStringLiteral(
             "{\"download_directory\": \"%1\", \"check_for_updates_on_launch\": false, "
             "\"application_update_mode\": \"off\"}")
      .arg(download_directory);
}

void write_settings(const QString& data_home, const QString& download_directory) {
  test::write_text(data_home + QStringLiteral("/Velmora/Velmora Downloader/settings.json"),
                   quiet_settings(download_directory));
}

// Starts the application; unless `fresh`, its data home gets quiet settings first.
std::unique_ptr<Launch> launch(const QString& instance_name, const QString& data_home, bool fresh = false) {
  auto result = std::make_unique<Launch>();
  result->data_home = data_home;
  if (!fresh && !QFileInfo::exists(data_home)) write_settings(data_home, data_home + QStringLiteral("/Medien"));
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  env.insert(QStringLiteral("FERROWIN_SINGLE_INSTANCE_NAME"), instance_name);
  env.insert(QStringLiteral("XDG_DATA_HOME"), data_home);
  result->process->setProcessEnvironment(env);
  result->process->start(QStringLiteral(VELMORA_EXECUTABLE), {});
  EXPECT_TRUE(result->process->waitForStarted(30000));
  return result;
}

// The data directory appears right after the instance took its name. The
// limit is generous: a loaded machine can take long to start the application,
// and the wait ends as soon as the folder is there.
bool wait_until_primary(const Launch& app, int milliseconds = 60000) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < milliseconds) {
    if (QDir(app.data_directory() + QStringLiteral("/logs")).exists()) return true;
    if (app.process->state() == QProcess::NotRunning) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

QString unique_name() {
  return QStringLiteral("velmora-e2e-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

TEST(Application, SecondLaunchHandsOverAndExits) {
  test::TempDir dir;
  const QString name = unique_name();
  auto first = launch(name, dir.file(QStringLiteral("first")));
  ASSERT_TRUE(wait_until_primary(*first)) << first->process->readAllStandardError().toStdString();

  auto second = launch(name, dir.file(QStringLiteral("second")), /*fresh=*/true);
  // How fast it hands over is a figure of bench/app_bench, not a check here.
  ASSERT_TRUE(second->process->waitForFinished(30000));
  EXPECT_EQ(second->process->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second->process->exitCode(), 0);
  // The second process never reached its data directory, so it opened no database.
  EXPECT_FALSE(QDir(second->data_home).exists());

  QByteArray errors;
  const QByteArray marker = "velmora: activation requested";
  QElapsedTimer timer;
  timer.start();
  while (!errors.contains(marker) && timer.elapsed() < 30000) {
    first->process->waitForReadyRead(100);
    errors += first->process->readAllStandardError();
  }
  first->process->waitForReadyRead(300);
  errors += first->process->readAllStandardError();
  EXPECT_EQ(errors.count(marker), 1) << errors.toStdString();
  EXPECT_EQ(first->process->state(), QProcess::Running);
}

// A temp cleaner removed the first instance's socket file: the next launch
// cannot reach it, but the lock in the data directory still turns it away
// before it opens anything.
TEST(Application, LaunchWithoutReachableInstanceStillYieldsToTheLockHolder) {
  test::TempDir dir;
  const QString name = unique_name();
  const QString home = dir.file(QStringLiteral("home"));
  auto first = launch(name, home);
  ASSERT_TRUE(wait_until_primary(*first)) << first->process->readAllStandardError().toStdString();
  ASSERT_TRUE(QFile::remove(QDir(QDir::tempPath()).filePath(name)));

  auto second = launch(name, home);
  ASSERT_TRUE(second->process->waitForFinished(10000));
  EXPECT_EQ(second->process->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second->process->exitCode(), 0);
  EXPECT_FALSE(second->process->readAllStandardError().contains("velmora: window shown"));
  EXPECT_EQ(first->process->state(), QProcess::Running);
}

// A settings file that cannot be read is kept beside it and the start-up
// says so in the activity log, before the next save replaces it.
TEST(Application, BrokenSettingsAreKeptAndLogged) {
  test::TempDir dir;
  const QString home = dir.file(QStringLiteral("home"));
  const QString data = home + QStringLiteral("/Velmora/Velmora Downloader");
  test::write_text(data + QStringLiteral("/settings.json"), QStringLiteral("{\"language\": \"de\", oops"));
  auto app = launch(unique_name(), home, /*fresh=*/true);
  ASSERT_TRUE(wait_until_primary(*app));
  QElapsedTimer timer;
  timer.start();
  auto logged = [&] {
    const QStringList logs = QDir(data + QStringLiteral("/logs")).entryList({QStringLiteral("*.log")});
    return !logs.isEmpty() && test::read_text(data + QStringLiteral("/logs/") + logs.first())
                                  .contains(QStringLiteral("settings.json.broken aufbewahrt"));
  };
  while (!logged() && timer.elapsed() < 30000) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(logged());
  EXPECT_EQ(test::read_text(data + QStringLiteral("/settings.json.broken")),
            QStringLiteral("{\"language\": \"de\", oops"));
}

TEST(Application, DifferentInstanceNamesRunSideBySide) {
  test::TempDir dir;
  auto one = launch(unique_name(), dir.file(QStringLiteral("one")));
  auto two = launch(unique_name(), dir.file(QStringLiteral("two")));
  ASSERT_TRUE(wait_until_primary(*one));
  ASSERT_TRUE(wait_until_primary(*two));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(one->process->state(), QProcess::Running);
  EXPECT_EQ(two->process->state(), QProcess::Running);
}

// Start-up merges the download tree below the configured folder; a folder that
// cannot be created is logged and the application still comes up.
TEST(Application, PreparesTheDownloadFolderOrLogsWhyNot) {
  test::TempDir dir;
  test::write_text(dir.file(QStringLiteral("plain-file")), QStringLiteral("x"));
  const std::vector<std::pair<QString, bool>> cases = {
      {dir.file(QStringLiteral("Medien")), true},
      {dir.file(QStringLiteral("plain-file/Medien")), false},
  };
  int n = 0;
  for (const auto& [folder, usable] : cases) {
    SCOPED_TRACE(folder.toStdString());
    const QString home = dir.file(QStringLiteral("home%1").arg(n++));
    const QString data = home + QStringLiteral("/Velmora/Velmora Downloader");
    write_settings(home, folder);
    auto app = launch(unique_name(), home);
    const QString queue_folder = folder + QStringLiteral("/Velmora Downloader/downloads/Queue");
    QElapsedTimer timer;
    timer.start();
    auto logged = [&] {
      const QStringList logs = QDir(data + QStringLiteral("/logs")).entryList({QStringLiteral("*.log")});
      return !logs.isEmpty() && test::read_text(data + QStringLiteral("/logs/") + logs.first())
                                    .contains(QStringLiteral("Download-Ordner konnte nicht vorbereitet werden"));
    };
    while (timer.elapsed() < 60000 && !QDir(queue_folder).exists() && !logged())
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(QDir(queue_folder).exists(), usable);
    EXPECT_EQ(logged(), !usable);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(app->process->state(), QProcess::Running) << app->process->readAllStandardError().toStdString();
  }
}

// The window comes up, and a termination request ends the application cleanly: exit code 0 and a queue database closed
// intact.
TEST(Application, ShowsItsWindowAndQuitsCleanly) {
  test::TempDir dir;
  QElapsedTimer timer;
  timer.start();
  auto app = launch(unique_name(), dir.file(QStringLiteral("home")));
  QByteArray errors;
  const QByteArray marker = "velmora: window shown";
  while (!errors.contains(marker) && timer.elapsed() < 30000 && app->process->state() == QProcess::Running) {
    app->process->waitForReadyRead(50);
    errors += app->process->readAllStandardError();
  }
  // How fast the window comes up is a figure of bench/app_bench, not a check here.
  ASSERT_TRUE(errors.contains(marker)) << errors.toStdString();

  ::kill(static_cast<pid_t>(app->process->processId()), SIGTERM);
  ASSERT_TRUE(app->process->waitForFinished(20000));
  EXPECT_EQ(app->process->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(app->process->exitCode(), 0);
  SqliteConnection queue(app->data_directory() + QStringLiteral("/queue.sqlite3"), {.read_only = true});
  EXPECT_EQ(queue.integrity_check(), QStringLiteral("ok"));
}

#else

TEST(Application, NeedsTheApplicationBuilt) {
  GTEST_SKIP() << "built without the user interface";
}

#endif

}  // namespace
}  // namespace velmora
