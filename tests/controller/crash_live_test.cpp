// A process running the controller is killed (SIGKILL) while it records two
// live broadcasts (Streamlink for Twitch, yt-dlp with its ffmpeg for Kick),
// again and again. After each kill no recorder, nor what a recorder started,
// may be left writing, the live store must be intact, and the next start must
// keep what the killed run had written: the working files become pieces of
// the continued recording and end up in its saved file, never deleted or
// overwritten on the way.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <algorithm>
#include <csignal>
#include <iostream>
#include <map>
#include <thread>

#include "../live/live_publisher.h"
#include "base/download_layout.h"
#include "base/sqlite.h"
#include "controller_fixture.h"
#include "live/live_store.h"

namespace velmora {
namespace {

ControllerOptions live_options(const QString& engine) {
  ControllerOptions options;
  options.engine_executable = [engine](const QString&) { return engine; };
  options.streamlink_command_prefix =
      QStringList{QStringLiteral("python3"), test::fake_program(QStringLiteral("live_local_shim.py")),
                  QStringLiteral("streamlink")};
  options.live_tick_seconds = 0.25;
  return options;
}

// Runs in the child: record the followed channels until killed.
TEST(LiveCrash, DISABLED_Child) {
  const QString data = qEnvironmentVariable("VELMORA_LIVE_CRASH_DATA");
  if (data.isEmpty()) GTEST_SKIP();
  LocalDownloadController controller(RuntimePaths{data}, live_options(qEnvironmentVariable("VELMORA_LIVE_ENGINE")));
  controller.live().ensure_running();
  std::this_thread::sleep_for(std::chrono::seconds(120));
}

using test::processes_mentioning;

struct EndProcessesMentioning {
  QString text;
  ~EndProcessesMentioning() {
    for (pid_t pid : processes_mentioning(text)) ::kill(pid, SIGKILL);
  }
};

struct WorkingFile {
  qint64 bytes = 0;
  double seconds = 0;
};

// Working files by name with their size and playable length.
std::map<QString, WorkingFile> working_files(const QString& folder) {
  std::map<QString, WorkingFile> files;
  QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QFileInfo file(it.next());
    if (file.size() > 0) files[file.fileName()] = {file.size(), test::media_duration(file.absoluteFilePath())};
  }
  return files;
}

TEST(LiveCrash, KilledWhileRecordingKeepsEveryWrittenPieceAndLeavesNoRecorder) {
  ASSERT_TRUE(test::have_program(QStringLiteral("streamlink")));
  ASSERT_TRUE(test::have_program(QStringLiteral("yt-dlp")));
  const int rounds =
      qEnvironmentVariableIsSet("VELMORA_CRASH_ROUNDS") ? qEnvironmentVariableIntValue("VELMORA_CRASH_ROUNDS") : 10;
  test::TempDir shared;
  const QString www = shared.file(QStringLiteral("www"));
  test::LocalHttpServer server(www);
  test::LivePublisher alpha(www + QStringLiteral("/alpha"));
  auto gamma = std::make_unique<test::LivePublisher>(www + QStringLiteral("/gamma"));
  QJsonObject map;
  map.insert(QStringLiteral("twitch/alpha"), server.url(QStringLiteral("/alpha/live.m3u8")));
  map.insert(QStringLiteral("kick/gamma"), server.url(QStringLiteral("/gamma/live.m3u8")));
  const QString map_file = shared.file(QStringLiteral("streams.json"));
  test::write_text(map_file, QString::fromUtf8(QJsonDocument(map).toJson()));
  qputenv("VELMORA_LIVE_SHIM_MAP", map_file.toUtf8());
  const QString engine = shared.file(QStringLiteral("engine/yt-dlp"));
  test::write_text(engine, QStringLiteral("#!/bin/sh\nexec python3 '%1' yt-dlp \"$@\"\n")
                               .arg(test::fake_program(QStringLiteral("live_local_shim.py"))));
  QFile::setPermissions(engine, QFile::permissions(engine) | QFileDevice::ExeOwner);

  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    test::TempDir dir;
    const QString data = dir.file(QStringLiteral("data"));
    const QString media = dir.file(QStringLiteral("media"));
    // However the round ends, nothing it started may keep running: a leftover
    // recorder holds the test's output open and ctest would wait for it.
    const EndProcessesMentioning leftovers{media};
    const DownloadLayout layout = download_layout(media, true);
    test::write_text(data + QStringLiteral("/settings.json"),
                     QStringLiteral(R"({"download_directory": "%1", "live_max_concurrent_recordings": 2})").arg(media));
    {
      RuntimePaths paths{data};
      paths.ensure_exists();
      LiveStore store(paths.live_database());
      const LiveChannel twitch = store.upsert_channel(QStringLiteral("twitch"), QStringLiteral("alpha"),
                                                      QStringLiteral("https://www.twitch.tv/alpha"));
      const LiveChannel kick = store.upsert_channel(QStringLiteral("kick"), QStringLiteral("gamma"),
                                                    QStringLiteral("https://kick.com/gamma"));
      store.create_follow(twitch.id, layout.live_directory);
      store.create_follow(kick.id, layout.live_directory);
    }

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VELMORA_LIVE_CRASH_DATA"), data);
    env.insert(QStringLiteral("VELMORA_LIVE_ENGINE"), engine);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=LiveCrash.DISABLED_Child"),
                                                          QStringLiteral("--gtest_also_run_disabled_tests")});
    ASSERT_TRUE(child.waitForStarted(30000));
    // Both recorders are writing; the kill lands somewhere in the next seconds.
    ASSERT_TRUE(test::ControllerFixture::eventually(
        [&] { return working_files(layout.in_progress_directory).size() >= 2; }, 60000));
    if (round == 1) {
      // This time the Kick broadcast drops first and comes back under a new
      // address, so the recording that is killed has two pieces on disk.
      const QString back = QStringLiteral("gamma-%1").arg(round);
      auto returned = std::make_unique<test::LivePublisher>(www + u'/' + back);
      map.insert(QStringLiteral("kick/gamma"), server.url(u'/' + back + QStringLiteral("/live.m3u8")));
      test::write_text(map_file, QString::fromUtf8(QJsonDocument(map).toJson()));
      const QString gone = gamma->folder();
      gamma = std::move(returned);
      QDir(gone).removeRecursively();
      const auto kick_pieces = [&] {
        int pieces = 0;
        for (const auto& [name, file] : working_files(layout.in_progress_directory)) {
          pieces += name.startsWith(QStringLiteral("kick - gamma")) && file.seconds > 1 ? 1 : 0;
        }
        return pieces;
      };
      ASSERT_TRUE(test::ControllerFixture::eventually([&] { return kick_pieces() >= 2; }, 90000))
          << "the Kick recording never continued in a second piece";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(QRandomGenerator::global()->bounded(3000)));
    ::kill(static_cast<pid_t>(child.processId()), SIGKILL);
    QElapsedTimer since_kill;
    since_kill.start();
    child.waitForFinished(30000);

    // Every recorder ends with the application, and so does what they started
    // themselves (yt-dlp's ffmpeg): nothing writes the working files any more.
    test::ControllerFixture::eventually([&] { return processes_mentioning(media).empty(); });
    const std::vector<pid_t> survivors = processes_mentioning(media);
    for (pid_t pid : survivors) {
      ADD_FAILURE() << "process " << pid << " outlived the killed application: "
                    << test::read_text(QStringLiteral("/proc/%1/cmdline").arg(pid))
                           .replace(QChar(0), u'|')
                           .replace(u'\r', u' ')
                           .replace(u'\n', u' ')
                           .toStdString();
    }
    // Meant to be within 5 s; reported, not asserted, as a loaded machine may
    // take longer.
    std::cout << "round " << round << ": recorders ended " << since_kill.elapsed() << " ms after the kill\n";
    std::map<qint64, qint64> attempts;  // recording id -> attempts of the killed run
    {
      SqliteConnection db(RuntimePaths{data}.live_database(), {.read_only = true});
      EXPECT_EQ(db.integrity_check(), QStringLiteral("ok"));
      for (const SqlRow& row : db.query(QStringLiteral("SELECT id, attempt_count FROM live_recordings"))) {
        attempts[row.integer(QStringLiteral("id"))] = row.integer(QStringLiteral("attempt_count"));
      }
    }
    const std::map<QString, WorkingFile> killed_run = working_files(layout.in_progress_directory);
    double killed_seconds = 0;
    for (const auto& [name, file] : killed_run) killed_seconds += std::max(0.0, file.seconds);

    // The next start continues both recordings; closing saves them.
    test::RecordingWindow window;
    {
      LocalDownloadController controller(RuntimePaths{data}, live_options(engine));
      controller.attach_window(&window);
      ASSERT_TRUE(test::ControllerFixture::eventually(
          [&] {
            // Both relaunched by this run and writing again.
            int relaunched = 0;
            for (const LiveRecording& r : controller.live().store().list_recordings()) {
              relaunched += r.status == RecordingStatus::recording && r.attempt_count > attempts[r.id] ? 1 : 0;
            }
            return relaunched == 2;
          },
          60000))
          << window.log_lines().join(u'\n').toStdString();
      // Every earlier working file is still there, under its own name or
      // moved aside as a piece: nothing the killed run wrote was deleted.
      for (const auto& [name, file] : killed_run) {
        bool kept = false;
        for (const auto& [now_name, now_file] : working_files(layout.in_progress_directory)) {
          kept = kept || (now_name.startsWith(name.left(24)) && now_file.bytes >= file.bytes);
        }
        QStringList now;
        for (const auto& [now_name, now_file] : working_files(layout.in_progress_directory)) {
          now << QStringLiteral("%1 (%2 bytes)").arg(now_name).arg(now_file.bytes);
        }
        EXPECT_TRUE(kept) << name.toStdString() << " (" << file.bytes
                          << " bytes) is gone; now: " << now.join(u'|').toStdString();
      }
      controller.close();
    }
    double saved_seconds = 0;
    {
      LiveStore store(RuntimePaths{data}.live_database());
      const std::vector<LiveRecording> recordings = store.list_recordings();
      ASSERT_EQ(recordings.size(), 2u);
      for (const LiveRecording& r : recordings) {
        EXPECT_EQ(r.status, RecordingStatus::stopped) << r.last_error.value_or(QString()).toStdString();
        ASSERT_TRUE(r.destination);
        saved_seconds += test::media_duration(*r.destination);
      }
    }
    // The saved files hold the killed run's pieces (and what came after).
    EXPECT_GE(saved_seconds, killed_seconds - 1.0) << "killed run held " << killed_seconds << " s";
    const std::vector<pid_t> left = processes_mentioning(media);
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    EXPECT_TRUE(left.empty()) << left.size() << " recorder processes left after closing";
  }
}

}  // namespace
}  // namespace velmora
