// The TXT import pipeline through the controller, on real SQLite files with
// scripted probes: batches, rate limits, access checks, user actions, limits
// and the moments where a user action races a worker.

#include <gtest/gtest.h>

#include <QFile>
#include <thread>

#include "import_fixture.h"
#include "planning/import_sessions.h"

namespace velmora {
namespace {

using test::answers;
using test::fails;
using test::ImportFixture;
using test::youtube;

// Builds a distinct id of exactly 11 characters for each number used here. 7 gives "Vid007xxxxx";
// from 1000 on the number takes a fourth digit, so the cut to 11 drops one x: 1000 gives
// "Vid1000xxxx".
QString vid(int i) {
  return QStringLiteral("Vid%1xxxxx").arg(i, 3, 10, QLatin1Char('0')).left(11);
}

// The access check test throws this text with the category "restricted" and expects the session to
// wait for "access_check".
const QString BOT_CHECK = QStringLiteral(
    "ERROR: [youtube] Vid000xxxxx: Sign in to confirm you’re not a bot. Use --cookies-from-browser for the "
    "authentication.");

// Runs one file with four kinds of line through the whole import and checks the outcome line by
// line. The expected totals depend on the arithmetic in kind_of, so a change to the kinds or to
// the 120 lines also changes the counts, the row index and the status text below.
TEST(TxtImportPipeline, ChecksEveryBatchAndQueuesOnlyReadySources) {
  ImportFixture f;
  auto& c = f.make_importing();
  // What each line of the file is, by its number.
  enum class Kind { ready, unavailable, in_queue, known_media };
  // Of the numbers 0 to 119, twelve end in 3 and twelve end in 7. Number 50 is the single known
  // medium, which leaves 120 - 12 - 12 - 1 = 95 ready lines.
  const auto kind_of = [](int i) {
    if (i == 50) return Kind::known_media;
    if (i % 10 == 3) return Kind::unavailable;
    if (i % 10 == 7) return Kind::in_queue;
    return Kind::ready;
  };
  // The comment line and the blank line must not count as sources: exactly 120 results are
  // expected further down.
  QStringList lines{QStringLiteral("# exported list"), QString()};
  for (int i = 0; i < 120; ++i) {
    const QString source = youtube(vid(i));
    lines << source;
    switch (kind_of(i)) {
      case Kind::unavailable:
        break;  // unscripted: the probe answers 404
      case Kind::in_queue:
        // The row must exist before the import starts. The source still gets a probe script,
        // because a line that is already queued is expected to be probed once like the others.
        f.add(source);
        f.probes.on(source, answers(test::video_metadata(vid(i), QStringLiteral("Song %1").arg(i))));
        break;
      case Kind::known_media:
        f.probes.on(source, answers(test::video_metadata(QStringLiteral("KnownKnown1"), QStringLiteral("Known"))));
        break;
      case Kind::ready:
        f.probes.on(source, answers(test::video_metadata(vid(i), QStringLiteral("Song %1").arg(i))));
        break;
    }
  }
  const qint64 known_row = f.add(youtube(QStringLiteral("KnownKnown1")));
  c.queue().set_source_metadata(known_row, QStringLiteral("youtube"), QStringLiteral("KnownKnown1"),
                                QStringLiteral("Known"), 60.0);
  const QString path = f.write_txt(QStringLiteral("list.txt"), lines);

  ASSERT_TRUE(c.begin_import_review(path, f.defaults()));
  const qint64 id = f.wait_for_session();
  ASSERT_TRUE(f.eventually([&] { return f.status_of_session(id) == import_status::completed; }, 20000))
      << f.window.log_lines().join(u'\n').toStdString();

  const ImportSession done = c.import_sessions().get(id);
  // 120 sources in batches of 50 make 50 + 50 + 20, hence three batches. next_batch counts from 1
  // and ends one past the last, at 4.
  EXPECT_EQ(done.total_batches, 3);
  EXPECT_EQ(done.next_batch, 4);
  EXPECT_EQ(done.queued_count, 95);
  // One more than the twelve lines whose result has the status "quarantine", so this counter is
  // not simply the number of results with that status.
  EXPECT_EQ(done.quarantine_count, 13);
  const std::vector<ImportResult> results = c.import_sessions().results(id);
  ASSERT_EQ(results.size(), 120u);
  for (int i = 0; i < 120; ++i) {
    const ImportResult& r = results[static_cast<size_t>(i)];
    // Probes may run in parallel, yet the results have to come back in the order of the file.
    EXPECT_EQ(r.source, youtube(vid(i))) << i;
    switch (kind_of(i)) {
      case Kind::ready:
        EXPECT_EQ(r.status, QStringLiteral("queued")) << i;
        EXPECT_EQ(r.title, QStringLiteral("Song %1").arg(i));
        break;
      case Kind::in_queue:
        EXPECT_EQ(r.status, QStringLiteral("duplicate")) << i;
        // A line whose address is already queued carries no reason, whereas the known medium below
        // explains itself in its detail text.
        EXPECT_EQ(r.reason, std::nullopt);
        break;
      case Kind::unavailable:
        EXPECT_EQ(r.status, QStringLiteral("quarantine")) << i;
        EXPECT_EQ(r.reason, QStringLiteral("unavailable")) << i;
        break;
      case Kind::known_media:
        EXPECT_EQ(r.status, QStringLiteral("duplicate")) << i;
        EXPECT_EQ(r.detail, QStringLiteral("Dieses Video ist bereits in der Warteschlange oder wurde schon geladen."));
        break;
    }
    // Holds for all four kinds: no source is skipped, and none is probed a second time in a later
    // batch.
    EXPECT_EQ(f.probes.calls(youtube(vid(i))), 1) << i;
  }
  // This is an upper bound only; a run that never probed two sources at once would pass as well.
  EXPECT_LE(f.probes.max_parallel(), TxtImports::IMPORT_PREFLIGHT_WORKERS);
  // 12 rows were there before, the known medium, and 95 new ones with their metadata.
  const std::vector<QueueItem> rows = c.queue().list_items();
  EXPECT_EQ(rows.size(), 12u + 1u + 95u);
  const QueueItem first = c.queue().list_items().at(13);
  EXPECT_EQ(first.media_id, vid(0));
  EXPECT_EQ(first.format_or_quality, QStringLiteral("mp3"));
  EXPECT_EQ(first.output_directory, f.downloads);
  EXPECT_TRUE(f.window.status_lines().contains(QStringLiteral("Import fertig: 95 bereit, 13 im lokalen Protokoll.")));
  // A completed import leaves the list by itself, unlike a stopped one, which stays listed until
  // it is deleted.
  EXPECT_TRUE(c.import_session_rows().empty());
}

// The middle one of three sources hits the limit on its first probe only. The import has to wait,
// repeat the batch and finish without user action, and the sources that had already answered must
// not be recorded twice.
TEST(TxtImportPipeline, RateLimitPausesHoldsTheQueueAndPlansTheWholeBatchAgain) {
  ImportFixture f;
  auto& c = f.make_importing();
  const QStringList sources{youtube(vid(1)), youtube(vid(2)), youtube(vid(3))};
  f.probes.on(sources[0], answers(test::video_metadata(vid(1), QStringLiteral("One"))));
  f.probes.on(sources[1], [](int call, const EventFlag&) -> QJsonObject {
    if (call == 1) throw PreflightError(QStringLiteral("ERROR: HTTP Error 429: Too Many Requests"), "rate_limit");
    return test::video_metadata(vid(2), QStringLiteral("Two"));
  });
  f.probes.on(sources[2], answers(test::video_metadata(vid(3), QStringLiteral("Three"))));
  // Read before the import begins, so the lower bounds below hold no matter how late the worker
  // meets the limit.
  const double started = f.clock.now();
  ASSERT_TRUE(c.begin_import_review(f.write_txt(QStringLiteral("a.txt"), sources), f.defaults()));
  const qint64 id = f.wait_for_session();
  ASSERT_TRUE(f.eventually([&] { return f.status_of_session(id) == import_status::completed; }));

  // The pause held new downloads for as long as the import waited.
  EXPECT_GE(c.global_pause_until(), started + TxtImports::IMPORT_RATE_LIMIT_PAUSE_SECONDS);
  // The fixture's clock has itself moved past the pause, so the worker did not resume early.
  EXPECT_GE(f.clock.now(), started + TxtImports::IMPORT_RATE_LIMIT_PAUSE_SECONDS);
  EXPECT_EQ(f.probes.calls(sources[1]), 2);
  // Nothing of the interrupted batch was recorded: each source once.
  const std::vector<ImportResult> results = c.import_sessions().results(id);
  ASSERT_EQ(results.size(), 3u);
  for (const ImportResult& r : results) EXPECT_EQ(r.status, QStringLiteral("queued"));
  EXPECT_EQ(c.import_sessions().get(id).queued_count, 3);
  // One interruption gives exactly one log line, however long the wait lasts.
  EXPECT_TRUE(f.window.log_lines().filter(QStringLiteral("YouTube-Limit blockiert Import")).size() == 1);
}

// The first probe demands an access check, later ones succeed. The session must stay paused
// through a controller restart and continue only after an explicit retry.
TEST(TxtImportPipeline, AccessCheckWaitsForRetryAlsoAcrossARestart) {
  ImportFixture f;
  // The controller is replaced halfway through, so this part goes through f.controller; a
  // reference taken here would dangle after the reset.
  f.make_importing();
  const QString source = youtube(vid(0));
  f.probes.on(source, [](int call, const EventFlag&) -> QJsonObject {
    if (call == 1) throw PreflightError(BOT_CHECK, QStringLiteral("restricted"));
    return test::video_metadata(vid(0), QStringLiteral("Zero"));
  });
  ASSERT_TRUE(f.controller->begin_import_review(f.write_txt(QStringLiteral("a.txt"), {source}), f.defaults()));
  const qint64 id = f.wait_for_session();
  ASSERT_TRUE(f.eventually([&] { return f.status_of_session(id) == import_status::paused; }));
  // The paused status alone does not show that the worker has ended, so that is awaited
  // separately.
  ASSERT_TRUE(f.eventually([&] { return !f.controller->imports().worker_alive(id); }));
  const std::vector<ImportRow> rows = f.controller->import_session_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].wait_reason, QStringLiteral("access_check"));
  EXPECT_EQ(rows[0].verification_url, source);
  // Zero because no timer runs: this wait ends with a user action, not with the passing of time.
  EXPECT_EQ(rows[0].remaining_seconds, 0);
  EXPECT_EQ(rows[0].message, QStringLiteral("YouTube verlangt eine Zugriffsprüfung – der Import bleibt bis zur "
                                            "manuellen Bestätigung pausiert."));

  // A restart does not probe it again.
  f.controller.reset();
  // The fixture keeps its files, probe scripts and call counts, so the new controller finds the
  // stored session and the next probe of this source would be call 2.
  auto& c = f.make_importing();
  // Gives a worker that was wrongly started time to show itself; without the delay the count of 1
  // could be read before its probe.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(f.probes.calls(source), 1);
  EXPECT_EQ(f.status_of_session(id), import_status::paused);

  ASSERT_TRUE(c.retry_import_session(id));
  ASSERT_TRUE(f.eventually([&] { return f.status_of_session(id) == import_status::completed; }));
  EXPECT_EQ(f.probes.calls(source), 2);
  EXPECT_EQ(c.import_sessions().results(id).size(), 1u);
}

// Retrying an import lifts the hold that import set, never the longer or
// shorter hold that failed downloads set.
TEST(TxtImportPipeline, RetryLiftsOnlyTheSessionsOwnHold) {
  ImportFixture f;
  auto& c = f.make_importing();
  // The import's own pause has to reach beyond these 600 seconds. Only then does the overall hold
  // rise above this value and visibly fall back to it after the retry.
  const double download_hold = f.clock.now() + 600;
  c.jobs().hold_new_starts_until(download_hold);
  const QString source = youtube(vid(0));
  f.probes.on(source, [](int call, const EventFlag& cancel) -> QJsonObject {
    // Only call 1 meets the limit. Later calls block until cancelled, so the worker started by the
    // retry cannot set a fresh hold before the final check.
    if (call == 1) throw PreflightError(QStringLiteral("ERROR: HTTP Error 429: Too Many Requests"), "rate_limit");
    return test::until_cancelled(cancel);
  });
  ASSERT_TRUE(c.begin_import_review(f.write_txt(QStringLiteral("a.txt"), {source}), f.defaults()));
  const qint64 id = f.wait_for_session();
  // The worker slept out its pause and is probing the batch again.
  ASSERT_TRUE(f.eventually([&] { return f.probes.calls(source) == 2; }));
  EXPECT_GT(c.global_pause_until(), download_hold);

  ASSERT_TRUE(c.pause_import_session(id));
  ASSERT_TRUE(f.eventually([&] { return !c.imports().worker_alive(id); }));
  // The pause cancelled the probe in the middle of its batch, and an unfinished batch leaves no
  // results behind.
  EXPECT_TRUE(c.import_sessions().results(id).empty());
  ASSERT_TRUE(c.retry_import_session(id));
  // The overall value drops to exactly the earlier hold, which works only if the two holds are
  // kept apart and not merged into one maximum.
  EXPECT_EQ(c.global_pause_until(), download_hold);
}

// Fills all five places with imports whose probes never finish on their own, then checks the
// refusal of a sixth, the release of a place by a stop, and the recognition of a file that was
// already imported.
TEST(TxtImportPipeline, AtMostFiveImportsAndEachFileOnce) {
  ImportFixture f;
  auto& c = f.make_importing();
  std::vector<qint64> ids;
  for (int i = 0; i < 5; ++i) {
    const QString source = youtube(vid(i));
    f.probes.on(source, [](int, const EventFlag& cancel) { return test::until_cancelled(cancel); });
    const QString path = f.write_txt(QStringLiteral("f%1.txt").arg(i), {source});
    ASSERT_TRUE(c.begin_import_review(path, f.defaults())) << i;
    // The session is created in the background after begin_import_review has returned. Waiting for
    // each one keeps the ids in step with the loop: a new store numbers them 1 to 5, so file f0
    // gets id 1.
    ASSERT_TRUE(f.eventually([&] { return f.last_session_id() == i + 1; })) << i;
    ids.push_back(i + 1);
  }
  const QString sixth = f.write_txt(QStringLiteral("f5.txt"), {youtube(vid(5))});
  EXPECT_FALSE(c.begin_import_review(sixth, f.defaults()));
  EXPECT_EQ(f.window.status_lines()
                .filter(QStringLiteral("Das Limit gleichzeitig verwalteter TXT-Importe ist erreicht."))
                .size(),
            1);

  // A stopped import stays visible but frees its place.
  ASSERT_TRUE(c.stop_import_session(ids[0]));
  // A second stop has nothing left to do and reports false.
  EXPECT_FALSE(c.stop_import_session(ids[0]));
  // The same file under another letter case is the same import, also once stopped.
  const QString again = f.txt_dir.toUpper() + QStringLiteral("/F0.TXT");
  // A place is free at this point, so the refusal comes from the matching path and not from the
  // limit.
  EXPECT_FALSE(c.begin_import_review(again, f.defaults()));
  // Workers report too, so the refusal is looked for among the statuses.
  EXPECT_EQ(f.window.status_lines().filter(QStringLiteral("Diese TXT-Datei ist bereits")).size(), 1);

  EXPECT_TRUE(c.begin_import_review(sixth, f.defaults()));
  ASSERT_TRUE(f.eventually([&] { return f.last_session_id() == 6; }));
  // Four running imports, the stopped one and the sixth: the limit applies to imports that still
  // hold a place, not to the rows shown.
  EXPECT_EQ(c.import_session_rows().size(), 6u);
}

// Takes one import through pause and resume to completion, then deletes a second one while its
// worker is probing. Calls that do not fit the current state return false.
TEST(TxtImportPipeline, PauseResumeStopAndDeleteFromTheBanner) {
  ImportFixture f;
  auto& c = f.make_importing();
  const QString slow = youtube(vid(1));
  // Atomic because the probe reads it on a worker thread while the test changes it.
  std::atomic<bool> blocking{true};
  f.probes.on(slow, [&](int, const EventFlag& cancel) -> QJsonObject {
    if (blocking) return test::until_cancelled(cancel);
    return test::video_metadata(vid(1), QStringLiteral("One"));
  });
  ASSERT_TRUE(c.begin_import_review(f.write_txt(QStringLiteral("a.txt"), {slow}), f.defaults()));
  const qint64 id = f.wait_for_session();
  // Makes sure the pause below interrupts a probe that is already running, not a worker that has
  // yet to begin.
  ASSERT_TRUE(f.eventually([&] { return f.probes.calls(slow) == 1; }));

  EXPECT_FALSE(c.resume_import_session(id));  // only a user-paused import resumes
  ASSERT_TRUE(c.pause_import_session(id));
  // Checked without waiting: the status has to be stored by the time the pause call returns, even
  // if the worker is still ending.
  EXPECT_EQ(f.status_of_session(id), import_status::user_paused);
  ASSERT_TRUE(f.eventually([&] { return !c.imports().worker_alive(id); }));
  EXPECT_FALSE(c.pause_import_session(id));
  EXPECT_TRUE(c.import_sessions().results(id).empty());

  // Must be cleared before the resume, or the new worker could still read true and block in its
  // probe.
  blocking = false;
  ASSERT_TRUE(c.resume_import_session(id));
  ASSERT_TRUE(f.eventually([&] { return f.status_of_session(id) == import_status::completed; }));
  EXPECT_EQ(c.import_sessions().results(id).size(), 1u);

  // Stop keeps the job visible; delete while its worker runs removes it when the worker ends.
  blocking = true;
  const QString other = youtube(vid(2));
  f.probes.on(other, [](int, const EventFlag& cancel) { return test::until_cancelled(cancel); });
  ASSERT_TRUE(c.begin_import_review(f.write_txt(QStringLiteral("b.txt"), {other}), f.defaults()));
  ASSERT_TRUE(f.eventually([&] { return f.last_session_id() == id + 1; }));
  const qint64 second = id + 1;
  ASSERT_TRUE(f.eventually([&] { return f.probes.calls(other) == 1; }));
  ASSERT_TRUE(c.delete_import_session(second));
  ASSERT_TRUE(f.eventually([&] { return !c.imports().worker_alive(second); }));
  // The session has to be gone as soon as its worker no longer counts as alive; there is no
  // further wait in between.
  EXPECT_THROW(c.import_sessions().get(second), NotFound);
  EXPECT_FALSE(c.delete_import_session(second));
  // An id that does not exist makes a pause throw, whereas deleting a session that is already gone
  // merely returns false.
  EXPECT_THROW(c.pause_import_session(424242), NotFound);
}

// Covers two ways to fail. A missing engine is refused at once by the call itself, while an
// unusable file is accepted first and reported by the background preparation.
TEST(TxtImportPipeline, RefusesWithoutEngineAndReportsUnreadableFiles) {
  ImportFixture f;
  f.write_settings(QStringLiteral(R"({"youtube_cookies_from_browser": "none"})"));
  ControllerOptions o = f.import_options();
  // Points to a file in the test folder that is never created, so no engine can be found there.
  o.engine_executable = [&](const QString&) { return f.dir.file(QStringLiteral("no-engine")); };
  f.controller = std::make_unique<LocalDownloadController>(f.paths, o);
  f.controller->attach_window(&f.window);
  EXPECT_FALSE(
      f.controller->begin_import_review(f.write_txt(QStringLiteral("a.txt"), {youtube(vid(0))}), f.defaults()));
  EXPECT_EQ(f.window.status_lines().last(),
            QStringLiteral("Bitte zuerst die Download-Engine installieren, damit der Import geprüft werden kann."));

  ImportFixture g;
  auto& c = g.make_importing();
  // A file picked by mistake is refused before it is read.
  const QString huge = g.dir.file(QStringLiteral("huge.txt"));
  {
    // The inner block closes the file before the import opens it. One byte above the limit is the
    // smallest size that must be refused.
    QFile file(huge);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_TRUE(file.resize(MAX_TXT_FILE_BYTES + 1));
  }
  // True only means that the preparation has started; the size is judged there, so the outcome
  // appears in the status line once the preparation is over.
  ASSERT_TRUE(c.begin_import_review(huge, g.defaults()));
  ASSERT_TRUE(g.eventually([&] { return !c.import_preparation_active(); }));
  EXPECT_TRUE(g.window.status_lines().last().startsWith(QStringLiteral("Import konnte nicht vorbereitet werden:")))
      << g.window.status_lines().last().toStdString();
  EXPECT_TRUE(g.window.status_lines().last().contains(QStringLiteral("zu groß")));
  ASSERT_TRUE(
      c.begin_import_review(g.write_txt(QStringLiteral("empty.txt"), {QStringLiteral("# nothing")}), g.defaults()));
  ASSERT_TRUE(g.eventually([&] { return !c.import_preparation_active(); }));
  EXPECT_EQ(g.window.status_lines().last(), QStringLiteral("Die TXT-Datei enthält keine prüfbaren Einträge."));
  // Zero means that no session was ever stored, neither for the oversized file nor for the one
  // without entries.
  EXPECT_EQ(g.last_session_id(), 0);
}

// A single playlist line expands to the videos behind it. The collection offers 1500 entries, but
// the session keeps 1000 of them, which make 1000 / 50 = 20 batches.
TEST(TxtImportPipeline, CollectionLinesBecomeTheirVideos) {
  ImportFixture f;
  auto& c = f.make_importing();
  const QString playlist = QStringLiteral("https://www.youtube.com/playlist?list=PL123");
  f.collections = [](const QString&) {
    QJsonArray entries;
    for (int i = 0; i < 1500; ++i) entries.append(QJsonObject{{QStringLiteral("id"), vid(i)}});
    return entries;
  };
  for (int i = 0; i < 1000; ++i) f.probes.on(youtube(vid(i)), answers(test::video_metadata(vid(i), "T")));
  ASSERT_TRUE(c.begin_import_review(f.write_txt(QStringLiteral("p.txt"), {playlist}), f.defaults()));
  const qint64 id = f.wait_for_session();
  const ImportSession s = c.import_sessions().get(id);
  EXPECT_EQ(s.sources.size(), 1000);
  EXPECT_EQ(s.total_batches, 20);
  // The size of the session is all that matters here, so the import is stopped instead of probing
  // a thousand sources.
  c.stop_import_session(id);
}

// A playlist typed into the form: one row per video, read in the background.
TEST(TxtImportPipeline, PlaylistTypedIntoTheFormAddsEveryVideo) {
  ImportFixture f;
  auto& c = f.make_importing();
  f.collections = [](const QString&) {
    QJsonArray entries;
    // Six entries are listed in all. The private one, the repeated one and vid(3), which is
    // already queued, drop out, leaving vid(0), vid(1) and vid(2) as the three that are added.
    for (int i = 0; i < 4; ++i) entries.append(QJsonObject{{QStringLiteral("id"), vid(i)}, {"title", "Clip"}});
    entries.append(QJsonObject{{QStringLiteral("id"), vid(9)}, {"availability", "private"}});
    entries.append(QJsonObject{{QStringLiteral("id"), vid(0)}});  // twice in the list
    return entries;
  };
  f.add(youtube(vid(3)));  // already queued
  c.add_request(window::DownloadRequest{QStringLiteral("https://www.youtube.com/@somechannel/videos"),
                                        QStringLiteral("audio"), QStringLiteral("MP3"), f.downloads});
  // add_request returns before the collection has been read, so the rows are compared only after
  // this closing status has appeared.
  ASSERT_TRUE(f.eventually([&] {
    return f.window.status_lines().contains(QStringLiteral("3 Einträge aus der Sammlung hinzugefügt."));
  })) << f.window.status_lines().join(u'\n').toStdString();
  QStringList values;
  for (const QueueItem& item : c.queue().list_items()) values << item.value;
  // The row queued earlier stays first, and the new ones follow in the order of the collection.
  EXPECT_EQ(values, (QStringList{youtube(vid(3)), youtube(vid(0)), youtube(vid(1)), youtube(vid(2))}));
  EXPECT_EQ(c.queue().list_items().at(1).title, QStringLiteral("Clip"));
}

// ---------------------------------------------------------------------------
// Racing moments

// A stop that arrives after the worker read its session and before it writes
// a rate-limit pause: the pause must not bring the stopped import back.
TEST(TxtImportRaces, StopBeforeARateLimitPauseKeepsTheImportStopped) {
  ImportFixture f;
  test::Gate gate;
  f.on_checkpoint = [&](RacePoint point, qint64) {
    // Holds the worker after it has read its batch and before it probes, so the stop lands while
    // the worker still relies on what it read.
    if (point == RacePoint::import_batch_read) gate.arrive_and_wait();
  };
  auto& c = f.make_importing();
  const QString source = youtube(vid(0));
  // Fails on every call, so a worker that carries on after the stop meets the limit and tries to
  // write its pause.
  f.probes.on(source, fails(QStringLiteral("ERROR: HTTP Error 429: Too Many Requests"), "rate_limit"));
  ASSERT_TRUE(c.begin_import_review(f.write_txt(QStringLiteral("a.txt"), {source}), f.defaults()));
  ASSERT_TRUE(gate.wait_arrived());
  const qint64 id = f.last_session_id();
  ASSERT_TRUE(c.stop_import_session(id));
  gate.release();
  ASSERT_TRUE(f.eventually([&] { return !c.imports().worker_alive(id); }));
  EXPECT_EQ(f.status_of_session(id), import_status::cancelled);
  // Nor does the stopped import hold the queue.
  EXPECT_EQ(c.global_pause_until(), 0.0);
}

// A resume that arrives while the paused worker is still ending starts
// exactly one new worker, after the old one has gone.
TEST(TxtImportRaces, ResumeWhileTheOldWorkerEndsRunsOneWorker) {
  ImportFixture f;
  test::Gate gate;
  std::atomic<int> endings{0};
  f.on_checkpoint = [&](RacePoint point, qint64) {
    // Only the first worker to end is held. The one started by the resume passes through, as
    // endings is 1 by then.
    if (point == RacePoint::import_worker_ending && endings++ == 0) gate.arrive_and_wait();
  };
  auto& c = f.make_importing();
  const QString source = youtube(vid(0));
  std::atomic<bool> blocking{true};
  f.probes.on(source, [&](int, const EventFlag& cancel) -> QJsonObject {
    if (blocking) return test::until_cancelled(cancel);
    return test::video_metadata(vid(0), QStringLiteral("Zero"));
  });
  ASSERT_TRUE(c.begin_import_review(f.write_txt(QStringLiteral("a.txt"), {source}), f.defaults()));
  ASSERT_TRUE(f.eventually([&] { return f.probes.calls(source) == 1; }));
  const qint64 id = f.last_session_id();
  ASSERT_TRUE(c.pause_import_session(id));
  ASSERT_TRUE(gate.wait_arrived());
  blocking = false;
  // Accepted although the old worker is still held at its end; the request has to be remembered
  // until that worker is gone.
  ASSERT_TRUE(c.resume_import_session(id));
  EXPECT_EQ(f.probes.calls(source), 1);  // nothing started beside the ending worker
  gate.release();
  ASSERT_TRUE(f.eventually([&] { return f.status_of_session(id) == import_status::completed; }));
  // One call was cancelled by the pause and one came from the new worker. A third would mean that
  // two workers had started.
  EXPECT_EQ(f.probes.calls(source), 2);
  EXPECT_EQ(c.import_sessions().results(id).size(), 1u);
  EXPECT_EQ(c.import_sessions().get(id).queued_count, 1);
}

// A file still being read when the window closes never becomes a session
// behind the closed stores.
TEST(TxtImportRaces, CloseDuringPreparationCreatesNoSession) {
  ImportFixture f;
  test::Gate gate;
  f.on_checkpoint = [&](RacePoint point, qint64) {
    // At this point the file has been read but its session is not stored yet, which is the gap the
    // close has to hit.
    if (point == RacePoint::import_prepared) gate.arrive_and_wait();
  };
  auto& c = f.make_importing();
  ASSERT_TRUE(c.begin_import_review(f.write_txt(QStringLiteral("a.txt"), {youtube(vid(0))}), f.defaults()));
  ASSERT_TRUE(gate.wait_arrived());
  // Closing runs on its own thread so that this one stays free to open the gate; a close that
  // waits for the held preparation could not return otherwise.
  std::thread closer([&] { c.close(); });
  // The gate may open only once closing has begun, or the session could be created quite
  // legitimately before it.
  ASSERT_TRUE(f.eventually([&] { return c.imports().closed(); }));
  gate.release();
  closer.join();
  f.controller.reset();
  // Reads the database through a new store after the controller is gone, so the check sees what
  // was really written to disk.
  ImportSessionStore store(f.paths.import_database());
  EXPECT_TRUE(store.visible().empty());
}

}  // namespace
}  // namespace velmora
