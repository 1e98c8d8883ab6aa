// A checked TXT import with the real yt-dlp: YouTube-style links and a search
// line reach HLS playlists served on 127.0.0.1 through the address shim (HLS,
// because only its playlists tell the engine the codecs a plan needs). Every
// source is probed and planned, the audit trail says why each one was set
// aside, and the queued rows then download into the queue folder.

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include "base/download_layout.h"
#include "import_fixture.h"
#include "planning/import_sessions.h"

namespace velmora {
namespace {

const QString SONG = QStringLiteral("AbCdEf12345");
const QString CLIP = QStringLiteral("BcDeFg23456");
// Two uploads of one recording: other ids, the same cleaned title and length.
const QString UPLOAD = QStringLiteral("-SemDupClip");
const QString REUPLOAD = QStringLiteral("SemDupClip-");
const QString SEARCH_HIT = QStringLiteral("SrchHit0001");

// One audio rendition shared by every id; each id gets its own master playlist.
void serve_hls(const QString& root) {
  const QString song = test::make_media(root, QStringLiteral("song.m4a"), QStringLiteral("audio"), 2);
  QDir().mkpath(root + QStringLiteral("/a"));
  QProcess ffmpeg;
  ffmpeg.start(QStringLiteral("ffmpeg"),
               {"-hide_banner", "-loglevel", "error", "-y", "-i", song, "-c", "copy", "-f", "hls", "-hls_time", "1",
                "-hls_playlist_type", "vod", root + QStringLiteral("/a/stream.m3u8")});
  ASSERT_TRUE(ffmpeg.waitForFinished(60000));
  ASSERT_EQ(ffmpeg.exitCode(), 0) << ffmpeg.readAllStandardError().toStdString();
  for (const QString& id : {SONG, CLIP, UPLOAD, REUPLOAD, SEARCH_HIT}) {
    test::write_text(QDir(root).filePath(id + QStringLiteral(".m3u8")),
                     QStringLiteral("#EXTM3U\n#EXT-X-VERSION:3\n"
                                    "#EXT-X-STREAM-INF:BANDWIDTH=96000,CODECS=\"mp4a.40.2\"\na/stream.m3u8\n"));
  }
}

struct Line {
  QString text;
  QString status;  // of its audit row; empty for lines that are no source
  QString reason;
};

TEST(TxtImportWithRealEngine, ChecksEveryLineAndDownloadsWhatWasQueued) {
  test::TempDir served;
  serve_hls(served.path());
  if (::testing::Test::HasFatalFailure()) return;
  test::LocalHttpServer server(served.path());
  test::ScopedEnv env;
  env.set("VELMORA_SHIM_BASE", server.url(QString()));
  env.set("VELMORA_SHIM_EXT", QStringLiteral("m3u8"));
  env.set("VELMORA_SHIM_SEARCH", SEARCH_HIT);

  const QString queued = QStringLiteral("queued");
  const QString duplicate = QStringLiteral("duplicate");
  const QString quarantine = QStringLiteral("quarantine");
  // "Unable to download webpage: HTTP Error 404" reads as passing trouble.
  const QString not_found = QStringLiteral("temporary_error");
  const auto watch = [](const QString& id) { return QStringLiteral("https://www.youtube.com/watch?v=") + id; };
  std::vector<Line> lines = {
      {QStringLiteral("# Mix für den Test"), {}, {}},
      {watch(SONG), queued, {}},
      // Known by its link from the line above: counts neither way.
      {QStringLiteral("youtu.be/%1?t=3").arg(SONG), duplicate, {}},
      {QString(), {}, {}},
      // Known by its media from the earlier import: set aside.
      {QStringLiteral("https://music.youtube.com/watch?v=") + CLIP, duplicate, {}},
      {watch(QStringLiteral("Gone0000001")), quarantine, not_found},
      {QStringLiteral("; alter Eintrag"), {}, {}},
      {QStringLiteral("  Suchlied   vom Testserver "), queued, {}},
      {watch(QStringLiteral("Gone0000002")), quarantine, not_found},
      {watch(REUPLOAD), quarantine, QStringLiteral("possible_duplicate")},
  };
  // Each source costs a real probe, so the rest is mostly comments and blanks.
  for (int i = 0, spellings = 0; lines.size() < 120; ++i) {
    if (spellings < 5 && i % 20 == 0) {
      lines.push_back(
          {QStringLiteral("https://m.youtube.com/watch?v=%1&si=share%2").arg(SONG).arg(spellings++), duplicate, {}});
    } else {
      lines.push_back({i % 2 ? QStringLiteral("// Teil %1").arg(i) : QString(), {}, {}});
    }
  }
  ASSERT_EQ(std::count_if(lines.begin(), lines.end(), [](const Line& l) { return !l.status.isEmpty(); }), 12);

  test::ImportFixture f;
  f.write_settings(QStringLiteral(R"({"max_concurrent_downloads": 3, "youtube_cookies_from_browser": "none"})"));
  ControllerOptions options;
  options.engine_executable = [](const QString&) { return test::fake_program(QStringLiteral("yt_dlp_local_shim.py")); };
  f.controller = std::make_unique<LocalDownloadController>(f.paths, options);
  f.controller->attach_window(&f.window);
  auto& c = *f.controller;
  const auto log = [&] { return f.window.log_lines().join(u'\n').toStdString(); };
  const auto import_file = [&](const QString& name, const QStringList& text) -> std::optional<ImportSession> {
    const qint64 before = f.last_session_id();
    if (!c.begin_import_review(f.write_txt(name, text), f.defaults())) return std::nullopt;
    if (!f.eventually([&] { return f.last_session_id() > before; }, 60000)) return std::nullopt;
    const qint64 id = f.last_session_id();
    if (!f.eventually([&] { return f.status_of_session(id) == import_status::completed; }, 240000)) return std::nullopt;
    return c.import_sessions().get(id);
  };

  // An earlier import made the clip and the first upload known media.
  const std::optional<ImportSession> earlier = import_file(QStringLiteral("Vorher.txt"), {watch(CLIP), watch(UPLOAD)});
  ASSERT_TRUE(earlier) << log();
  ASSERT_EQ(earlier->queued_count, 2) << log();

  QStringList text;
  for (const Line& line : lines) text << line.text;
  const std::optional<ImportSession> session = import_file(QStringLiteral("Mix.txt"), text);
  ASSERT_TRUE(session) << log();
  EXPECT_EQ(session->total_batches, 1);
  EXPECT_EQ(session->queued_count, 2);
  // The two 404s, the link planned against known media and the re-upload.
  EXPECT_EQ(session->quarantine_count, 4);
  const std::vector<ImportResult> results = c.import_sessions().results(session->id);
  std::vector<const Line*> sources;
  for (const Line& line : lines) {
    if (!line.status.isEmpty()) sources.push_back(&line);
  }
  ASSERT_EQ(results.size(), sources.size()) << log();
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].status, sources[i]->status) << sources[i]->text.toStdString();
    EXPECT_EQ(results[i].reason.value_or(QString()), sources[i]->reason) << sources[i]->text.toStdString();
  }

  // Only the new sources of both files became rows, each once, and they download.
  ASSERT_TRUE(c.wait_until_idle(240)) << log();
  const std::vector<QueueItem> items = c.queue().list_items();
  QStringList values;
  for (const QueueItem& item : items) values << item.value;
  values.sort();
  QStringList expected{QStringLiteral("Suchlied vom Testserver"), test::youtube(CLIP), test::youtube(UPLOAD),
                       test::youtube(SONG)};
  expected.sort();
  EXPECT_EQ(values, expected);
  const QString queue_folder = download_layout(f.downloads, false).queue_directory;
  for (const QueueItem& item : items) {
    ASSERT_EQ(item.status, queue_status::COMPLETED)
        << item.value.toStdString() << ": " << item.last_error.value_or(QString()).toStdString() << "\n"
        << log();
    const QFileInfo file(item.destination.value_or(QString()));
    EXPECT_EQ(file.absolutePath(), queue_folder);
    EXPECT_EQ(file.suffix(), QStringLiteral("mp3"));
    EXPECT_GT(test::media_duration(file.absoluteFilePath()), 1.0) << file.fileName().toStdString();
  }
}

}  // namespace
}  // namespace velmora
