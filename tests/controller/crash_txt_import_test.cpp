// A process running the controller imports a 300-line TXT file and is killed
// (SIGKILL) again and again: at random moments, and right while a batch's
// sources go into the queue, whose rows live in another database than the
// batch cursor. Every restart must continue at the batch the cursor names,
// and the finished import must equal one that was never interrupted: the same
// queue rows, the same audit trail row for row, the same counts.
//
// The probes are scripted with a delay per call: the real engine needs about
// a second per probe, far too slow for ten rounds of 240 sources.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <csignal>
#include <iostream>
#include <thread>

#include "base/sqlite.h"
#include "import_fixture.h"
#include "planning/importer.h"

namespace velmora {

// Readable audit rows in failure messages.
inline void PrintTo(const ImportResult& r, std::ostream* os) {
  *os << r.source.toStdString() << " " << r.status.toStdString() << "/" << r.reason.value_or(QString()).toStdString();
}

namespace {

using namespace std::chrono_literals;

constexpr auto PROBE_DELAY = 100ms;
// Widens the moment between the first queued source of a batch and its
// completion, so kills can land there.
constexpr auto PER_QUEUED_SOURCE = 5ms;
constexpr int SOURCES_PER_VIDEO_CYCLE = 120;

QString video_id(int v) {
  return QStringLiteral("Crash%1xxxx").arg(v, 2, 10, QLatin1Char('0'));
}

QString spelled(int v, int spelling) {
  switch (spelling % 3) {
    case 0:
      return QStringLiteral("https://www.youtube.com/watch?v=") + video_id(v);
    case 1:
      return QStringLiteral("youtu.be/") + video_id(v);
    default:
      return QStringLiteral("https://m.youtube.com/watch?v=%1&si=abc").arg(video_id(v));
  }
}

// 300 lines: comments and blanks, videos named again in later batches, a
// video named twice in a row in different spellings, sources that answer 404
// and videos whose title and length repeat an earlier one's.
QStringList file_lines() {
  QStringList lines;
  int k = 0;
  for (int i = 0; i < 300; ++i) {
    if (i % 20 == 0) {
      lines << QStringLiteral("# Abschnitt %1").arg(i / 20);
    } else if (i % 20 == 10) {
      lines << QString();
    } else {
      // Every ninth source names the one before it again, spelled otherwise.
      lines << (k % 9 == 8 ? spelled((k - 1) % SOURCES_PER_VIDEO_CYCLE, k + 1)
                           : spelled(k % SOURCES_PER_VIDEO_CYCLE, k));
      ++k;
    }
  }
  return lines;
}

test::ProbeAnswer delayed(test::ProbeAnswer answer) {
  return [answer](int call, const EventFlag& cancel) {
    if (cancel.wait(PROBE_DELAY)) return test::until_cancelled(cancel);
    return answer(call, cancel);
  };
}

// The same answers in every process, by canonical source.
void script_probes(test::ScriptedImportProbes& probes) {
  for (const QString& line : file_lines()) {
    const std::optional<ImportEntry> entry = parse_import_line(line);
    if (!entry) continue;
    const int v = entry->value.section(QStringLiteral("Crash"), 1).left(2).toInt();
    if (v % 11 == 4) {
      probes.on(entry->value, delayed(test::fails(QStringLiteral("ERROR: HTTP Error 404: Not Found"),
                                                  QStringLiteral("unavailable"))));
    } else if (v % 13 == 6 && v >= 40) {
      // Another upload of video v - 40: same title and length, another id.
      probes.on(entry->value, delayed(test::answers(test::video_metadata(
                                  video_id(v), QStringLiteral("Lied %1 (Live)").arg(v - 40), 100.0 + v - 40))));
    } else {
      probes.on(entry->value, delayed(test::answers(test::video_metadata(
                                  video_id(v), QStringLiteral("Lied %1 – live").arg(v), 100.0 + v))));
    }
  }
}

qint64 session_count(SqliteConnection& imports) {
  return imports.query_one(QStringLiteral("SELECT COUNT(*) AS n FROM import_sessions"))->integer(QStringLiteral("n"));
}

// Runs in the child: import the file (or continue the session a killed run
// left) until it is complete.
TEST(TxtImportCrash, DISABLED_Child) {
  const QString data = qEnvironmentVariable("VELMORA_IMPORT_CRASH_DATA");
  if (data.isEmpty()) GTEST_SKIP();
  const QString txt = qEnvironmentVariable("VELMORA_IMPORT_CRASH_TXT");
  const QString signal = qEnvironmentVariable("VELMORA_IMPORT_CRASH_SIGNAL");
  const RuntimePaths paths{data};

  test::ScriptedImportProbes probes;
  script_probes(probes);
  test::RecordingWindow window;
  ControllerOptions options;
  options.engine_executable = [](const QString&) { return test::fake_program(QStringLiteral("fake_yt_dlp.py")); };
  // No downloads: a start finds no engine version and stops.
  options.engine_version = [](const QString&) { return std::optional<QString>(); };
  options.import_probe = probes.factory();
  std::atomic<bool> signalled{false};
  options.checkpoint = [&](RacePoint point, qint64) {
    if (point != RacePoint::import_source_queued) return;
    if (!signal.isEmpty() && !signalled.exchange(true)) test::write_text(signal, QStringLiteral("queueing"));
    std::this_thread::sleep_for(PER_QUEUED_SOURCE);
  };
  LocalDownloadController controller(paths, options);
  controller.attach_window(&window);  // continues what a killed run left

  const auto sessions = [&] {
    SqliteConnection imports(paths.import_database(), {.read_only = true});
    return session_count(imports);
  };
  if (sessions() == 0) {
    ASSERT_TRUE(controller.begin_import_review(
        txt, window::DownloadRequest{QString(), QStringLiteral("audio"), QStringLiteral("mp3"), data + "/media"}));
  }
  QString status;
  ASSERT_TRUE(test::ControllerFixture::eventually(
      [&] {
        if (sessions() == 0) return false;
        status = controller.import_sessions().get(1).status;
        return status != import_status::active && status != import_status::paused;
      },
      120000));
  ASSERT_EQ(status, import_status::completed) << window.log_lines().join(u'\n').toStdString();
}

struct Child {
  std::unique_ptr<QProcess> process;

  Child(const QString& data, const QString& txt, const QString& signal) : process(std::make_unique<QProcess>()) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VELMORA_IMPORT_CRASH_DATA"), data);
    env.insert(QStringLiteral("VELMORA_IMPORT_CRASH_TXT"), txt);
    env.insert(QStringLiteral("VELMORA_IMPORT_CRASH_SIGNAL"), signal);
    process->setProcessEnvironment(env);
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(QCoreApplication::applicationFilePath(),
                   {QStringLiteral("--gtest_filter=TxtImportCrash.DISABLED_Child"),
                    QStringLiteral("--gtest_also_run_disabled_tests")});
  }
  bool finished_ok(int timeout_ms) {
    return process->waitForFinished(timeout_ms) && process->exitStatus() == QProcess::NormalExit &&
           process->exitCode() == 0;
  }
  void kill() {
    if (process->state() != QProcess::NotRunning) ::kill(static_cast<pid_t>(process->processId()), SIGKILL);
    process->waitForFinished(10000);
  }
};

struct Snapshot {
  std::optional<ImportSession> session;
  std::vector<ImportResult> results;
  std::vector<QString> queue_values;  // sorted
  bool staged = false;
};

Snapshot read_state(const QString& data) {
  const RuntimePaths paths{data};
  Snapshot s;
  {
    SqliteConnection queue(paths.database(), {.read_only = true});
    EXPECT_EQ(queue.integrity_check(), QStringLiteral("ok"));
    for (const SqlRow& row : queue.query(QStringLiteral("SELECT source_value FROM queue_items ORDER BY source_value")))
      s.queue_values.push_back(row.text(QStringLiteral("source_value")));
  }
  {
    SqliteConnection imports(paths.import_database(), {.read_only = true});
    EXPECT_EQ(imports.integrity_check(), QStringLiteral("ok"));
    EXPECT_LE(session_count(imports), 1);
  }
  ImportSessionStore store(paths.import_database());
  try {
    s.session = store.get(1);
  } catch (const NotFound&) {
    return s;
  }
  {
    s.results = store.results(s.session->id);
    s.staged = store.staged_batch(s.session->id, s.session->next_batch).has_value();
  }
  return s;
}

TEST(TxtImportCrash, KilledImportContinuesAtItsBatchAndEndsLikeAnUninterruptedOne) {
  const int rounds = qEnvironmentVariableIsSet("VELMORA_IMPORT_CRASH_ROUNDS")
                         ? qEnvironmentVariableIntValue("VELMORA_IMPORT_CRASH_ROUNDS")
                         : 10;
  const quint32 seed = qEnvironmentVariableIsSet("VELMORA_IMPORT_CRASH_SEED")
                           ? static_cast<quint32>(qEnvironmentVariableIntValue("VELMORA_IMPORT_CRASH_SEED"))
                           : QRandomGenerator::global()->generate();
  std::cout << "import crash seed: " << seed << " (VELMORA_IMPORT_CRASH_SEED)" << std::endl;
  QRandomGenerator random(seed);

  test::TempDir dir;
  const QString txt = dir.file(QStringLiteral("Liste.txt"));
  test::write_text(txt, file_lines().join(u'\n') + u'\n');
  const auto fresh_data = [&](const QString& name) {
    const QString data = dir.file(name);
    test::write_text(data + QStringLiteral("/settings.json"),
                     QStringLiteral(R"({"youtube_cookies_from_browser": "none"})"));
    return data;
  };

  // The reference: the same import, never interrupted.
  const QString reference_data = fresh_data(QStringLiteral("reference"));
  QElapsedTimer timer;
  timer.start();
  {
    Child child(reference_data, txt, QString());
    ASSERT_TRUE(child.finished_ok(120000));
  }
  std::cout << "uninterrupted import: " << timer.elapsed() << " ms" << std::endl;
  const Snapshot reference = read_state(reference_data);
  ASSERT_TRUE(reference.session);
  ASSERT_EQ(reference.session->status, import_status::completed);
  const int sources = static_cast<int>(reference.session->sources.size());
  ASSERT_EQ(static_cast<int>(reference.results.size()), sources);
  // The file holds every kind of outcome, so a doubled or lost one shows.
  std::map<QString, int> kinds;
  for (const ImportResult& r : reference.results) kinds[r.status + u'/' + r.reason.value_or(QString())] += 1;
  for (const char* kind : {"queued/", "duplicate/", "quarantine/unavailable", "quarantine/possible_duplicate"})
    EXPECT_GT(kinds[QString::fromLatin1(kind)], 0) << kind;

  const QString data = fresh_data(QStringLiteral("crashed"));
  int killed_while_queueing = 0;
  int killed_mid_import = 0;
  for (int round = 0; round < rounds; ++round) {
    const QString signal = dir.file(QStringLiteral("queueing-%1").arg(round));
    Child child(data, txt, signal);
    ASSERT_TRUE(child.process->waitForStarted(30000));
    // Odd rounds: any moment; even rounds: while a batch's sources are being queued.
    const auto signalled = [&] { return QFileInfo::exists(signal) || child.process->waitForFinished(0); };
    if (round % 2 == 1 || !test::ControllerFixture::eventually(signalled, 60000)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100 + random.bounded(1500)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(random.bounded(60)));
    }
    child.kill();

    const Snapshot now = read_state(data);
    if (!now.session) continue;  // killed while the file was still being read
    const ImportSession& s = *now.session;
    if (s.status != import_status::completed) ++killed_mid_import;
    killed_while_queueing += now.staged ? 1 : 0;
    std::cout << "round " << round << ": " << s.status.toStdString() << " at batch " << s.next_batch
              << (now.staged ? ", its outcome staged" : "") << ", " << now.queue_values.size() << " queue rows"
              << std::endl;
    // Audit rows exist for the completed batches only, exactly as in the reference.
    const size_t done = std::min<size_t>(static_cast<size_t>(sources), static_cast<size_t>(s.next_batch - 1) * 50);
    ASSERT_EQ(now.results.size(), done) << "round " << round << ", next batch " << s.next_batch;
    EXPECT_TRUE(std::equal(now.results.begin(), now.results.end(), reference.results.begin())) << "round " << round;
    const auto queued = std::count_if(now.results.begin(), now.results.end(),
                                      [](const ImportResult& r) { return r.status == "queued"; });
    EXPECT_EQ(s.queued_count, static_cast<int>(queued)) << "round " << round;
    // Nothing beyond the batch being worked on reached the queue.
    const QStringList reached = s.sources.mid(0, static_cast<qsizetype>(s.next_batch) * 50);
    for (const QString& value : now.queue_values) EXPECT_TRUE(reached.contains(value)) << value.toStdString();
  }
  std::cout << "kills while the import ran: " << killed_mid_import << " of " << rounds
            << ", while a batch was being queued: " << killed_while_queueing << std::endl;
  EXPECT_GT(killed_mid_import, 0) << "no kill landed inside the import";

  {
    Child child(data, txt, QString());
    ASSERT_TRUE(child.finished_ok(120000));
  }
  const Snapshot final_state = read_state(data);
  ASSERT_TRUE(final_state.session);
  EXPECT_EQ(final_state.session->status, import_status::completed);
  EXPECT_EQ(final_state.session->queued_count, reference.session->queued_count);
  EXPECT_EQ(final_state.session->quarantine_count, reference.session->quarantine_count);
  EXPECT_EQ(final_state.session->next_batch, reference.session->next_batch);
  EXPECT_EQ(final_state.results, reference.results);
  EXPECT_EQ(final_state.queue_values, reference.queue_values);
}

}  // namespace
}  // namespace velmora
